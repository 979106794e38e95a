// Supervision: the command's runs, its output through the sinks and the
// stop, all driven from one wait point. Owns the supervisor's record. The
// phase changes in one place, on(), which looks up what an event does in
// the phase it finds us in.
#include <assert.h>
#include <err.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "oomguard.h"
#include "process.h"

// Where the supervisor is.
enum class phase {
  running,         // a run is on: the command lives or its output is open
  stopping,        // the stop went to the command, which has not ended yet
  draining,        // stopped, the command gone: what its pipe held then is relayed
  restart_wait,    // between runs, until restart_at; the first run is due at once
  reaping_others,  // as pid 1, the service over: relay and reap until none is left
  ending,          // leave once the sinks have had everything
};

enum class event { stop, command_ended, output_ended, restart_due, stop_timed_out };

// Everything the supervisor holds while its loop runs.
static struct supervision {
  const run_config *cfg = nullptr;
  phase at = phase::restart_wait;
  long restart_at = 0;   // restart_wait: monotonic ms of the next launch
  long stop_began = -1;  // monotonic ms of the first stop, or -1
  long stop_at = -1;     // -k: monotonic ms the stop's time is up, or -1
  bool killed = false;   // the stop's SIGKILL went out
  int signal_fd = -1;
  pid_t service_group = -1;      // the group the service's processes share, or -1
  int exit_status = ST_FAILURE;  // -F: what the command's last run ended with
  bool has_terminal = false;     // -F in a terminal's foreground: the command gets it
  cycle now;
} sv;

// What an event brings its handler: a stop's signal, or the command's end.
struct happening {
  int sig;
  const siginfo_t *end;
};

// A poll's timeout until deadline, which may lie further off than an int
// of milliseconds reaches: each wait is clamped, and the deadline asked
// again after it.
static int ms_until(long deadline) {
  long left = deadline - monotonic_ms();
  return left < 0 ? 0 : left > INT_MAX ? INT_MAX : (int)left;
}

static bool command_runs() {
  return sv.now.child > 0;
}

static bool restarts() {
  return sv.cfg->restart_delay_secs != 0;
}

// A failure that ends supervision: told like a failed start, if the
// first launch is still awaited.
static phase give_up(int status, const char *what) {
  report_failure(status, errno, "%s", what);
  sv.exit_status = status;
  return phase::ending;
}

// A stop has begun: with -k the service has that long to end.
static void begin_stop() {
  if (sv.stop_began != -1) return;
  sv.stop_began = monotonic_ms();
  if (sv.cfg->stop_timeout_secs != 0)
    sv.stop_at = sv.stop_began + sv.cfg->stop_timeout_secs * 1000L;
}

static bool stop_timer_runs() {
  return sv.stop_at != -1 &&
         (sv.at == phase::stopping || sv.at == phase::draining || sv.at == phase::reaping_others);
}

// The stop's time is up, or a second stop came: what is left of the
// service gets SIGKILL where the SIGTERM went, never us.
static void kill_the_service() {
  if (!sv.killed) record_stop_killed((monotonic_ms() - sv.stop_began) / 1000);
  sv.stop_at = -1;
  sv.killed = true;
  if (command_runs()) kill(sv.now.child, SIGKILL);
  end_leftovers(sv.service_group, SIGKILL);
}

// The service is over: as pid 1 what is left gets the stop, and we relay
// and reap until it is gone.
static phase service_ended() {
  if (!is_init()) return phase::ending;
  begin_stop();
  end_leftovers(sv.service_group, SIGTERM);
  return phase::reaping_others;
}

// A run's end goes on record after its last byte: once its output has
// ended or been drained, the partial line held sent first.
static void record_end(long long delay) {
  if (sv.now.output_open) return;
  flush_output();
  record_run_ended(&sv.now, sv.exit_status, delay);
  sv.now.told = false;
}

// A run ended with no stop: the next after the delay, or the end.
static phase run_over() {
  if (!restarts()) {
    record_end(-1);
    return service_ended();
  }
  long long delay = delay_after(sv.now.lasted_ms);
  if (delay == GIVE_UP) {
    record_end(-1);
    record_gave_up((int)sv.cfg->restart_limit, short_run_secs());
    return service_ended();
  }
  sv.restart_at = monotonic_ms() + delay * 1000L;
  record_end(delay);
  return phase::restart_wait;
}

