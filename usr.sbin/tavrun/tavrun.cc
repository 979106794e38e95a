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
#include <sys/signalfd.h>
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
// Where a relative output file was first opened, for reopening it after
// -c; AT_FDCWD otherwise.
static int output_dir_fd = AT_FDCWD;
static pidfh child_pidfh = no_pidfh;
static pidfh supervisor_pidfh = no_pidfh;
static int child_pipe[2] = {-1, -1};
static logpar lp = {0, 0, 0, -1};

// The mask tavrun was started with, restored for the command. The
// supervisor keeps held_set blocked everywhere but at its one wait point,
// whose mask is wait_mask: the start-up mask with our signals open and
// the two that a failing sink raises still blocked.
static sigset_t saved_mask;
static sigset_t wait_mask;
static sigset_t held_set;
// The invoker's dispositions, given back to every command.
static struct sigaction saved_term_action, saved_chld_action, saved_hup_action;
static bool catchers_installed;

// Set by the catchers, read and cleared by the main flow.
static volatile sig_atomic_t chld_caught;
static volatile sig_atomic_t reopen_requested;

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

// Code that only start-up, the invoker or a forked child runs is marked
// gnu::cold: the linker groups it apart from what the waiting supervisor
// runs, so fewer pages of the program stay resident in the supervisor.

[[noreturn]] static void cleanup_and_exit() {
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
[[gnu::cold]] static size_t format_report(char *buf, int status, int errnum, const char *fmt,
                                          va_list ap) {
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

// Reads fd to its end of file, which tells that the launch is settled,
// keeping the first REPORT_MAX bytes: at most one failure record.
static size_t read_record(int fd, char *record) {
  size_t len = 0;
  for (;;) {
    char spill[64];
    char *into = len < REPORT_MAX ? record + len : spill;
    size_t room = len < REPORT_MAX ? REPORT_MAX - len : sizeof spill;
    ssize_t n = read(fd, into, room);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return len;
    if (into != spill) len += (size_t)n;
  }
}

// Reports a failed first launch to whoever waits for it (the invoker, or
// the supervisor for its first child), and otherwise on standard error.
// The log still gets it when standard error already goes into the pipe.
// errnum 0: a message with no error text.
[[gnu::cold, gnu::format(printf, 3, 4)]] static void report_failure(int status, int errnum,
                                                                    const char *fmt, ...) {
  char record[REPORT_MAX];
  va_list ap;
  va_start(ap, fmt);
  size_t len = format_report(record, status, errnum, fmt, ap);
  va_end(ap);
  int waiter = child_pid == 0 ? launch_report[1] : ready_fd;
  if (waiter != -1) write_all(waiter, record, len);
  if (waiter == -1 || stderr_in_pipe) write_all(2, record + 1, len - 1);
}

// A process that is about to become the command must not flush stdio
// buffers inherited from the supervisor, so it ends with _exit.
#define launch_fail(status, ...) (report_failure(status, __VA_ARGS__), _exit(ST_FAILURE))

// Started from cron or with <&- , the files we open would land on 0 to 2
// and the detach would point them at /dev/null. Nothing the invoker
// passed is closed or moved.
[[gnu::cold]] static void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd == -1) err(ST_FAILURE, "/dev/null");
    assert(null_fd == fd);
  }
}

static const int output_flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;

[[gnu::cold]] static void open_output_file() {
  if (config.output_file == nullptr) return;
  output_fd = open(config.output_file, output_flags, 0600);
  if (output_fd == -1) err(ST_OUTPUT, "open");
  if (config.reopen_on_hup && config.output_file[0] != '/') {
    output_dir_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (output_dir_fd == -1) err(ST_OUTPUT, "open");
  }
}

// Between two chunks: what was relayed before is in the old file, what
// comes next goes to the new one. A failure keeps the old file.
static void reopen_output_file() {
  reopen_requested = 0;
  if (output_fd == -1) return;
  int fd = openat(output_dir_fd, config.output_file, output_flags, 0600);
  if (fd == -1) {
    warn("open");
    return;
  }
  close(output_fd);
  output_fd = lp.output_fd = fd;
}

