// tavrun: runs a command as a background service, in place or supervised.
// Entry point and process control: start-up, child launch, supervision, exit.
#include "tavrun.h"

#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "oomguard.h"
#include "pidfile.h"
#include "proctitle.h"
#include "usercontext.h"

volatile sig_atomic_t child_pid = -1;
volatile sig_atomic_t child_exited;
volatile sig_atomic_t stop_requested;

static run_config config;
static int output_fd = -1;
static pidfh child_pidfh = no_pidfh;
static pidfh supervisor_pidfh = no_pidfh;
static int child_pipe[2] = {-1, -1};
static logpar lp = {0, 0, 0, -1};

// The mask tavrun was started with, restored for the command, and the mask
// used while waiting: the same with both of our signals open.
static sigset_t saved_mask;
static sigset_t wait_mask;
static sigset_t term_set, chld_set, term_chld_set;
static bool catchers_installed;

static const char login_defs_file[] = "/etc/login.defs";

[[noreturn]] static void cleanup_and_exit() {
  // No catcher may print in the middle of the last output.
  sigprocmask(SIG_BLOCK, &term_chld_set, nullptr);
  // Bytes already read from the child are never dropped.
  flush_held_output(&lp);
  close(output_fd);
  close(child_pipe[0]);
  close(child_pipe[1]);
  if (config.use_syslog) closelog();
  // Results ignored: the files may already be gone, and we are leaving anyway.
  pidfile_remove(&child_pidfh);
  pidfile_remove(&supervisor_pidfh);
  exit(ST_FAILURE);
}

// A process that is about to become the command must not flush stdio
// buffers inherited from the supervisor, so it ends with _exit.
[[noreturn, gnu::format(printf, 1, 2)]] static void child_fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwarn(fmt, ap);
  va_end(ap);
  _exit(ST_FAILURE);
}

[[noreturn, gnu::format(printf, 1, 2)]] static void child_failx(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwarnx(fmt, ap);
  va_end(ap);
  _exit(ST_FAILURE);
}