// With -k a stop waits, until its time is up, for what it reached too.
static phase after_drain() {
  record_end(-1);
  bool waits = sv.cfg->stop_timeout_secs != 0 && group_pinned(sv.service_group);
  return waits ? phase::reaping_others : phase::ending;
}

// After a stop, once the command is gone: what the pipe holds now is all
// the command wrote, and then the run is over, whatever else keeps the
// pipe open. As pid 1 the pipe is relayed to its end, until none is left.
static phase drain() {
  if (is_init()) return phase::reaping_others;
  drain_what_is_held(&sv.now);
  return sv.now.output_open ? phase::draining : after_drain();
}

// A stop with no command to end says so in the foreground's status.
static void stopped_idle(int sig) {
  tell_manager("STOPPING=1");
  sv.exit_status = 128 + sig;
  end_leftovers(sv.service_group, SIGTERM);
}

// The handlers: each does what an event means in one phase and says
// which phase comes next.

// A stop (SIGTERM, or SIGINT in the foreground) while the command runs;
// if it is gone, not everything that holds its output is.
static phase stop_the_command(const happening *h) {
  begin_stop();
  if (!command_runs()) {
    record_stop(h->sig, -1);
    stopped_idle(h->sig);
    return drain();
  }
  tell_manager("STOPPING=1");
  signal_and_continue(sv.now.child, h->sig);
  record_stop(h->sig, sv.now.child);
  return phase::stopping;
}

// Every stop is forwarded while the command runs; with -k the second
// ends the stop's wait at once.
static phase stop_again(const happening *h) {
  if (sv.cfg->stop_timeout_secs != 0)
    kill_the_service();
  else
    signal_and_continue(sv.now.child, h->sig);
  return sv.at;
}

static phase stop_between_runs(const happening *h) {
  begin_stop();
  record_stop(h->sig, -1);
  stopped_idle(h->sig);
  return is_init() ? phase::reaping_others : after_drain();
}

// One more stop, once the command has ended, kills what is left: as pid 1
// always, otherwise with -k.
static phase kill_what_is_left(const happening *) {
  if (is_init() || sv.cfg->stop_timeout_secs != 0) kill_the_service();
  return sv.at;
}

static phase stop_timed_out(const happening *) {
  warnx("stop timed out after %d s, sent SIGKILL", (int)sv.cfg->stop_timeout_secs);
  kill_the_service();
  return sv.at;
}

// The command has ended and is still a zombie, so its group is still
// the service's: the leftovers get the stop while it pins them.
static phase end_the_stop(const happening *) {
  begin_stop();
  end_leftovers(sv.service_group, SIGTERM);
  reap_command(&sv.now);
  return drain();
}

// The run is over once its output is too; as pid 1 with no restart to
// follow, the service ends with the command, and what it left gets the
// stop whether it holds the output or not. A Ctrl-C that went to the
// command's group alone was the user's stop.
static phase end_the_run(const happening *h) {
  bool interrupted = h->end->si_code == CLD_KILLED && h->end->si_status == SIGINT;
  if (sv.has_terminal && interrupted) return end_the_stop(h);
  reap_command(&sv.now);
  bool over = !sv.now.output_open || (is_init() && !restarts());
  return over ? run_over() : phase::running;
}

static phase end_the_output(const happening *) {
  return command_runs() ? phase::running : run_over();
}

static phase drained(const happening *) {
  return after_drain();
}

// With a restart delay a failed fork is retried after it, like an exit.
static phase launch_again(const happening *) {
  close_fd(&sv.now.pipe[0]);
  start_result started = start_run(&sv.now, sv.cfg, &sv.service_group, sv.has_terminal);
  if (sv.now.told) record_run_started(&sv.now);  // before any of its output
  switch (started) {
    case start_result::started: return phase::running;
    case start_result::pid_file_refused: return phase::stopping;
    case start_result::no_pipe: return give_up(ST_FAILURE, "pipe");
    case start_result::fork_failed: break;
  }
  if (!restarts()) return give_up(ST_FAILURE, "fork");
  report_failure(ST_OK, errno, "fork");
  if (launch_awaited()) release_waiters();
  sv.now.lasted_ms = 0;
  return run_over();
}