[[gnu::cold]] static void open_child_pidfile() {
  if (config.child_pidfile == nullptr) return;
  pid_t holder_pid;
  if (pidfile_open(&child_pidfh, config.child_pidfile, 0600, &holder_pid) == 0) return;
  if (errno == EEXIST) errx(ST_RUNNING, "process already running, pid: %d", (int)holder_pid);
  err(ST_PIDFILE, "pidfile ``%s''", config.child_pidfile);
}

[[gnu::cold]] static void open_supervisor_pidfile() {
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
[[gnu::cold]] static void acquire_resources() {
  open_output_file();
  if (config.use_syslog) openlog(config.syslog_tag, LOG_PID | LOG_NDELAY, config.syslog_facility);
  open_child_pidfile();
  open_supervisor_pidfile();
}

// The invoking process: killable again, it returns once the detached
// process has settled the first launch, with the status and message that
// launch reported, if any.
[[noreturn, gnu::cold]] static void await_first_launch(int fd) {
  sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
  char record[REPORT_MAX];
  size_t len = read_record(fd, record);
  if (len == 0) _exit(ST_OK);
  write_all(2, record + 1, len - 1);
  _exit((unsigned char)record[0]);
}

// A failure of the detach or after it: the invoker, once there is one
// waiting, reports it with the given status.
#define detached_fail(status, ...) (report_failure(status, errno, __VA_ARGS__), cleanup_and_exit())

// Our own detach: unlike daemon(), the invoker learns how the start went.
static void detach() {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) == -1) detached_fail(ST_FAILURE, "daemon");
  pid_t pid = fork();
  if (pid == -1) detached_fail(ST_FAILURE, "daemon");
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

[[gnu::cold]] static void assume_user(const char *user) {
  const struct passwd *pw = getpwnam(user);
  if (pw == nullptr) launch_fail(ST_FAILURE, 0, "unknown user: %s", user);
  if (set_user_context(pw, login_defs_file) == -1)
    launch_fail(ST_FAILURE, 0, "failed to set user environment");
}

// In a forked child our catchers give way to the invoker's dispositions
// before the mask opens: a SIGTERM forwarded before the exec then does to
// the child what it would do to the command.
[[gnu::cold]] static void restore_signals() {
  if (catchers_installed) {
    sigaction(SIGTERM, &saved_term_action, nullptr);
    sigaction(SIGCHLD, &saved_chld_action, nullptr);
    if (config.reopen_on_hup) sigaction(SIGHUP, &saved_hup_action, nullptr);
  }
  if (sigprocmask(SIG_SETMASK, &saved_mask, nullptr) == -1)
    launch_fail(ST_FAILURE, errno, "sigprogmask");
}

// Forked child only: standard output and error into the pipe, per output_mask.
[[gnu::cold]] static void wire_pipe() {
  close(child_pipe[0]);
  restore_signals();
  int write_end = child_pipe[1];
  if ((config.output_mask & MASK_STDERR) && dup2(write_end, 2) == -1)
    launch_fail(ST_FAILURE, errno, "dup2");
  if ((config.output_mask & MASK_STDOUT) && dup2(write_end, 1) == -1)
    launch_fail(ST_FAILURE, errno, "dup2");
  if (write_end != 1 && write_end != 2) close(write_end);
  stderr_in_pipe = config.output_mask & MASK_STDERR;
}

// Runs in the detached process (child_pid -1) or in a forked child (0).
[[noreturn, gnu::cold]] static void launch_child() {
  bool forked = child_pid == 0;
  // Before the user switch: afterwards our own /proc files may not be writable.
  if (forked) oom_unprotect();
  // Fatal only at the first launch, which the invoker reports; a later
  // child runs on, as the service must.
  if (pidfile_write(&child_pidfh) == -1) {
    if (launch_report[1] != -1)
      launch_fail(ST_PIDFILE, errno, "pidfile ``%s''", config.child_pidfile);
    warn("pidfile ``%s''", config.child_pidfile);
  }
  if (config.user != nullptr) assume_user(config.user);
  if (forked)
    wire_pipe();
  else
    restore_signals();
  execvp(config.command[0], config.command);
  launch_fail(ST_FAILURE, errno, "%s", config.command[0]);
}

