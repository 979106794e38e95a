// The restart policy in-process: runs of given lengths, the delays after.
#include <gtest/gtest.h>

#include <vector>

#include "process.h"

namespace {

// Short runs double the delay (-R) up to -B; a run of the window,
// max(10 s, 2 x -B), or more starts again from the delay; -n short runs
// in a row give up.
TEST(RestartPolicy, BackoffGrowsWhileRunsAreShortAndGivesUpAtTheLimit) {
  struct row {
    int32_t delay, max_delay, limit;
    std::vector<std::pair<long long, long long>> runs;  // seconds, then the delay or GIVE_UP
  };
  const row rows[] = {
      {1, 0, 0, {{0, 1}, {0, 1}, {0, 1}, {3600, 1}}},
      {1, 4, 0, {{0, 1}, {0, 2}, {0, 4}, {0, 4}, {9, 4}, {10, 1}, {0, 1}, {0, 2}}},
      {3, 10, 0, {{0, 3}, {0, 6}, {0, 10}, {19, 10}, {20, 3}}},
      {2147483647, 2147483647, 0, {{0, 2147483647}, {0, 2147483647}}},
      {1, 0, 3, {{0, 1}, {0, 1}, {10, 1}, {0, 1}, {0, 1}, {0, GIVE_UP}}},
      {1, 2, 2, {{0, 1}, {0, GIVE_UP}}},
  };
  for (const row &r : rows) {
    run_config cfg = {};
    cfg.restart_delay_secs = r.delay;
    cfg.backoff_max_secs = r.max_delay;
    cfg.restart_limit = r.limit;
    plan_restarts(&cfg);
    for (size_t i = 0; i < r.runs.size(); i++)
      EXPECT_EQ(delay_after(r.runs[i].first * 1000), r.runs[i].second)
          << "-R " << r.delay << " -B " << r.max_delay << " -n " << r.limit << ", run " << i + 1;
  }
}

}  // namespace
