// What the service's life tells: readiness, each run's start and end,
// the stop and the give-up, to a service manager on the socket
// NOTIFY_SOCKET names and, with -e, as record lines in the service's own
// output (or on standard error where nothing is relayed). Owns that
// socket and where the record lines go.
#include <err.h>
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "notify.h"
#include "process.h"

static struct {
  notify_socket manager = {{}, 0, -1};
  bool on = false;         // -e
  bool to_stderr = false;  // nothing is relayed: the lines go to standard error
} rec;

[[gnu::cold]] void take_notify_socket() {
  if (notify_take(&rec.manager, "NOTIFY_SOCKET") == -1) warnx("notify: unusable NOTIFY_SOCKET");
}

[[gnu::cold]] void plan_records(const run_config *cfg, bool relayed) {
  rec.on = cfg->record;
  rec.to_stderr = !relayed;
}

// A full queue drops the datagram with a warning; a failure changes
// nothing else.
void tell_manager(const char *state) {
  if (notify_send(&rec.manager, state) == -1) warn("notify");
}

[[gnu::format(printf, 3, 4)]] static size_t format(char *line, size_t size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, size, fmt, ap);
  va_end(ap);
  return n < 0 ? 0 : (size_t)n < size ? (size_t)n : size - 1;
}

static void emit(char *line, size_t len) {
  if (!rec.on || len == 0) return;
  if (len > RECORD_MAX - 1) len = RECORD_MAX - 1;
  line[len++] = '\n';
  if (rec.to_stderr)
    fwrite(line, 1, len, stderr);
  else
    sinks_record(line, len);
}

// "SEGV" for SIGSEGV, "RTMIN+3" for a real-time signal.
static const char *signal_name(int sig, char *buf, size_t size) {
  const char *name = sigabbrev_np(sig);
  if (name != nullptr) return name;
  snprintf(buf, size, sig >= SIGRTMIN ? "RTMIN+%d" : "%d", sig >= SIGRTMIN ? sig - SIGRTMIN : sig);
  return buf;
}

// "exited with status 3" or "killed by SIGSEGV (core dumped)".
static size_t how_it_ended(const cycle *run, char *out, size_t size) {
  char name[16];
  if (run->end_code == CLD_EXITED)
    return format(out, size, "exited with status %d", run->end_status);
  return format(out, size, "killed by SIG%s%s", signal_name(run->end_status, name, sizeof name),
                run->end_code == CLD_DUMPED ? " (core dumped)" : "");
}

void record_run_started(const cycle *run) {
  char line[RECORD_MAX];
  emit(line, format(line, sizeof line, "%s: run %ld: pid %d started", program_invocation_short_name,
                    run->number, (int)run->pid));
}

// Without -e the manager's line stays what it was.
static void tell_restart(const cycle *run, int status, long long delay) {
  if (rec.manager.len == 0) return;
  char line[128], how[64];
  if (!rec.on || !run->told) {
    format(line, sizeof line, "STATUS=exit status %d, restart in %lld s", status, delay);
  } else {
    how_it_ended(run, how, sizeof how);
    format(line, sizeof line, "STATUS=run %ld: %s, restart in %lld s", run->number, how, delay);
  }
  tell_manager(line);
}

void record_run_ended(const cycle *run, int status, long long delay) {
  if (delay >= 0) tell_restart(run, status, delay);
  if (!run->told) return;  // a fork that failed: no run to tell of
  char line[RECORD_MAX], how[64];
  how_it_ended(run, how, sizeof how);
  long long tenths = (run->lasted_ms + 50) / 100;
  size_t len = format(line, sizeof line, "%s: run %ld: pid %d %s after %lld.%lld s",
                      program_invocation_short_name, run->number, (int)run->pid, how, tenths / 10,
                      tenths % 10);
  if (delay >= 0) len += format(line + len, sizeof line - len, "; restart in %lld s", delay);
  emit(line, len);
}

void record_stop(int sig, pid_t pid) {
  char line[RECORD_MAX], name[16];
  size_t len = pid <= 0 ? format(line, sizeof line, "%s: stop", program_invocation_short_name)
                        : format(line, sizeof line, "%s: stop: SIG%s sent to pid %d",
                                 program_invocation_short_name, signal_name(sig, name, sizeof name),
                                 (int)pid);
  emit(line, len);
}

void record_stop_killed(long long after_secs) {
  char line[RECORD_MAX];
  emit(line, format(line, sizeof line, "%s: stop: SIGKILL sent after %lld s",
                    program_invocation_short_name, after_secs));
}

// Always on standard error; with -e in the output too, once.
void record_gave_up(int limit, long long window_secs) {
  char line[RECORD_MAX];
  size_t len = format(line, sizeof line, "%s: gave up after %d runs shorter than %lld s",
                      program_invocation_short_name, limit, window_secs);
  if (!rec.on || !rec.to_stderr) fprintf(stderr, "%.*s\n", (int)len, line);
  emit(line, len);
}