// Catchers run only inside the wait point, so they interrupt nothing.
static void catch_sigterm(int sig) {
  int saved_errno = errno;
  if (child_pid > 0 && !child_exited) kill(child_pid, sig);
  stop_requested = 1;
  errno = saved_errno;
}

static void catch_sigchld(int) {
  chld_caught = 1;
}

static void catch_sighup(int) {
  reopen_requested = 1;
}

// SIGPIPE and SIGXFSZ stay blocked in the supervisor alone: a sink that
// goes away or a file-size limit fails the write instead of killing us.
[[gnu::cold]] static void init_signal_sets() {
  sigemptyset(&held_set);
  sigaddset(&held_set, SIGTERM);
  sigaddset(&held_set, SIGCHLD);
  sigaddset(&held_set, SIGPIPE);
  sigaddset(&held_set, SIGXFSZ);
  if (config.reopen_on_hup) sigaddset(&held_set, SIGHUP);
}

// Blocked from before the detach's fork, so the detached process never runs
// a moment without them; saved_mask is what the invoker gave.
[[gnu::cold]] static void block_signals_saving_mask() {
  if (sigprocmask(SIG_BLOCK, &held_set, &saved_mask) == -1) {
    warn("sigprocmask");
    cleanup_and_exit();
  }
  // Waiting needs our signals, even if tavrun was started with them blocked.
  wait_mask = saved_mask;
  sigdelset(&wait_mask, SIGTERM);
  sigdelset(&wait_mask, SIGCHLD);
  if (config.reopen_on_hup) sigdelset(&wait_mask, SIGHUP);
  sigaddset(&wait_mask, SIGPIPE);
  sigaddset(&wait_mask, SIGXFSZ);
}

static void install_catcher(int sig, void (*catcher)(int), struct sigaction *saved) {
  struct sigaction action = {};
  action.sa_handler = catcher;
  sigfillset(&action.sa_mask);
  if (sigaction(sig, &action, saved) == -1) {
    warn("sigaction");
    cleanup_and_exit();
  }
}

static void install_catchers() {
  install_catcher(SIGTERM, catch_sigterm, &saved_term_action);
  install_catcher(SIGCHLD, catch_sigchld, &saved_chld_action);
  if (config.reopen_on_hup) install_catcher(SIGHUP, catch_sighup, &saved_hup_action);
  catchers_installed = true;
}

// ppoll delivers a pending signal only when it fails with EINTR, never
// when a descriptor is ready: in a flood a SIGTERM would wait for good. A
// signalfd of our signals, polled beside the pipe, is ready while one is
// pending, at no cost per read otherwise; a zero-time ppoll then lets it in.
static int pending_probe = -1;

static void open_pending_probe() {
  sigset_t ours = held_set;
  sigdelset(&ours, SIGPIPE);
  sigdelset(&ours, SIGXFSZ);
  pending_probe = signalfd(-1, &ours, SFD_CLOEXEC | SFD_NONBLOCK);
  if (pending_probe == -1) {
    warn("signalfd");
    cleanup_and_exit();
  }
}

