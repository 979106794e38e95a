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
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "decimal.h"
#include "oomguard.h"
#include "pidfile.h"
#include "proctitle.h"
#include "usercontext.h"

static run_config config;
// Where a relative output file was first opened, for reopening it after
// -c; AT_FDCWD otherwise.
static int output_dir_fd = AT_FDCWD;
static pidfh child_pidfh = no_pidfh;
static pidfh supervisor_pidfh = no_pidfh;

// The mask tavrun was started with and the invoker's SIGCHLD action, both
// given back to every command. held_set is blocked from before the detach
// for the supervisor's whole life: its signals are read from a signalfd at
// the one wait point, and SIGPIPE and SIGXFSZ are never delivered, so a
// sink that goes away or a file-size limit fails the write instead.
static sigset_t saved_mask;
static sigset_t held_set;
static struct sigaction saved_chld_action;
static bool chld_action_changed;

// The readiness pipe's write end, held by the detached process until the
// first launch is settled; the invoker waits for its end of file. The
// first forked child reports to the supervisor through launch_report: a
// marker byte just before its exec, a failure record if it failed.
static int ready_fd = -1;
static int launch_report[2] = {-1, -1};
static bool in_forked_child;
static bool stderr_in_pipe;

// A failure record: one byte, the invoker's exit status, then the message.
constexpr size_t REPORT_MAX = 1024;
constexpr char EXEC_MARKER = '\x7f';

static const char login_defs_file[] = "/etc/login.defs";

// The current cycle: one child and the pipe its output comes through.
struct cycle {
  pid_t child = -1;          // -1: none (before the first fork, or a failed one)
  int pipe[2] = {-1, -1};    // -1 when closed
  bool output_open = false;  // the pipe has not ended
  bool reaped = true;        // the child has ended and was reaped
  bool draining = false;     // stopped and reaped: only what the pipe held then
  size_t drain_left = 0;     // bytes of it still to relay
};

// Everything the supervisor holds while its loop runs.
struct supervision {
  int signal_fd = -1;
  logpar lp = {0, 0, 0, -1, false, false};  // the sinks
  bool stopping = false;         // SIGTERM came: no restart, the end once the child is gone
  bool ending = false;           // leave once the sinks have had everything
  bool reopen_wanted = false;    // SIGHUP with -H, done between two chunks
  long restart_at = -1;          // monotonic ms of the next launch, or -1
  pid_t service_group = -1;      // the process group the command runs in
  int exit_status = ST_FAILURE;  // -F: what the command's last run ended with
  bool has_terminal = false;     // -F in a terminal's foreground: the command gets it
  bool others_left = false;      // as pid 1: processes other than the command remain
  bool others_told = false;      // as pid 1: they had their SIGTERM
  bool launch_failed = false;    // -F: the first launch failed, its status stands
  cycle now;
};

static supervision sv;

// systemd's readiness socket, taken out of the environment so that the
// command never reports for us; sun_path[0] == 0 when there is none.
static struct sockaddr_un notify_addr;
static socklen_t notify_len;

// Code that only start-up, the invoker or a forked child runs is marked
// gnu::cold: the linker groups it apart from what the waiting supervisor
// runs, so fewer pages of the program stay resident in the supervisor.

// What the command left in its process group belongs to the service being
// stopped; a daemon that went to a session of its own is not touched.
static void end_service_group() {
  if (sv.stopping && sv.service_group > 1) kill(-sv.service_group, SIGTERM);
}

// One datagram to the service manager; a failure changes nothing else.
static void notify(const char *state) {
  if (notify_len == 0) return;
  static int fd = -1;
  if (fd == -1) fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd == -1 || sendto(fd, state, strlen(state), MSG_NOSIGNAL, (struct sockaddr *)&notify_addr,
                         notify_len) == -1)
    warn("notify");
}

[[gnu::cold]] static void take_notify_socket() {
  const char *path = getenv("NOTIFY_SOCKET");
  if (path == nullptr) return;
  size_t len = strlen(path);
  if ((path[0] == '/' || path[0] == '@') && len > 1 && len < sizeof notify_addr.sun_path) {
    notify_addr.sun_family = AF_UNIX;
    memcpy(notify_addr.sun_path, path, len);
    if (path[0] == '@') notify_addr.sun_path[0] = '\0';  // an abstract name
    notify_len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + len);
  } else {
    warnx("notify: unusable NOTIFY_SOCKET");
  }
  unsetenv("NOTIFY_SOCKET");
}