// What each event does in each phase; an event with no row here changes
// nothing (ending is already on the way out).
static const struct {
  phase in;
  event on;
  phase (*act)(const happening *);
} transitions[] = {
    {phase::running, event::stop, stop_the_command},
    {phase::running, event::command_ended, end_the_run},
    {phase::running, event::output_ended, end_the_output},
    {phase::stopping, event::stop, stop_again},
    {phase::stopping, event::command_ended, end_the_stop},
    {phase::stopping, event::stop_timed_out, stop_timed_out},
    {phase::draining, event::stop, kill_what_is_left},
    {phase::draining, event::output_ended, drained},
    {phase::draining, event::stop_timed_out, stop_timed_out},
    {phase::restart_wait, event::stop, stop_between_runs},
    {phase::restart_wait, event::restart_due, launch_again},
    {phase::reaping_others, event::stop, kill_what_is_left},
    {phase::reaping_others, event::stop_timed_out, stop_timed_out},
};

static void on(event e, const happening *h) {
  for (const auto &t : transitions)
    if (t.in == sv.at && t.on == e) {
      sv.at = t.act(h);
      return;
    }
}

static void on_stop(const struct signalfd_siginfo *info) {
  happening h = {(int)info->ssi_signo, nullptr};
  on(event::stop, &h);
}

static void on_command_end(const siginfo_t *info) {
  assert(sv.at == phase::running || sv.at == phase::stopping);
  if (sv.has_terminal) take_terminal_back(&sv.now);
  sv.exit_status = run_ended(&sv.now, info);
  happening h = {0, info};
  on(event::command_ended, &h);
}

// Learns of every end with WNOWAIT, so the command's zombie still pins its
// group when a stop signals it; any other child that ended (an orphan we
// adopted, a child we inherited) is reaped and otherwise left alone. A
// SIGCHLD that reaps nothing says nothing.
static void reap_children(const struct signalfd_siginfo *) {
  for (;;) {
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 || info.si_pid == 0) break;
    if (info.si_pid == sv.now.child)
      on_command_end(&info);
    else
      waitid(P_PID, (id_t)info.si_pid, &info, WEXITED | WNOHANG);
  }
  if (sv.has_terminal && command_runs()) follow_job_control(&sv.now);
}

static void forward(const struct signalfd_siginfo *info) {
  if (command_runs()) kill(sv.now.child, (int)info->ssi_signo);
}

static void hangup(const struct signalfd_siginfo *info) {
  if (sv.cfg->reopen_on_hup && sv.cfg->output_file != nullptr)
    ask_reopen();
  else
    forward(info);
}

// Our own writes raise these (a sink gone, a file-size limit) and only
// fail; the same sent from outside are the command's.
static void forward_from_outside(const struct signalfd_siginfo *info) {
  if (info->ssi_pid != (uint32_t)getpid()) forward(info);
}

// What the supervisor's signals do, read at the wait point. Detached it
// reads only the first three (SIGHUP with -H and -o); in the foreground
// every signal it holds, and one without a row here is forwarded.
static const struct {
  int sig;
  void (*act)(const struct signalfd_siginfo *);
} signal_rules[] = {
    {SIGTERM, on_stop}, {SIGCHLD, reap_children},        {SIGHUP, hangup},
    {SIGINT, on_stop},  {SIGPIPE, forward_from_outside}, {SIGXFSZ, forward_from_outside},
};

static void act_on(const struct signalfd_siginfo *info) {
  for (const auto &rule : signal_rules)
    if ((int)info->ssi_signo == rule.sig) return rule.act(info);
  forward(info);
}

static void act_on_signals() {
  struct signalfd_siginfo infos[8];
  for (;;) {
    ssize_t n = read(sv.signal_fd, infos, sizeof infos);
    if (n <= 0) return;
    for (size_t i = 0; i < (size_t)n / sizeof infos[0]; i++) act_on(&infos[i]);
  }
}

