// The restart policy in-process: runs of given lengths, the delays that
// follow them.
#include <gtest/gtest.h>

#include <vector>

#include "process.h"

namespace {

// A run's length in seconds, and what follows it: a delay, or GIVE_UP.
struct run {
  long long secs;
  long long then;
};

// Short runs double the delay from -R (or -r's 1 s) up to -B; a run of
// the window, max(10 s, 2 x -B), or more starts again from the delay; -n
// short runs in a row give up.
TEST(RestartPolicy, BackoffGrowsWhileRunsAreShortAndGivesUpAtTheLimit) {
  struct row {
    std::vector<const char *> options;
    std::vector<run> runs;
  };
  const row rows[] = {
      {{"-r"}, {{0, 1}, {0, 1}, {0, 1}, {3600, 1}}},
      {{"-r", "-B", "4"}, {{0, 1}, {0, 2}, {0, 4}, {0, 4}, {9, 4}, {10, 1}, {0, 1}, {0, 2}}},
      {{"-R", "3", "-B", "10"}, {{0, 3}, {0, 6}, {0, 10}, {19, 10}, {20, 3}}},
      {{"-R", "2147483647", "-B", "2147483647"}, {{0, 2147483647}, {0, 2147483647}}},
      {{"-n", "3"}, {{0, 1}, {0, 1}, {10, 1}, {0, 1}, {0, 1}, {0, GIVE_UP}}},
      {{"-B", "2", "-n", "2"}, {{0, 1}, {0, GIVE_UP}}},
  };
  for (const row &r : rows) {
    std::vector<char *> argv = {const_cast<char *>("tavrun")};
    std::string shown;
    for (const char *o : r.options) {
      argv.push_back(const_cast<char *>(o));
      shown += std::string(o) + " ";
    }
    argv.push_back(const_cast<char *>("a"));
    argv.push_back(nullptr);
    run_config cfg;
    ASSERT_EQ(parse_args((int)argv.size() - 1, argv.data(), &cfg).status, ST_OK) << shown;
    plan_restarts(&cfg);
    for (size_t i = 0; i < r.runs.size(); i++)
      EXPECT_EQ(delay_after(r.runs[i].secs * 1000), r.runs[i].then) << shown << "run " << i + 1;
  }
}

}  // namespace