[[noreturn]] static void cleanup_and_exit() {
  // Bytes already read from the child are never dropped.
  flush_held_output(&sv.lp);
  end_service_group();
  close(sv.lp.output_fd);
  close(sv.now.pipe[0]);
  close(sv.now.pipe[1]);
  if (config.use_syslog) closelog();
  // Results ignored: the files may already be gone, and we are leaving anyway.
  pidfile_remove(&child_pidfh);
  pidfile_remove(&supervisor_pidfh);
  exit(config.foreground ? sv.exit_status : ST_FAILURE);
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

[[gnu::cold, gnu::format(printf, 4, 5)]] static size_t make_report(char *buf, int status,
                                                                   int errnum, const char *fmt,
                                                                   ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t len = format_report(buf, status, errnum, fmt, ap);
  va_end(ap);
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

// A record for whoever waits for the launch: a detached invoker reads the
// status byte too; in the foreground the waiter is our own standard error,
// which gets the message, and the status is ours to exit with.
static void tell(int fd, const char *record, size_t len) {
  if (!config.foreground || fd == launch_report[1]) return write_all(fd, record, len);
  write_all(fd, record + 1, len - 1);
  sv.launch_failed = record[0] != ST_OK;
  if (sv.launch_failed) sv.exit_status = (unsigned char)record[0];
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
  int waiter = in_forked_child ? launch_report[1] : ready_fd;
  if (waiter != -1) tell(waiter, record, len);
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

// A final symbolic link is never followed: the supervisor keeps root's
// credentials while the command's user may own the log's directory.
static const int output_flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;

// Anything but a regular file (a FIFO, a socket, a terminal) may stall.
static bool may_stall(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && !S_ISREG(st.st_mode);
}

// The output file's open file description is ours alone (close-on-exec,
// never inherited), so it may be non-blocking; standard output is not.
static void set_output_file_waits(int fd) {
  sv.lp.output_waits = may_stall(fd);
  if (sv.lp.output_waits) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

[[gnu::cold]] static void open_output_file() {
  if (config.output_file == nullptr) return;
  sv.lp.output_fd = open(config.output_file, output_flags, 0600);
  if (sv.lp.output_fd == -1) err(ST_OUTPUT, "open");
  if (config.reopen_on_hup && config.output_file[0] != '/') {
    output_dir_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (output_dir_fd == -1) err(ST_OUTPUT, "open");
  }
}

// Between two chunks: what was relayed before is in the old file, what
// comes next goes to the new one. A failure keeps the old file; a FIFO
// with no reader fails at once instead of blocking.
static void reopen_output_file() {
  sv.reopen_wanted = false;
  if (sv.lp.output_fd == -1) return;
  int fd = openat(output_dir_fd, config.output_file, output_flags | O_NONBLOCK, 0600);
  if (fd == -1) {
    warn("open");
    return;
  }
  close(sv.lp.output_fd);
  sv.lp.output_fd = fd;
  set_output_file_waits(fd);
  relay_new_output_file();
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
#define detached_fail(status, ...) \
  (sv.exit_status = status, report_failure(status, errno, __VA_ARGS__), cleanup_and_exit())

// Signals the terminal sends to the invoker's whole job. Until it has a
// session of its own the detached process is still in that job: they are
// held across the fork and those that came meanwhile are dropped, so a
// Ctrl-C right after the start stops the invoker, not the service.
[[gnu::cold]] static void leave_the_job(const sigset_t *job_signals, const sigset_t *mask) {
  if (setsid() == -1) detached_fail(ST_FAILURE, "daemon");
  struct timespec zero = {0, 0};
  sigset_t dropped = *job_signals;
  for (int sig = 1; sig < NSIG; sig++)
    if (sigismember(mask, sig)) sigdelset(&dropped, sig);
  while (sigtimedwait(&dropped, nullptr, &zero) > 0) {
  }
  sigprocmask(SIG_SETMASK, mask, nullptr);
}

// -c and -f, once the process that stays is the one that runs.
static void settle_in() {
  if (!config.keep_cwd && chdir("/") == -1) detached_fail(ST_FAILURE, "daemon");
  if (!config.keep_stdio) {
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd == -1) detached_fail(ST_FAILURE, "daemon");
    for (int fd = 0; fd <= 2; fd++)
      if (dup2(null_fd, fd) == -1) detached_fail(ST_FAILURE, "daemon");
    if (null_fd > 2) close(null_fd);
  }
}

// Our own detach: unlike daemon(), the invoker learns how the start went.
static void detach() {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) == -1) detached_fail(ST_FAILURE, "daemon");
  sigset_t job_signals, mask;
  sigemptyset(&job_signals);
  static const int from_the_terminal[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP};
  for (int sig : from_the_terminal) sigaddset(&job_signals, sig);
  sigprocmask(SIG_BLOCK, &job_signals, &mask);
  pid_t pid = fork();
  if (pid == -1) detached_fail(ST_FAILURE, "daemon");
  if (pid > 0) {
    close(ready[1]);
    await_first_launch(ready[0]);
  }
  close(ready[0]);
  ready_fd = ready[1];
  leave_the_job(&job_signals, &mask);
  settle_in();
}

// -F: no fork and no new session; the first launch is told on our own
// standard error, kept from before -f.
static void stay_in_foreground() {
  ready_fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (ready_fd == -1) detached_fail(ST_FAILURE, "dup");
  settle_in();
}

static void write_supervisor_pidfile() {
  if (pidfile_write(&supervisor_pidfh) == -1)
    detached_fail(ST_PIDFILE, "ppidfile ``%s''", config.supervisor_pidfile);
}

// The first launch is settled: the invoker may return, and a service
// manager may count the service as started.
static void release_invoker() {
  close(ready_fd);
  ready_fd = -1;
  notify("READY=1");
}

static bool wants_supervision() {
  return config.use_syslog || config.child_pidfile != nullptr ||
         config.supervisor_pidfile != nullptr || config.restart_delay_secs != 0 ||
         sv.lp.output_fd != -1;
}

[[gnu::cold]] static void assume_user(const char *user) {
  const struct passwd *pw = getpwnam(user);
  if (pw == nullptr) launch_fail(ST_FAILURE, 0, "unknown user: %s", user);
  if (set_user_context(pw, login_defs_file) == -1)
    launch_fail(ST_FAILURE, 0, "failed to set user environment");
}

// The command gets the invoker's SIGCHLD action and mask; every other
// disposition was never changed.
[[gnu::cold]] static void restore_signals() {
  if (chld_action_changed) sigaction(SIGCHLD, &saved_chld_action, nullptr);
  if (sigprocmask(SIG_SETMASK, &saved_mask, nullptr) == -1)
    launch_fail(ST_FAILURE, errno, "sigprogmask");
}

// Forked child only: standard output and error into the pipe, per output_mask.
[[gnu::cold]] static void wire_pipe() {
  int *pipe_fds = sv.now.pipe;
  close(pipe_fds[0]);
  restore_signals();
  int write_end = pipe_fds[1];
  if ((config.output_mask & MASK_STDERR) && dup2(write_end, 2) == -1)
    launch_fail(ST_FAILURE, errno, "dup2");
  if ((config.output_mask & MASK_STDOUT) && dup2(write_end, 1) == -1)
    launch_fail(ST_FAILURE, errno, "dup2");
  if (write_end != 1 && write_end != 2) close(write_end);
  stderr_in_pipe = config.output_mask & MASK_STDERR;
}

// -F: the command's group is the service, apart from the job of the shell
// that started us; in a terminal it becomes the foreground group, so
// Ctrl-C reaches the command alone and it may read the terminal.
// SIGTTOU is still blocked here, so a background group may take it.
[[gnu::cold]] static void take_own_group() {
  setpgid(0, 0);
  if (sv.has_terminal) tcsetpgrp(0, getpid());
}

// Runs in the detached process, or in a forked child (in_forked_child).
[[noreturn, gnu::cold]] static void launch_child() {
  // Before the user switch: afterwards our own /proc files may not be writable.
  if (in_forked_child) oom_unprotect();
  if (in_forked_child && config.foreground) take_own_group();
  // Fatal only at the first launch, which the invoker reports; a later
  // child runs on, as the service must.
  if (pidfile_write(&child_pidfh) == -1) {
    if (launch_report[1] != -1)
      launch_fail(ST_PIDFILE, errno, "pidfile ``%s''", config.child_pidfile);
    warn("pidfile ``%s''", config.child_pidfile);
  }
  if (config.user != nullptr) assume_user(config.user);
  if (in_forked_child)
    wire_pipe();
  else
    restore_signals();
  if (launch_report[1] != -1) write_all(launch_report[1], &EXEC_MARKER, 1);
  execvp(config.command[0], config.command);
  launch_fail(ST_FAILURE, errno, "%s", config.command[0]);
}

[[gnu::cold]] static void init_signal_sets() {
  sigemptyset(&held_set);
  sigaddset(&held_set, SIGTERM);
  sigaddset(&held_set, SIGCHLD);
  sigaddset(&held_set, SIGPIPE);
  sigaddset(&held_set, SIGXFSZ);
  if (config.reopen_on_hup) sigaddset(&held_set, SIGHUP);
  // In the foreground we get what a terminal or a service manager sends;
  // SIGTTOU lets us take the terminal back from the command's group.
  static const int foreground_signals[] = {SIGINT,  SIGHUP,   SIGQUIT, SIGUSR1,
                                           SIGUSR2, SIGWINCH, SIGTTOU};
  if (config.foreground)
    for (int sig : foreground_signals) sigaddset(&held_set, sig);
}

// Blocked from before the detach's fork, so the detached process never runs
// a moment without them; saved_mask is what the invoker gave.
[[gnu::cold]] static void block_signals_saving_mask() {
  if (sigprocmask(SIG_BLOCK, &held_set, &saved_mask) == -1) {
    warn("sigprocmask");
    cleanup_and_exit();
  }
}

// Before the first fork: a SIGCHLD ignored by the invoker would have the
// kernel reap our children by itself, blocked or not.
[[gnu::cold]] static void prepare_supervision() {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  if (sigaction(SIGCHLD, &dfl, &saved_chld_action) == -1) {
    warn("sigaction");
    cleanup_and_exit();
  }
  chld_action_changed = true;
  sigset_t ours = held_set;
  sigdelset(&ours, SIGPIPE);
  sigdelset(&ours, SIGXFSZ);
  sigdelset(&ours, SIGTTOU);
  sv.signal_fd = signalfd(-1, &ours, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sv.signal_fd == -1) {
    warn("signalfd");
    cleanup_and_exit();
  }
  take_notify_socket();
  sv.service_group = getpgrp();
  sv.has_terminal = config.foreground && isatty(0) && tcgetpgrp(0) == getpgrp();
  sv.lp.use_syslog = config.use_syslog;
  sv.lp.syslog_priority = config.syslog_priority;
  sv.lp.keep_stdio = config.keep_stdio;
  if (sv.lp.output_fd != -1) set_output_file_waits(sv.lp.output_fd);
  sv.lp.stdout_waits = config.keep_stdio && may_stall(1);
}

static void close_fd(int *fd) {
  close(*fd);
  *fd = -1;
}

// What the first child reported: a marker just before its exec, then a
// failure record only if the exec failed. Nothing at all means it died
// before it got there. Returns the record's length; 0 when it exec'd.
static size_t first_launch_outcome(char *record) {
  size_t len = read_record(launch_report[0], record);
  if (len > 0 && record[0] == EXEC_MARKER) {
    memmove(record, record + 1, --len);
    return len;
  }
  if (len > 0) return len;
  return make_report(record, ST_FAILURE, 0, "the command did not start");
}

// Waits until the first child has exec'd the command (end of file on the
// close-on-exec report pipe) or reported why it could not, and passes the
// outcome on to the invoker. Supervision goes on either way: a failed
// child is reaped as any other, then restarted or the end.
static void settle_first_launch() {
  close_fd(&launch_report[1]);
  char record[REPORT_MAX];
  size_t len = first_launch_outcome(record);
  // The invoker is waiting: it goes first.
  if (len == 0) release_invoker();
  close_fd(&launch_report[0]);
  if (len == 0) return;
  // An unwritable pid file ends the run even with a restart delay; any
  // other failure is retried after a delay, and then the start stands.
  if (record[0] == ST_PIDFILE)
    sv.stopping = true;
  else if (config.restart_delay_secs != 0)
    record[0] = ST_OK;
  tell(ready_fd, record, len);
  // Without a retry the invoker waits for the cleanup, so nothing is left.
  if (record[0] == ST_OK) release_invoker();
}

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
  close_fd(&sv.now.pipe[0]);
  close_fd(&sv.now.pipe[1]);
  close_fd(&launch_report[0]);
  close_fd(&launch_report[1]);
  sv.now.output_open = false;
  sv.now.reaped = true;
}

static void spawn_child() {
  if (pipe(sv.now.pipe) == -1) detached_fail(ST_FAILURE, "pipe");
  // A pipe as large as one read: a writer is stopped four times less
  // often. Result ignored: past the user's pipe quota the default stays,
  // which costs only speed.
  fcntl(sv.now.pipe[0], F_SETPIPE_SZ, (int)READ_SIZE);
  if (ready_fd != -1 && pipe2(launch_report, O_CLOEXEC) == -1) detached_fail(ST_FAILURE, "pipe");
  sv.now = {-1, {sv.now.pipe[0], sv.now.pipe[1]}, true, false, false, 0};
  // The first launch, waited for anyway, is a vfork: no page tables are
  // copied and the child runs at once, where a fork's child took up to a
  // millisecond to get there. On its way to the exec the child makes only
  // system calls and writes no memory of ours but the two flags put back
  // below. -u looks the user up through NSS, which allocates and may load
  // libraries: a fork then, as for every restart.
  bool quick = ready_fd != -1 && config.user == nullptr;
  sv.now.child = quick ? vfork() : fork();
  if (sv.now.child == -1) return fork_failed();
  if (sv.now.child == 0) {
    in_forked_child = true;
    launch_child();
  }
  in_forked_child = stderr_in_pipe = false;
  close_fd(&sv.now.pipe[1]);
  if (config.foreground) {
    setpgid(sv.now.child, sv.now.child);  // fails once it has exec'd, when it did so itself
    sv.service_group = sv.now.child;
  }
  sv.launch_failed = false;
  if (ready_fd != -1) settle_first_launch();
  proctitle_set(config.title, sv.now.child);
}

// As a pid namespace's first process we are its init: what is left when
// the service ends gets SIGTERM, and we relay and reap until it is gone.
static bool is_init() {
  return getpid() == 1;
}

static void end_the_others() {
  if (!is_init() || sv.others_told) return;
  sv.others_told = true;
  kill(-1, SIGTERM);  // as init, every other process of the namespace
}

// After a stop, once the command is gone: what the pipe holds now is all
// the command wrote, and then the cycle is over, whatever else keeps the
// pipe open. As init the others are told to end and relayed until gone.
static void drain_pipe() {
  if (!sv.now.output_open || sv.now.draining) return;
  if (is_init()) return end_the_others();
  int held = 0;
  if (ioctl(sv.now.pipe[0], FIONREAD, &held) == -1) held = 0;
  sv.now.draining = true;
  sv.now.drain_left = (size_t)held;
  if (held == 0) sv.now.output_open = false;
}

static bool command_runs() {
  return sv.now.child > 0 && !sv.now.reaped;
}

static void forward(const struct signalfd_siginfo *info) {
  if (command_runs()) kill(sv.now.child, (int)info->ssi_signo);
}

// Every SIGTERM (or, in the foreground, SIGINT) is forwarded while the
// command runs.
static void begin_stop(const struct signalfd_siginfo *info) {
  if (!sv.stopping) notify("STOPPING=1");
  sv.stopping = true;
  if (command_runs())
    forward(info);
  else
    drain_pipe();
}

static void command_ended(int status) {
  sv.now.reaped = true;
  if (sv.has_terminal) tcsetpgrp(0, getpgrp());
  // A Ctrl-C went to the command's group alone: it ends supervision too.
  if (sv.has_terminal && WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) sv.stopping = true;
  if (!sv.launch_failed)
    sv.exit_status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  if (sv.stopping || config.restart_delay_secs == 0) end_the_others();
  if (sv.stopping) drain_pipe();
}

// Reaps every child that has ended (as init, strangers too); a SIGCHLD
// that reaps nothing says nothing.
static void reap_children(const struct signalfd_siginfo *) {
  for (;;) {
    int status;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    sv.others_left = pid == 0 || (pid > 0 && pid != sv.now.child);
    if (pid <= 0) return;
    if (pid == sv.now.child) command_ended(status);
  }
}

static void hangup(const struct signalfd_siginfo *info) {
  if (config.reopen_on_hup)
    sv.reopen_wanted = true;
  else
    forward(info);
}

// What each of the supervisor's signals does, read at the wait point.
// Those past SIGCHLD are held only in the foreground, SIGHUP also with -H.
struct signal_rule {
  int sig;
  void (*act)(const struct signalfd_siginfo *);
};
static const signal_rule signal_rules[] = {
    {SIGTERM, begin_stop}, {SIGCHLD, reap_children}, {SIGHUP, hangup},   {SIGINT, begin_stop},
    {SIGQUIT, forward},    {SIGUSR1, forward},       {SIGUSR2, forward}, {SIGWINCH, forward},
};

static void act_on_signals() {
  struct signalfd_siginfo infos[8];
  for (;;) {
    ssize_t n = read(sv.signal_fd, infos, sizeof infos);
    if (n <= 0) return;
    for (size_t i = 0; i < (size_t)n / sizeof infos[0]; i++)
      for (const signal_rule &rule : signal_rules)
        if ((int)infos[i].ssi_signo == rule.sig) rule.act(&infos[i]);
  }
}

// How long the pipe stays quiet before a flood's pages are given back.
constexpr int QUIET_MS = 250;

// The one wait point: the signalfd always, beside the sink that is owed
// output or else the pipe while it is open, and the restart deadline.
static void wait_for_events(short *sink_events, short *pipe_events) {
  struct pollfd polls[2] = {{sv.signal_fd, POLLIN, 0}, {-1, 0, 0}};
  int sink = relay_sink_fd(&sv.lp);
  if (sink != -1)
    polls[1] = {sink, POLLOUT, 0};
  else if (sv.now.output_open)
    polls[1] = {sv.now.pipe[0], POLLIN, 0};
  int timeout = -1;
  if (sv.restart_at != -1) {
    long left = sv.restart_at - monotonic_ms();
    timeout = left < 0 ? 0 : (int)left;
  }
  // A flood's buffer pages go back after a quiet moment; an idle
  // supervisor holds none, so it still sleeps without a timeout.
  bool holds_memory = relay_holds_memory();
  if (holds_memory && (timeout == -1 || timeout > QUIET_MS)) timeout = QUIET_MS;
  // Our signals are blocked: only a stop and continue can interrupt.
  int n = poll(polls, 2, timeout);
  if (n == -1 && errno != EINTR) {
    warn("poll");
    cleanup_and_exit();
  }
  if (n == 0 && holds_memory) relay_give_back_memory();
  *sink_events = sink != -1 ? polls[1].revents : 0;
  *pipe_events = sink == -1 ? polls[1].revents : 0;
  if (n > 0 && polls[0].revents != 0) act_on_signals();
}

// "STATUS=exit status 3, restart in 1 s" for a service manager.
static void tell_restart() {
  if (notify_len == 0) return;
  char status[80] = "STATUS=exit status ";
  size_t len = strlen(status);
  len += format_decimal(status + len, sv.exit_status);
  memcpy(status + len, ", restart in ", 14);
  len += 13;
  len += format_decimal(status + len, config.restart_delay_secs);
  memcpy(status + len, " s", 3);
  notify(status);
}

// Between cycles: the end of supervision, or the next launch once due.
// Returns true once it has decided the end or tried the next launch,
// which may have failed: the loop looks again before it waits.
static bool end_cycle() {
  if (sv.stopping || config.restart_delay_secs == 0) {
    sv.ending = true;
    return true;
  }
  if (sv.restart_at == -1) {
    sv.restart_at = monotonic_ms() + config.restart_delay_secs * 1000L;
    tell_restart();
  }
  if (monotonic_ms() < sv.restart_at) return false;
  sv.restart_at = -1;
  close_fd(&sv.now.pipe[0]);
  spawn_child();
  return true;
}

static void relay_pipe() {
  size_t *budget = sv.now.draining ? &sv.now.drain_left : nullptr;
  if (listen_child_at_most(sv.now.pipe[0], &sv.lp, budget) == LISTEN_ENDED)
    sv.now.output_open = false;
  if (sv.now.draining && sv.now.drain_left == 0) sv.now.output_open = false;
}

static bool relay_idle() {
  return relay_sink_fd(&sv.lp) == -1;
}

// Every pass goes through the wait point, so a flood never starves a
// pending signal: it is acted on before the next read.
[[noreturn, gnu::noinline]] static void run_supervisor() {
  prepare_supervision();
  spawn_child();
  oom_protect();
  for (;;) {
    if (relay_idle()) {
      if (sv.reopen_wanted) reopen_output_file();
      // The output has ended: a partial line goes out before anything else.
      if (!sv.now.output_open) flush_held_output(&sv.lp);
    }
    bool settled = relay_idle() && bytes_read == 0;
    if (sv.ending && settled && !sv.others_left) cleanup_and_exit();
    if (!sv.ending && settled && !sv.now.output_open && sv.now.reaped && end_cycle()) continue;
    short sink_events, pipe_events;
    wait_for_events(&sink_events, &pipe_events);
    if (sink_events != 0)
      relay_resume(&sv.lp);
    else if (pipe_events != 0 && sv.now.output_open && relay_idle())
      relay_pipe();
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
  if (config.foreground)
    stay_in_foreground();
  else
    detach();
  write_supervisor_pidfile();
  if (!wants_supervision()) launch_child();  // does not return
  run_supervisor();                          // does not return
}