static void prepare_supervision() {
  install_catchers();
  open_pending_probe();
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
  size_t len = read_record(launch_report[0], record);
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

static bool output_open;      // the current child's pipe has not ended yet
static long restart_at = -1;  // monotonic ms of the next launch, or -1

static long monotonic_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// With a restart delay a failed fork is retried after it, like an exit.
static void fork_failed() {
  if (config.restart_delay_secs == 0) detached_fail(ST_FAILURE, "fork");
  report_failure(ST_OK, errno, "fork");
  if (ready_fd != -1) release_invoker();
  close(child_pipe[0]);
  close(child_pipe[1]);
  close(launch_report[0]);
  close(launch_report[1]);
  child_pipe[0] = child_pipe[1] = launch_report[0] = launch_report[1] = -1;
  child_exited = 1;
}

// Our signals are blocked here, so child_pid holds the new pid before any
// exit can be noticed.
static void spawn_child() {
  if (pipe(child_pipe) == -1) detached_fail(ST_FAILURE, "pipe");
  if (ready_fd != -1 && pipe2(launch_report, O_CLOEXEC) == -1) detached_fail(ST_FAILURE, "pipe");
  child_exited = 0;
  child_pid = fork();
  if (child_pid == -1) return fork_failed();
  if (child_pid == 0) launch_child();
  close(child_pipe[1]);
  child_pipe[1] = -1;
  output_open = true;
  if (ready_fd != -1) settle_first_launch();
  proctitle_set(config.title, child_pid);
}

// Reaps in the main flow; a SIGCHLD that reaps nothing says nothing.
static void reap_children() {
  if (!chld_caught) return;
  chld_caught = 0;
  for (;;) {
    pid_t pid = waitpid(-1, nullptr, WNOHANG);
    if (pid == -1 && errno == EINTR) continue;
    if (pid <= 0) return;
    if (pid == child_pid) child_exited = 1;
  }
}

// The one wait point: our signals are open only inside this ppoll, which
// watches the pipe while it is open and the restart deadline while one is
// set. Returns true when the pipe has something to read.
static bool wait_for_event() {
  struct pollfd polls[2] = {{pending_probe, POLLIN, 0}, {child_pipe[0], POLLIN, 0}};
  struct timespec span;
  struct timespec *timeout = nullptr;
  if (restart_at != -1) {
    long left = restart_at - monotonic_ms();
    if (left < 0) left = 0;
    span = {left / 1000, (left % 1000) * 1000000L};
    timeout = &span;
  }
  int n = ppoll(polls, output_open ? 2 : 1, timeout, &wait_mask);
  if (n == -1 && errno != EINTR) {
    warn("ppoll");
    cleanup_and_exit();
  }
  if (n <= 0) return false;
  if (polls[0].revents != 0) {
    struct timespec zero = {0, 0};
    ppoll(nullptr, 0, &zero, &wait_mask);
  }
  return polls[1].revents != 0;
}

// Between cycles: the end of supervision, or the next launch once due.
// Returns true once it has tried the next launch, which may have failed.
static bool end_cycle() {
  if (stop_requested || config.restart_delay_secs == 0) cleanup_and_exit();
  if (restart_at == -1) restart_at = monotonic_ms() + config.restart_delay_secs * 1000L;
  if (monotonic_ms() < restart_at) return false;
  restart_at = -1;
  close(child_pipe[0]);
  child_pipe[0] = -1;
  spawn_child();
  return true;
}

// Every pass goes through the wait point, so a flood never starves a
// pending signal: a SIGTERM is forwarded before the next read.
[[noreturn, gnu::noinline]] static void run_supervisor() {
  // Our signals stay blocked until the wait point, so the catchers and the
  // rest can wait until the invoker has been released.
  spawn_child();
  prepare_supervision();
  for (;;) {
    reap_children();
    if (reopen_requested) reopen_output_file();
    bool cycle_over = !output_open && child_exited;
    // After a launch, look again: a failed fork starts the next delay.
    if (cycle_over && end_cycle()) continue;
    if (wait_for_event() && listen_child(child_pipe[0], &lp) == LISTEN_ENDED) output_open = false;
  }
}

int main(int argc, char **argv) {
  proctitle_init(argc, argv);               // before anything keeps an argument
  open_standard_descriptors();              // before anything is opened
  config = parse_command_line(argc, argv);  // exits on bad input
  init_signal_sets();
  acquire_resources();  // output file, syslog, pid files
  // From before the fork, so the detached process is never without it.
  block_signals_saving_mask();
  detach();
  write_supervisor_pidfile();
  child_pid = -1;
  if (!wants_supervision()) launch_child();  // does not return
  run_supervisor();                          // does not return
}
