// tavrun: runs a command as a background service, in place or supervised.
// Entry point and process control: start-up, child launch, supervision, exit.
#include "tavrun.h"

#include <assert.h>
#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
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

// The readiness pipe's write end, held by the detached process until the
// first launch is settled; the invoker waits for its end of file. The
// first forked child reports a failed launch to the supervisor through
// launch_report, whose end of file means the exec happened.
static int ready_fd = -1;
static int launch_report[2] = {-1, -1};
static bool stderr_in_pipe;

// A failure record: one byte, the invoker's exit status, then the message.
constexpr size_t REPORT_MAX = 1024;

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

// Formats a diagnostic the way warn/warnx would, into buf after one byte
// kept for the invoker's exit status; returns the record's length.
static size_t format_report(char *buf, int status, int errnum, const char *fmt, va_list ap) {
  buf[0] = (char)status;
  size_t len = 1 + (size_t)snprintf(buf + 1, REPORT_MAX - 1, "%s: ", program_invocation_short_name);
  if (len < REPORT_MAX) len += (size_t)vsnprintf(buf + len, REPORT_MAX - len, fmt, ap);
  if (errnum != 0 && len < REPORT_MAX)
    len += (size_t)snprintf(buf + len, REPORT_MAX - len, ": %s", strerror(errnum));
  if (len > REPORT_MAX - 2) len = REPORT_MAX - 2;
  buf[len++] = '\n';
  return len;
}

static void write_all(int fd, const char *data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    len -= (size_t)n;
  }
}

// Reports a failed first launch to whoever waits for it (the invoker, or
// the supervisor for its first child), and otherwise on standard error.
// The log still gets it when standard error already goes into the pipe.
static void report_launch_failure(int status, int errnum, const char *fmt, va_list ap) {
  char record[REPORT_MAX];
  size_t len = format_report(record, status, errnum, fmt, ap);
  int waiter = child_pid == 0 ? launch_report[1] : ready_fd;
  if (waiter != -1) write_all(waiter, record, len);
  if (waiter == -1 || stderr_in_pipe) write_all(2, record + 1, len - 1);
}

// A process that is about to become the command must not flush stdio
// buffers inherited from the supervisor, so it ends with _exit.
[[noreturn, gnu::format(printf, 2, 3)]] static void launch_fail(int status, const char *fmt, ...) {
  int errnum = errno;
  va_list ap;
  va_start(ap, fmt);
  report_launch_failure(status, errnum, fmt, ap);
  va_end(ap);
  _exit(ST_FAILURE);
}

[[noreturn, gnu::format(printf, 1, 2)]] static void launch_failx(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  report_launch_failure(ST_FAILURE, 0, fmt, ap);
  va_end(ap);
  _exit(ST_FAILURE);
}

// Started from cron or with <&- , the files we open would land on 0 to 2
// and the detach would point them at /dev/null. Nothing the invoker
// passed is closed or moved.
static void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd == -1) err(ST_FAILURE, "/dev/null");
    assert(null_fd == fd);
  }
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
  // Its lock would conflict with our own: refuse at once, not after a wait.
  if (pidfile_is(&child_pidfh, config.supervisor_pidfile)) {
    pidfile_remove(&child_pidfh);
    errx(ST_PIDFILE, "ppidfile ``%s'': same file as pidfile ``%s''", config.supervisor_pidfile,
         config.child_pidfile);
  }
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

// The invoking process: killable again, it returns once the detached
// process has settled the first launch, with the status and message that
// launch reported, if any.
[[noreturn]] static void await_first_launch(int fd) {
  sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
  char record[REPORT_MAX];
  size_t len = 0;
  for (;;) {
    char *into = record + len;
    size_t room = sizeof record - len;
    char spill[64];
    if (room == 0) {
      into = spill;
      room = sizeof spill;
    }
    ssize_t n = read(fd, into, room);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) break;
    if (into != spill) len += (size_t)n;
  }
  if (len == 0) _exit(ST_OK);
  write_all(2, record + 1, len - 1);
  _exit((unsigned char)record[0]);
}

// A failure after the fork: the invoker reports it with the given status.
[[noreturn, gnu::format(printf, 2, 3)]] static void detached_fail(int status, const char *fmt,
                                                                  ...) {
  int errnum = errno;
  va_list ap;
  va_start(ap, fmt);
  report_launch_failure(status, errnum, fmt, ap);
  va_end(ap);
  cleanup_and_exit();
}

// Our own detach: unlike daemon(), the invoker learns how the start went.
static void detach() {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) == -1) {
    warn("daemon");
    cleanup_and_exit();
  }
  pid_t pid = fork();
  if (pid == -1) {
    warn("daemon");
    cleanup_and_exit();
  }
  if (pid > 0) {
    close(ready[1]);
    await_first_launch(ready[0]);
  }
  close(ready[0]);
  ready_fd = ready[1];
  if (setsid() == -1) detached_fail(ST_FAILURE, "daemon");
  if (!config.keep_cwd && chdir("/") == -1) detached_fail(ST_FAILURE, "daemon");
  if (!config.keep_stdio) {
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd == -1) detached_fail(ST_FAILURE, "daemon");
    for (int fd = 0; fd <= 2; fd++)
      if (dup2(null_fd, fd) == -1) detached_fail(ST_FAILURE, "daemon");
    if (null_fd > 2) close(null_fd);
  }
}