static void open_output_file() {
  if (config.output_file == nullptr) return;
  output_fd = open(config.output_file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (output_fd == -1) err(ST_OUTPUT, "open");
}

static void open_child_pidfile() {
  if (config.child_pidfile == nullptr) return;
  pid_t holder_pid;
  if (pidfile_open(&child_pidfh, config.child_pidfile, 0600, &holder_pid) == 0) return;
  if (errno == EEXIST) errx(ST_RUNNING, "process already running, pid: %d", (int)holder_pid);
  err(ST_PIDFILE, "pidfile ``%s''", config.child_pidfile);
}

static void open_supervisor_pidfile() {
  if (config.supervisor_pidfile == nullptr) return;
  pid_t holder_pid;
  if (pidfile_open(&supervisor_pidfh, config.supervisor_pidfile, 0600, &holder_pid) == 0) return;
  int saved = errno;
  pidfile_remove(&child_pidfh);
  errno = saved;
  if (errno == EEXIST) errx(ST_RUNNING, "process already running, pid: %d", (int)holder_pid);
  err(ST_PIDFILE, "ppidfile ``%s''", config.supervisor_pidfile);
}

// Everything that can fail for a reason the user must see, while still attached.
static void acquire_resources() {
  open_output_file();
  if (config.use_syslog) openlog(config.syslog_tag, LOG_PID | LOG_NDELAY, config.syslog_facility);
  open_child_pidfile();
  open_supervisor_pidfile();
}

static void detach() {
  if (daemon(!config.keep_cwd ? 0 : 1, !config.keep_stdio ? 0 : 1) == -1) {
    warn("daemon");
    cleanup_and_exit();
  }
}

static bool wants_supervision() {
  return config.use_syslog || config.child_pidfile != nullptr ||
         config.supervisor_pidfile != nullptr || config.restart_delay_secs != 0 || output_fd != -1;
}

static void assume_user(const char *user) {
  const struct passwd *pw = getpwnam(user);
  if (pw == nullptr) child_failx("unknown user: %s", user);
  if (set_user_context(pw, login_defs_file) == -1) child_failx("failed to set user environment");
}

// In a forked child the catchers give way to the default actions, which the
// exec would set anyway, before the mask opens: a SIGTERM forwarded before
// the exec then ends the child instead of running our catcher here.
static void restore_signals() {
  if (catchers_installed) {
    signal(SIGTERM, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
  }
  if (sigprocmask(SIG_SETMASK, &saved_mask, nullptr) == -1) child_fail("sigprogmask");
}

// Forked child only: standard output and error into the pipe, per output_mask.
static void wire_pipe() {
  close(child_pipe[0]);
  restore_signals();
  int write_end = child_pipe[1];
  if ((config.output_mask & MASK_STDERR) && dup2(write_end, 2) == -1) child_fail("dup2");
  if ((config.output_mask & MASK_STDOUT) && dup2(write_end, 1) == -1) child_fail("dup2");
  if (write_end != 1 && write_end != 2) close(write_end);
}

// Runs in the detached process (child_pid -1) or in a forked child (0).
[[noreturn]] static void launch_child() {
  bool forked = child_pid == 0;
  // Before the user switch: afterwards our own /proc files may not be writable.
  if (forked) oom_unprotect();
  pidfile_write(&child_pidfh);
  if (config.user != nullptr) assume_user(config.user);
  if (forked)
    wire_pipe();
  else
    restore_signals();
  execvp(config.command[0], config.command);
  child_fail("%s", config.command[0]);
}

static void catch_sigterm(int sig) {
  int saved_errno = errno;
  if (child_pid > 0 && !child_exited) kill(child_pid, sig);
  stop_requested = 1;
  errno = saved_errno;
}

// Reaps without blocking. A notification that reaps nothing (a stopped or
// continued child) returns at once: the exit brings a SIGCHLD of its own.
static void catch_sigchld(int) {
  int saved_errno = errno;
  for (;;) {
    pid_t pid = waitpid(-1, nullptr, WNOHANG);
    if (pid > 0 && pid == child_pid) {
      child_exited = 1;
      break;
    }
    if (pid == 0) break;
    if (pid == -1) {
      if (errno == EINTR) continue;
      warn("waitpid");
      break;
    }
  }
  errno = saved_errno;
}

static void init_signal_sets() {
  sigemptyset(&term_set);
  sigaddset(&term_set, SIGTERM);
  sigemptyset(&chld_set);
  sigaddset(&chld_set, SIGCHLD);
  sigemptyset(&term_chld_set);
  sigaddset(&term_chld_set, SIGTERM);
  sigaddset(&term_chld_set, SIGCHLD);
}

static void change_mask(int how, const sigset_t *set) {
  if (sigprocmask(how, set, nullptr) == -1) {
    warn("sigprocmask");
    cleanup_and_exit();
  }
}

// SIGTERM is blocked from before the supervisor pid file names us, so a
// SIGTERM sent as soon as it does is caught, never fatal without cleanup.
static void block_sigterm_saving_mask() {
  if (sigprocmask(SIG_BLOCK, &term_set, &saved_mask) == -1) {
    warn("sigprocmask");
    cleanup_and_exit();
  }
  // Waiting needs both signals, even if tavrun was started with them blocked.
  wait_mask = saved_mask;
  sigdelset(&wait_mask, SIGTERM);
  sigdelset(&wait_mask, SIGCHLD);
}

// No SA_RESTART: a read or sleep in progress fails with EINTR.
static void install_catchers() {
  struct sigaction term_action = {};
  term_action.sa_handler = catch_sigterm;
  sigemptyset(&term_action.sa_mask);
  sigaddset(&term_action.sa_mask, SIGCHLD);
  struct sigaction chld_action = {};
  chld_action.sa_handler = catch_sigchld;
  sigemptyset(&chld_action.sa_mask);
  sigaddset(&chld_action.sa_mask, SIGTERM);
  if (sigaction(SIGTERM, &term_action, nullptr) == -1 ||
      sigaction(SIGCHLD, &chld_action, nullptr) == -1) {
    warn("sigaction");
    cleanup_and_exit();
  }
  catchers_installed = true;
}

static void prepare_supervision() {
  install_catchers();
  oom_protect();
  lp.use_syslog = config.use_syslog;
  lp.syslog_priority = config.syslog_priority;
  lp.keep_stdio = config.keep_stdio;
  lp.output_fd = output_fd;
}

// SIGTERM is blocked on entry. SIGCHLD is blocked too until child_pid holds
// the new pid, so an exit noticed at once is still the current child's.
static void spawn_child() {
  if (pipe(child_pipe) == -1) err(ST_FAILURE, "pipe");
  child_exited = 0;
  change_mask(SIG_BLOCK, &chld_set);
  child_pid = fork();
  if (child_pid == -1) {
    warn("fork");
    cleanup_and_exit();
  }
  if (child_pid == 0) launch_child();
  change_mask(SIG_UNBLOCK, &term_chld_set);
  close(child_pipe[1]);
  child_pipe[1] = -1;
  proctitle_set(config.title, child_pid);
}

// Relays until the output has ended and the child has been reaped.
static void supervise_child() {
  bool output_closed = false;
  bool chld_blocked = false;
  for (;;) {
    if (stop_requested) cleanup_and_exit();
    if (!output_closed) {
      // SIGTERM open: it interrupts a read that waits on a silent child.
      if (!chld_blocked) change_mask(SIG_BLOCK, &chld_set);
      int listening = listen_child(child_pipe[0], &lp);
      output_closed = listening == LISTEN_ENDED;
      // After a read that filled the buffer more output is waiting and the
      // next read will not block: SIGCHLD stays blocked for it, which saves
      // two mask changes per read in a flood. The child's exit matters only
      // once the output has ended; it is noticed at the first short read.
      chld_blocked = listening == LISTEN_FULL;
      if (!chld_blocked) change_mask(SIG_UNBLOCK, &chld_set);
    } else {
      change_mask(SIG_BLOCK, &term_chld_set);
      // Both blocked: neither can slip in between the test and the suspend.
      while (!stop_requested && !child_exited) sigsuspend(&wait_mask);
      change_mask(SIG_UNBLOCK, &term_chld_set);
    }
    if (output_closed && child_exited) return;
  }
}

static long monotonic_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// The restart delay. SIGTERM is blocked while stop_requested is tested and
// opened only inside ppoll, atomically, so a SIGTERM that arrives just
// before the sleep still cuts it short.
static void sleep_before_restart() {
  change_mask(SIG_BLOCK, &term_set);
  long deadline = monotonic_ms() + config.restart_delay_secs * 1000L;
  while (!stop_requested) {
    long left = deadline - monotonic_ms();
    if (left <= 0) break;
    struct timespec span = {left / 1000, (left % 1000) * 1000000L};
    if (ppoll(nullptr, 0, &span, &wait_mask) == -1 && errno != EINTR) err(ST_FAILURE, "ppoll");
  }
}

[[noreturn]] static void run_supervisor() {
  prepare_supervision();
  for (;;) {
    spawn_child();
    supervise_child();
    bool restart = config.restart_delay_secs != 0 && !stop_requested;
    if (restart) sleep_before_restart();
    change_mask(SIG_BLOCK, &term_set);
    if (config.restart_delay_secs == 0 || stop_requested) cleanup_and_exit();
    close(child_pipe[0]);
    child_pipe[0] = -1;
  }
}

int main(int argc, char **argv) {
  proctitle_init(argc, argv);               // before anything keeps an argument
  config = parse_command_line(argc, argv);  // exits on bad input
  init_signal_sets();
  acquire_resources();  // output file, syslog, pid files
  detach();
  block_sigterm_saving_mask();
  pidfile_write(&supervisor_pidfh);
  child_pid = -1;
  if (!wants_supervision()) launch_child();  // does not return
  run_supervisor();                          // does not return
}
