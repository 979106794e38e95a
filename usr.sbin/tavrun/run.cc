// One run of the command, from its fork to its reap: the pipe, the group
// it joins, how its first launch went, its end, and the terminal while it
// runs. Works on the cycle record the supervisor hands it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "process.h"
#include "proctitle.h"

// As pid 1 with no output file and no syslog, nothing asked for a relay:
// the command keeps our standard streams, as with -m 0, and its output
// passes unchanged, a terminal staying a terminal.
int32_t output_mask(const run_config *cfg) {
  bool relay_asked = cfg->use_syslog || cfg->output_file != nullptr;
  return cfg->foreground && is_init() && !relay_asked ? 0 : cfg->output_mask;
}

// The command's group is the service, apart from ours and the job of the
// shell that started us: the group earlier runs left processes in, else a
// new one.
static child_plan plan_child(const cycle *run, const run_config *cfg, pid_t group,
                             bool has_terminal) {
  pid_t joins = group > 0 ? group : 0;
  launcher who = launch_awaited() ? launcher::first_child : launcher::later_child;
  return {{run->pipe[0], run->pipe[1]}, output_mask(cfg), joins, has_terminal, who};
}

// Both sides move the child, so neither order loses; then its group is
// what the kernel says, read while the child is ours and unreaped. This
// is the one place the service's group is set.
static void settle_service_group(const cycle *run, pid_t *group) {
  setpgid(run->child, *group > 0 ? *group : run->child);  // fails once it has exec'd
  pid_t joined = getpgid(run->child);
  *group = joined != getpgrp() ? joined : -1;
}

// Waits until the first child has exec'd the command or said why it
// could not, and passes the outcome on to the invoker. Supervision goes
// on either way: a failed child is reaped as any other, then restarted or
// the end.
[[gnu::cold]] static start_result settle_first_launch(cycle *run, const run_config *cfg) {
  char message[REPORT_MAX];
  size_t len = 0;
  int status = first_launch_outcome(message, &len);
  if (status == ST_OK) {
    release_waiters();  // the invoker is waiting: it goes first
    return start_result::started;
  }
  // An unwritable pid file ends the run even with a restart delay; any
  // other failure is retried after a delay, and then the start stands.
  // Without a retry the invoker waits for the cleanup, so nothing is left.
  bool retried = status != ST_PIDFILE && cfg->restart_delay_secs != 0;
  run->failed_with = retried ? ST_OK : status;
  report_outcome(run->failed_with, message, len);
  if (retried) release_waiters();
  return status == ST_PIDFILE ? start_result::pid_file_refused : start_result::started;
}

static start_result fork_failed(cycle *run) {
  int failure = errno;
  close_fd(&run->pipe[0]);
  close_fd(&run->pipe[1]);
  close_first_launch_report();
  run->output_open = false;
  errno = failure;
  return start_result::fork_failed;
}

long monotonic_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

start_result start_run(cycle *run, const run_config *cfg, pid_t *group, bool has_terminal) {
  if (pipe(run->pipe) == -1) return start_result::no_pipe;
  if (launch_awaited() && open_first_launch_report() == -1) return start_result::no_pipe;
  int room = fcntl(run->pipe[0], F_GETPIPE_SZ);
  cycle next;
  next.number = run->number;  // the last run's, counted on at the fork
  next.pipe[0] = run->pipe[0];
  next.pipe[1] = run->pipe[1];
  next.output_open = true;
  next.pipe_room = room > 0 ? (size_t)room : READ_SIZE;
  next.started_ms = monotonic_ms();
  *run = next;
  // A run joins the group that earlier runs left processes in, so one
  // group holds all that the service leaves; an empty one is forgotten.
  if (!group_pinned(*group)) *group = -1;
  child_plan plan = plan_child(run, cfg, *group, has_terminal);
  // The first launch, waited for anyway, is a vfork: no page tables are
  // copied and the child runs at once, where a fork's child took up to a
  // millisecond to get there. On its way to the exec the child makes only
  // system calls and writes no memory of ours. -u looks the user up
  // through NSS, which allocates and may load libraries: a fork then, as
  // for every restart.
  bool quick = launch_awaited() && cfg->user == nullptr;
  run->child = quick ? vfork() : fork();
  if (run->child == -1) return fork_failed(run);
  if (run->child == 0) launch_child(cfg, &plan);
  run->pid = run->child;
  run->number++;
  run->told = true;
  close_fd(&run->pipe[1]);
  settle_service_group(run, group);
  start_result result = launch_awaited() ? settle_first_launch(run, cfg) : start_result::started;
  proctitle_set(cfg->title, run->child);
  return result;
}

int run_ended(cycle *run, const siginfo_t *end) {
  run->lasted_ms = monotonic_ms() - run->started_ms;
  run->end_code = end->si_code;
  run->end_status = end->si_status;
  if (run->failed_with != ST_OK) return run->failed_with;
  return end->si_code == CLD_EXITED ? end->si_status : 128 + end->si_status;
}

void reap_command(cycle *run) {
  siginfo_t info;
  waitid(P_PID, (id_t)run->child, &info, WEXITED | WNOHANG);
  run->child = -1;
}

// After a stop, once the command is gone: what the pipe holds now is all
// the command wrote, since it could not exit while blocked on a full pipe.
void drain_what_is_held(cycle *run) {
  int held = 0;
  if (run->output_open && ioctl(run->pipe[0], FIONREAD, &held) == -1) held = 0;
  run->drain_left = (size_t)held;
  if (held == 0) run->output_open = false;
}

// The command has ended and is still a zombie, so its group is still known.
void take_terminal_back(const cycle *run) {
  if (tcgetpgrp(0) == getpgid(run->child)) tcsetpgrp(0, getpgrp());
}

// A shell that does job control can continue us: we are neither pid 1 nor
// a session leader, and our group is not orphaned (our parent is in
// another group of our session).
static bool shell_can_continue_us() {
  pid_t parent = getppid();
  return !is_init() && getsid(0) != getpid() && getsid(parent) == getsid(0) &&
         getpgid(parent) != getpgrp();
}

// A Ctrl-Z stopped the command's group: we stop too, with the terminal
// back, so the shell lists the job; its fg or bg continues us and we pass
// that on. Where no shell could continue us, the command goes on at once.
void follow_job_control(const cycle *run) {
  siginfo_t info;
  info.si_pid = 0;
  if (waitid(P_PID, (id_t)run->child, &info, WSTOPPED | WNOHANG) == -1 || info.si_pid == 0) return;
  pid_t group = getpgid(run->child);  // the command, unreaped, pins it
  if (shell_can_continue_us()) {
    if (tcgetpgrp(0) == group) tcsetpgrp(0, getpgrp());
    raise(SIGTSTP);  // returns once continued
    if (tcgetpgrp(0) == getpgrp()) tcsetpgrp(0, group);
  }
  kill(group != getpgrp() ? -group : run->child, SIGCONT);
}