// How long the pipe stays quiet before a flood's pages are given back.
constexpr int QUIET_MS = 250;

// The one wait point: the signalfd always, beside the sink that is owed
// output or else the pipe while it is open, and the restart or the stop's
// deadline: no timer runs outside a delay or a stop.
// False (warned) if the wait itself failed.
static bool wait_for_events(short *sink_events, short *pipe_events) {
  struct pollfd polls[2] = {{sv.signal_fd, POLLIN, 0}, {-1, 0, 0}};
  int sink = sinks_owed_fd();
  if (sink != -1)
    polls[1] = {sink, POLLOUT, 0};
  else if (sv.now.output_open)
    polls[1] = {sv.now.pipe[0], POLLIN, 0};
  long deadline = sv.at == phase::restart_wait ? sv.restart_at : -1;
  if (stop_timer_runs() && (deadline == -1 || sv.stop_at < deadline)) deadline = sv.stop_at;
  int timeout = deadline == -1 ? -1 : ms_until(deadline);
  // A flood's buffer pages go back after a quiet moment; an idle
  // supervisor holds none, so it still sleeps without a timeout.
  bool holds_memory = sinks_hold_memory();
  if (holds_memory && (timeout == -1 || timeout > QUIET_MS)) timeout = QUIET_MS;
  // Our signals are blocked: only a stop and continue can interrupt.
  int n = poll(polls, 2, timeout);
  if (n == -1 && errno != EINTR) {
    warn("poll");
    return false;
  }
  if (n == 0 && holds_memory) sinks_give_back_memory();
  *sink_events = sink != -1 ? polls[1].revents : 0;
  *pipe_events = sink == -1 ? polls[1].revents : 0;
  if (n > 0 && polls[0].revents != 0) act_on_signals();
  return true;
}

static void relay_pipe() {
  bool draining = sv.at == phase::draining;
  size_t *budget = draining ? &sv.now.drain_left : nullptr;
  int more = sinks_relay(sv.now.pipe[0], budget, &sv.now.pipe_room);
  if (more == LISTEN_MORE && !(draining && sv.now.drain_left == 0)) return;
  sv.now.output_open = false;
  on(event::output_ended, nullptr);
  if (!command_runs()) record_end(-1);  // as pid 1, the output outlived the command
}

static bool no_child_left() {
  siginfo_t info;
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// Asked once the sinks have had everything. As pid 1 nothing may be left;
// otherwise nothing the stop reached.
static bool service_over() {
  if (sv.at == phase::reaping_others && is_init()) return !sv.now.output_open && no_child_left();
  if (sv.at == phase::reaping_others) return !group_pinned(sv.service_group);
  return sv.at == phase::ending;
}

static bool restart_due() {
  return sv.at == phase::restart_wait && monotonic_ms() >= sv.restart_at;
}

// Every pass goes through the wait point, so a flood never starves a
// pending signal: it is acted on before the next read.
int run_supervisor(const run_config *cfg) {
  sv.cfg = cfg;
  sv.signal_fd = prepare_supervisor(cfg, &sv.has_terminal);
  if (sv.signal_fd == -1) return ST_FAILURE;
  plan_restarts(cfg);
  plan_records(cfg, output_mask(cfg) != 0);
  on(event::restart_due, nullptr);  // the first run
  oom_protect();
  for (;;) {
    if (stop_timer_runs() && monotonic_ms() >= sv.stop_at) on(event::stop_timed_out, nullptr);
    sinks_between_chunks(!sv.now.output_open);
    if (sinks_owed_fd() == -1 && !sinks_hold_bytes()) {
      if (service_over()) return sv.exit_status;
      if (restart_due()) {
        on(event::restart_due, nullptr);
        continue;
      }
    }
    short sink_events, pipe_events;
    if (!wait_for_events(&sink_events, &pipe_events)) return sv.exit_status;
    if (sink_events != 0)
      sinks_resume();
    else if (pipe_events != 0 && sv.now.output_open && sinks_owed_fd() == -1)
      relay_pipe();
  }
}
