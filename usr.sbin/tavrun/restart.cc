// The restart policy: the delay after each run that ended with no stop,
// growing while the runs stay short (-B), and the give-up after too many
// short runs in a row (-n). Owns the count of those runs.
#include "process.h"

// In .data, beside the supervisor's other small state (see signals.cc).
[[gnu::section(".data")]] static struct {
  int32_t delay;        // -R, or -r's 1 s
  int32_t max_delay;    // -B; 0: none
  int32_t limit;        // -n; 0: none
  long long window_ms;  // a run shorter than this is short
  long short_runs;      // in a row
} policy;

[[gnu::cold]] void plan_restarts(const run_config *cfg) {
  policy.delay = cfg->restart_delay_secs;
  policy.max_delay = cfg->backoff_max_secs;
  policy.limit = cfg->restart_limit;
  long long window = 2LL * policy.max_delay > 10 ? 2LL * policy.max_delay : 10;
  policy.window_ms = window * 1000;
  policy.short_runs = 0;
}

long long short_run_secs() {
  return policy.window_ms / 1000;
}

// The k-th short run in a row waits delay x 2^(k-1), at most max_delay.
long long delay_after(long long run_ms) {
  policy.short_runs = run_ms < policy.window_ms ? policy.short_runs + 1 : 0;
  if (policy.limit != 0 && policy.short_runs >= policy.limit) return GIVE_UP;
  long long delay = policy.delay;
  if (policy.max_delay == 0) return delay;
  for (long k = 1; k < policy.short_runs && delay < policy.max_delay; k++) delay *= 2;
  return delay < policy.max_delay ? delay : policy.max_delay;
}