static void write_supervisor_pidfile() {
  if (pidfile_write(&supervisor_pidfh) == -1)
    detached_fail(ST_PIDFILE, "ppidfile ``%s''", config.supervisor_pidfile);
}

// The first launch is settled: the invoker may return.
static void release_invoker() {
  close(ready_fd);
  ready_fd = -1;
}

static bool wants_supervision() {
  return config.use_syslog || config.child_pidfile != nullptr ||
         config.supervisor_pidfile != nullptr || config.restart_delay_secs != 0 || output_fd != -1;
}

static void assume_user(const char *user) {
  const struct passwd *pw = getpwnam(user);
  if (pw == nullptr) launch_failx("unknown user: %s", user);
  if (set_user_context(pw, login_defs_file) == -1) launch_failx("failed to set user environment");
}

// In a forked child the catchers give way to the default actions, which the
// exec would set anyway, before the mask opens: a SIGTERM forwarded before
// the exec then ends the child instead of running our catcher here.
static void restore_signals() {
  if (catchers_installed) {
    signal(SIGTERM, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
  }
  if (sigprocmask(SIG_SETMASK, &saved_mask, nullptr) == -1) launch_fail(ST_FAILURE, "sigprogmask");
}

// Forked child only: standard output and error into the pipe, per output_mask.
static void wire_pipe() {
  close(child_pipe[0]);
  restore_signals();
  int write_end = child_pipe[1];
  if ((config.output_mask & MASK_STDERR) && dup2(write_end, 2) == -1)
    launch_fail(ST_FAILURE, "dup2");
  if ((config.output_mask & MASK_STDOUT) && dup2(write_end, 1) == -1)
    launch_fail(ST_FAILURE, "dup2");
  if (write_end != 1 && write_end != 2) close(write_end);
  stderr_in_pipe = config.output_mask & MASK_STDERR;
}

// Runs in the detached process (child_pid -1) or in a forked child (0).
[[noreturn]] static void launch_child() {
  bool forked = child_pid == 0;
  // Before the user switch: afterwards our own /proc files may not be writable.
  if (forked) oom_unprotect();
  // Fatal only at the first launch, which the invoker reports; a later
  // child runs on, as the service must.
  if (pidfile_write(&child_pidfh) == -1) {
    if (launch_report[1] != -1) launch_fail(ST_PIDFILE, "pidfile ``%s''", config.child_pidfile);
    warn("pidfile ``%s''", config.child_pidfile);
  }
  if (config.user != nullptr) assume_user(config.user);
  if (forked)
    wire_pipe();
  else
    restore_signals();
  execvp(config.command[0], config.command);
  launch_fail(ST_FAILURE, "%s", config.command[0]);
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

// Waits until the first child has exec'd the command (end of file on the
// close-on-exec report pipe) or reported why it could not, and passes the
// outcome on to the invoker. Supervision goes on either way: a failed
// child is reaped as any other, then restarted or the end.
static void settle_first_launch() {
  close(launch_report[1]);
  launch_report[1] = -1;
  char record[REPORT_MAX];
  size_t len = 0;
  for (;;) {
    ssize_t n = read(launch_report[0], record + len, sizeof record - len);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0 || (len += (size_t)n) == sizeof record) break;
  }
  close(launch_report[0]);
  launch_report[0] = -1;
  if (len == 0) return release_invoker();
  // An unwritable pid file ends the run even with a restart delay; any
  // other failure is retried after a delay, and then the start stands.
  if (record[0] == ST_PIDFILE)
    stop_requested = 1;
  else if (config.restart_delay_secs != 0)
    record[0] = ST_OK;
  write_all(ready_fd, record, len);
  // Without a retry the invoker waits for the cleanup, so nothing is left.
  if (record[0] == ST_OK) release_invoker();
}

// SIGTERM is blocked on entry. SIGCHLD is blocked too until child_pid holds
// the new pid, so an exit noticed at once is still the current child's.
static void spawn_child() {
  if (pipe(child_pipe) == -1) detached_fail(ST_FAILURE, "pipe");
  if (ready_fd != -1 && pipe2(launch_report, O_CLOEXEC) == -1) detached_fail(ST_FAILURE, "pipe");
  child_exited = 0;
  change_mask(SIG_BLOCK, &chld_set);
  child_pid = fork();
  if (child_pid == -1) detached_fail(ST_FAILURE, "fork");
  if (child_pid == 0) launch_child();
  close(child_pipe[1]);
  child_pipe[1] = -1;
  if (ready_fd != -1) settle_first_launch();
  change_mask(SIG_UNBLOCK, &term_chld_set);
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
  open_standard_descriptors();              // before anything is opened
  config = parse_command_line(argc, argv);  // exits on bad input
  init_signal_sets();
  acquire_resources();  // output file, syslog, pid files
  // From before the fork, so the detached process is never without it.
  block_sigterm_saving_mask();
  detach();
  write_supervisor_pidfile();
  child_pid = -1;
  if (!wants_supervision()) launch_child();  // does not return
  run_supervisor();                          // does not return
}
