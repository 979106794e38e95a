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
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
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
// The relay writes to standard output, and that is the very file standard
// error is: a failed start's report there needs no relayed copy.
static bool reports_meet_the_relay;

// A failure record: one byte, the invoker's exit status, then the message.
constexpr size_t REPORT_MAX = 1024;
constexpr char EXEC_MARKER = '\x7f';

static const char login_defs_file[] = "/etc/login.defs";

// Where the supervisor is. What a stop, the command's end, the output's
// end and the restart deadline do in each phase is read off the switches
// of on_stop, on_command_end, on_output_end and advance_when_settled.
enum class phase {
  running,         // a run is on: the command lives or its output is open
  stopping,        // the stop went to the command, which has not ended yet
  draining,        // stopped, the command gone: what its pipe held then is relayed
  restart_wait,    // between runs, until restart_at
  reaping_others,  // as pid 1, the service over: relay and reap until none is left
  ending,          // leave once the sinks have had everything
};

// The current run: one child and the pipe its output comes through.
struct cycle {
  pid_t child = -1;          // -1: none, or reaped
  int pipe[2] = {-1, -1};    // -1 when closed
  bool output_open = false;  // the pipe has not ended
  size_t drain_left = 0;     // draining: bytes of the pipe still to relay
  size_t pipe_room = 0;      // the pipe's capacity
};

// Everything the supervisor holds while its loop runs.
struct supervision {
  phase at = phase::running;
  int signal_fd = -1;
  logpar lp = {0, 0, 0, -1, false, {1, NOWAIT_PLAIN}, nullptr};  // the sinks
  relay output = {};                                             // what the relay holds and owes
  logsock log = {};                                              // our own socket to the system log
  bool reopen_wanted = false;    // SIGHUP with -H, done between two chunks
  long restart_at = -1;          // restart_wait: monotonic ms of the next launch
  pid_t service_group = -1;      // the group the service's processes are in, or -1
  int exit_status = ST_FAILURE;  // -F: what the command's last run ended with
  bool has_terminal = false;     // -F in a terminal's foreground: the command gets it
  bool launch_failed = false;    // -F: the first launch failed, its status stands
  cycle now;
};

static supervision sv;

// As a pid namespace's first process we are its init: what is left when
// the service ends is ours to end, and we relay and reap until it is gone.
static bool is_init() {
  return getpid() == 1;
}

// systemd's readiness socket, taken out of the environment so that the
// command never reports for us; sun_path[0] == 0 when there is none.
static struct sockaddr_un notify_addr;
static socklen_t notify_len;

// Code that only start-up, the invoker or a forked child runs is marked
// gnu::cold: the linker groups it apart from what the waiting supervisor
// runs, so fewer pages of the program stay resident in the supervisor.

// One datagram to the service manager, never waited for: a full queue
// drops it with a warning. A failure changes nothing else.
static void notify(const char *state) {
  if (notify_len == 0) return;
  static int fd = -1;
  if (fd == -1) fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd == -1 || sendto(fd, state, strlen(state), MSG_DONTWAIT | MSG_NOSIGNAL,
                         (struct sockaddr *)&notify_addr, notify_len) == -1)
    warn("notify");
}

[[gnu::cold]] static void take_notify_socket() {
  const char *path = getenv("NOTIFY_SOCKET");
  if (path == nullptr) return;
  size_t len = strlen(path);
  // An abstract name needs no terminating NUL, so it may fill sun_path.
  size_t room = sizeof notify_addr.sun_path - (path[0] == '@' ? 0 : 1);
  if ((path[0] == '/' || path[0] == '@') && len > 1 && len <= room) {
    notify_addr.sun_family = AF_UNIX;
    memcpy(notify_addr.sun_path, path, len);
    if (path[0] == '@') notify_addr.sun_path[0] = '\0';  // an abstract name
    notify_len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + len);
  } else {
    warnx("notify: unusable NOTIFY_SOCKET");
  }
  unsetenv("NOTIFY_SOCKET");
}

// Our own diagnostics never wait either. Where standard error may stall
// (under -F often the journal's stream socket), stderr becomes a
// line-buffered stream whose lines are written without blocking: one that
// cannot go at once is dropped and counted, and the count goes out with
// the next line that does.
static nowait_fd warning_sink;
static unsigned long warnings_dropped;
static char warning_line[1024];

static ssize_t write_warning(void *, const char *data, size_t len) {
  char line[sizeof warning_line + 64];
  int count = 0;
  if (warnings_dropped > 0)
    count = snprintf(line, 64, "%s: %lu warnings dropped\n", program_invocation_short_name,
                     warnings_dropped);
  size_t at = count > 0 && count < 64 && len <= sizeof warning_line ? (size_t)count : 0;
  const char *out = data;
  if (at > 0) {
    memcpy(line + at, data, len);
    out = line;
  }
  if (nowait_write(warning_sink, out, at + len) == (ssize_t)(at + len))
    warnings_dropped = 0;
  else
    warnings_dropped++;
  return (ssize_t)len;
}

[[gnu::cold]] static void keep_warnings_from_waiting() {
  warning_sink = nowait_open(2);
  if (warning_sink.how == NOWAIT_PLAIN) return;
  cookie_io_functions_t io = {nullptr, write_warning, nullptr, nullptr};
  FILE *stream = fopencookie(nullptr, "w", io);
  if (stream == nullptr || setvbuf(stream, warning_line, _IOLBF, sizeof warning_line) != 0) return;
  stderr = stream;
}

[[noreturn]] static void cleanup_and_exit() {
  // Bytes already read from the child are never dropped.
  flush_held_output(&sv.output, &sv.lp);
  close(sv.lp.output_fd);
  close(sv.now.pipe[0]);
  close(sv.now.pipe[1]);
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
  if (waiter != -1 && !stderr_in_pipe) return;
  // A child never flushes our stdio; the supervisor's stderr never waits.
  // A restart's failure is always relayed: no one else reports it.
  if (!in_forked_child)
    fwrite(record + 1, 1, len - 1, stderr);
  else if (waiter == -1 || !reports_meet_the_relay)
    write_all(2, record + 1, len - 1);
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

static bool same_file(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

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
    warn("open %s", config.output_file);
    return;
  }
  close(sv.lp.output_fd);
  sv.lp.output_fd = fd;
  set_output_file_waits(fd);
  relay_new_output_file(&sv.output);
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

// Everything that can fail for a reason the user must see, while still
// attached. The syslog socket is not among them: a log daemon that is not
// there yet is tried again at each message.
[[gnu::cold]] static void acquire_resources() {
  open_output_file();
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

// As a pid namespace's first process the command must never be pid 1,
// which reaps nothing and drops the signals it does not catch.
static bool wants_supervision() {
  return config.use_syslog || config.child_pidfile != nullptr ||
         config.supervisor_pidfile != nullptr || config.restart_delay_secs != 0 ||
         sv.lp.output_fd != -1 || (config.foreground && is_init());
}

// As pid 1 with no output file and no syslog, nothing asked for a relay:
// the command keeps our standard streams, as with -m 0, and its output
// passes unchanged, a terminal staying a terminal.
static int32_t output_mask() {
  bool relay_asked = config.use_syslog || config.output_file != nullptr;
  return config.foreground && is_init() && !relay_asked ? 0 : config.output_mask;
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
  int32_t mask = output_mask();
  if ((mask & MASK_STDERR) && dup2(write_end, 2) == -1) launch_fail(ST_FAILURE, errno, "dup2");
  if ((mask & MASK_STDOUT) && dup2(write_end, 1) == -1) launch_fail(ST_FAILURE, errno, "dup2");
  if (write_end != 1 && write_end != 2) close(write_end);
  stderr_in_pipe = mask & MASK_STDERR;
}

// -F: the command's group is the service, apart from the job of the shell
// that started us: the group earlier runs left processes in, else a new
// one. While we have the terminal it becomes the foreground group, so
// Ctrl-C reaches the command alone and it may read the terminal.
// SIGTTOU is still blocked here, so a background group may take it.
[[gnu::cold]] static void take_service_group() {
  bool foreground = sv.has_terminal && tcgetpgrp(0) == getpgrp();
  if (setpgid(0, sv.service_group > 0 ? sv.service_group : 0) == -1) setpgid(0, 0);
  if (foreground) tcsetpgrp(0, getpgrp());
}

// Runs in the detached process, or in a forked child (in_forked_child).
[[noreturn, gnu::cold]] static void launch_child() {
  // Before the user switch: afterwards our own /proc files may not be writable.
  if (in_forked_child) oom_unprotect();
  if (in_forked_child && config.foreground) take_service_group();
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

// -H does something only with an output file to reopen.
static bool reopens_on_hup() {
  return config.reopen_on_hup && config.output_file != nullptr;
}

[[gnu::cold]] static void init_signal_sets() {
  sigemptyset(&held_set);
  sigaddset(&held_set, SIGTERM);
  sigaddset(&held_set, SIGCHLD);
  sigaddset(&held_set, SIGPIPE);
  sigaddset(&held_set, SIGXFSZ);
  if (reopens_on_hup()) sigaddset(&held_set, SIGHUP);
  if (!config.foreground) return;
  // In the foreground everything a terminal, a service manager or a
  // container runtime may send is ours to act on or to forward, real-time
  // signals included (as pid 1 the kernel drops what we do not catch):
  // all but KILL and STOP and the faults a program raises on itself.
  static const int never[] = {SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};
  for (int sig = 1; sig <= SIGRTMAX; sig++)
    if (sig < 32 || sig >= SIGRTMIN) sigaddset(&held_set, sig);
  for (int sig : never) sigdelset(&held_set, sig);
}

// Blocked from before the detach's fork, so the detached process never runs
// a moment without them; saved_mask is what the invoker gave.
[[gnu::cold]] static void block_signals_saving_mask() {
  if (sigprocmask(SIG_BLOCK, &held_set, &saved_mask) == -1) {
    warn("sigprocmask");
    cleanup_and_exit();
  }
}

// The one door for our signals. Detached, our writes' SIGPIPE and SIGXFSZ
// only fail the write; in the foreground those sent from outside are read
// too, and forwarded. In a terminal job control is ours: SIGTSTP and
// SIGTTIN stop us as a shell's job, and SIGTTOU, blocked and never read,
// lets us take the terminal back.
[[gnu::cold]] static void open_signal_door() {
  sigset_t ours = held_set;
  if (!config.foreground) {
    sigdelset(&ours, SIGPIPE);
    sigdelset(&ours, SIGXFSZ);
  }
  if (sv.has_terminal) {
    static const int stops_us[] = {SIGTSTP, SIGTTIN};
    sigset_t unblock;
    sigemptyset(&unblock);
    for (int sig : stops_us)
      if (!sigismember(&saved_mask, sig)) sigaddset(&unblock, sig);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    sigdelset(&ours, SIGTSTP);
    sigdelset(&ours, SIGTTIN);
    sigdelset(&ours, SIGTTOU);
  }
  sv.signal_fd = signalfd(-1, &ours, SFD_CLOEXEC | SFD_NONBLOCK);
  if (sv.signal_fd == -1) {
    warn("signalfd");
    cleanup_and_exit();
  }
}

[[gnu::cold]] static void prepare_sinks() {
  sv.lp.use_syslog = config.use_syslog;
  sv.lp.syslog_priority = config.syslog_priority;
  sv.lp.keep_stdio = config.keep_stdio;
  if (config.use_syslog) {  // once detached: messages carry the supervisor's pid
    logsock_open(&sv.log, "/dev/log", config.syslog_tag, config.syslog_facility);
    sv.lp.log = &sv.log;
  }
  if (sv.lp.output_fd != -1) set_output_file_waits(sv.lp.output_fd);
  if (config.keep_stdio && !config.use_syslog && sv.lp.output_fd == -1) {
    sv.lp.stdout_sink = nowait_open(1);
    reports_meet_the_relay = same_file(1, 2);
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
  sv.has_terminal = config.foreground && isatty(0) && tcgetpgrp(0) == getpgrp();
  open_signal_door();
  take_notify_socket();
  keep_warnings_from_waiting();
  // Detached, the service is our own session's group. -F: what every run
  // leaves behind comes back to us as our child, which pins its group for
  // the stop (as pid 1 it comes back anyway).
  sv.service_group = config.foreground ? -1 : getpgrp();
  if (config.foreground && !is_init() && prctl(PR_SET_CHILD_SUBREAPER, 1) == -1) warn("prctl");
  prepare_sinks();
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

static long monotonic_ms() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Only the service is ever signalled. A pid or a process group is
// signalled only while it is pinned as the service's: the command while it
// is our unreaped child (a zombie holds its pid and its group), a group
// while one of our unreaped children is in it, and the detached
// supervisor's own group. A number kept past the reap that freed it may be
// a stranger's by now, and the invoker's group is never the service's. As
// pid 1 the whole namespace is the service.
static bool group_pinned(pid_t group) {
  if (group == getpid()) return true;  // detached: we lead it
  siginfo_t info;
  return group > 1 && waitid(P_PGID, (id_t)group, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// A stopped process would keep the signal pending for good.
static void signal_and_continue(pid_t target, int sig) {
  kill(target, sig);
  kill(target, SIGCONT);
}

// What the service left behind gets the stop.
static void end_leftovers() {
  if (is_init())
    signal_and_continue(-1, SIGTERM);  // as init, every other process of the namespace
  else if (group_pinned(sv.service_group))
    signal_and_continue(-sv.service_group, SIGTERM);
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

// A run ended with no stop: the next after the delay, or the end (as
// pid 1, once the others have gone too).
static void run_over() {
  if (config.restart_delay_secs != 0) {
    sv.at = phase::restart_wait;
    sv.restart_at = monotonic_ms() + config.restart_delay_secs * 1000L;
    tell_restart();
  } else if (is_init()) {
    end_leftovers();
    sv.at = phase::reaping_others;
  } else {
    sv.at = phase::ending;
  }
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
    sv.at = phase::stopping;
  else if (config.restart_delay_secs != 0)
    record[0] = ST_OK;
  tell(ready_fd, record, len);
  // Without a retry the invoker waits for the cleanup, so nothing is left.
  if (record[0] == ST_OK) release_invoker();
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
  run_over();
}

// -F: both sides move the child, so neither order loses; then its group is
// what the kernel says, read while the child is ours and unreaped.
static void settle_service_group() {
  pid_t child = sv.now.child;
  setpgid(child, sv.service_group > 0 ? sv.service_group : child);  // fails once it has exec'd
  pid_t group = getpgid(child);
  sv.service_group = group != getpgrp() ? group : -1;
}

static void spawn_child() {
  if (pipe(sv.now.pipe) == -1) detached_fail(ST_FAILURE, "pipe");
  if (ready_fd != -1 && pipe2(launch_report, O_CLOEXEC) == -1) detached_fail(ST_FAILURE, "pipe");
  int room = fcntl(sv.now.pipe[0], F_GETPIPE_SZ);
  sv.now = {-1, {sv.now.pipe[0], sv.now.pipe[1]}, true, 0, room > 0 ? (size_t)room : READ_SIZE};
  sv.at = phase::running;
  // A run joins the group that earlier runs left processes in, so one
  // group holds all that the service leaves; an empty one is forgotten.
  if (config.foreground && !group_pinned(sv.service_group)) sv.service_group = -1;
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
  if (config.foreground) settle_service_group();
  sv.launch_failed = false;
  if (ready_fd != -1) settle_first_launch();
  proctitle_set(config.title, sv.now.child);
}

static bool command_runs() {
  return sv.now.child > 0;
}

static void forward(const struct signalfd_siginfo *info) {
  if (command_runs()) kill(sv.now.child, (int)info->ssi_signo);
}

// After a stop, once the command is gone: what the pipe holds now is all
// the command wrote, and then the run is over, whatever else keeps the
// pipe open. As pid 1 the pipe is relayed to its end, until none is left.
static void begin_drain() {
  if (is_init()) {
    sv.at = phase::reaping_others;
    return;
  }
  int held = 0;
  if (sv.now.output_open && ioctl(sv.now.pipe[0], FIONREAD, &held) == -1) held = 0;
  sv.now.drain_left = (size_t)held;
  if (held == 0) sv.now.output_open = false;
  sv.at = sv.now.output_open ? phase::draining : phase::ending;
}

// A stop with no command to end says so in the foreground's status.
static void stopped_idle(const struct signalfd_siginfo *info) {
  notify("STOPPING=1");
  sv.exit_status = 128 + (int)info->ssi_signo;
  end_leftovers();
}

// A stop (SIGTERM, or SIGINT in the foreground). Every one is forwarded
// while the command runs; as pid 1 one more, once the command has ended,
// kills what is still left.
static void on_stop(const struct signalfd_siginfo *info) {
  switch (sv.at) {
    case phase::running:
      if (command_runs()) {
        notify("STOPPING=1");
        signal_and_continue(sv.now.child, (int)info->ssi_signo);
        sv.at = phase::stopping;
      } else {  // the command is gone, but not everything that holds its output
        stopped_idle(info);
        begin_drain();
      }
      break;
    case phase::stopping: signal_and_continue(sv.now.child, (int)info->ssi_signo); break;
    case phase::restart_wait:
      stopped_idle(info);
      sv.at = is_init() ? phase::reaping_others : phase::ending;
      break;
    case phase::reaping_others: kill(-1, SIGKILL); break;
    case phase::draining:
    case phase::ending: break;  // already on the way out
  }
}

static void reap_command() {
  siginfo_t info;
  waitid(P_PID, (id_t)sv.now.child, &info, WEXITED | WNOHANG);
  sv.now.child = -1;
}

// The command has ended and is still a zombie, so its group is still the
// service's.
static void on_command_end(const siginfo_t *info) {
  pid_t group = getpgid(sv.now.child);
  if (sv.has_terminal && tcgetpgrp(0) == group) tcsetpgrp(0, getpgrp());
  if (!sv.launch_failed)
    sv.exit_status = info->si_code == CLD_EXITED ? info->si_status : 128 + info->si_status;
  // A Ctrl-C went to the command's group alone: the user's stop.
  bool interrupted = info->si_code == CLD_KILLED && info->si_status == SIGINT;
  if (sv.has_terminal && interrupted && sv.at == phase::running) sv.at = phase::stopping;
  switch (sv.at) {
    case phase::running:  // the run is over once its output is too
      reap_command();
      if (!sv.now.output_open) run_over();
      break;
    case phase::stopping:
      end_leftovers();  // while the zombie pins their group
      reap_command();
      begin_drain();
      break;
    case phase::draining:
    case phase::restart_wait:
    case phase::reaping_others:
    case phase::ending: assert(!"no command runs in this phase");
  }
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
static void notice_command_stopped() {
  siginfo_t info;
  info.si_pid = 0;
  if (waitid(P_PID, (id_t)sv.now.child, &info, WSTOPPED | WNOHANG) == -1 || info.si_pid == 0)
    return;
  pid_t group = getpgid(sv.now.child);  // the command, unreaped, pins it
  if (shell_can_continue_us()) {
    if (tcgetpgrp(0) == group) tcsetpgrp(0, getpgrp());
    raise(SIGTSTP);  // returns once continued
    if (tcgetpgrp(0) == getpgrp()) tcsetpgrp(0, group);
  }
  kill(group != getpgrp() ? -group : sv.now.child, SIGCONT);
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
  if (sv.has_terminal && command_runs()) notice_command_stopped();
}

static void hangup(const struct signalfd_siginfo *info) {
  if (reopens_on_hup())
    sv.reopen_wanted = true;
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
struct signal_rule {
  int sig;
  void (*act)(const struct signalfd_siginfo *);
};
static const signal_rule signal_rules[] = {
    {SIGTERM, on_stop}, {SIGCHLD, reap_children},        {SIGHUP, hangup},
    {SIGINT, on_stop},  {SIGPIPE, forward_from_outside}, {SIGXFSZ, forward_from_outside},
};

static void act_on(const struct signalfd_siginfo *info) {
  for (const signal_rule &rule : signal_rules)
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
// output or else the pipe while it is open, and the restart deadline.
static void wait_for_events(short *sink_events, short *pipe_events) {
  struct pollfd polls[2] = {{sv.signal_fd, POLLIN, 0}, {-1, 0, 0}};
  int sink = relay_sink_fd(&sv.output, &sv.lp);
  if (sink != -1)
    polls[1] = {sink, POLLOUT, 0};
  else if (sv.now.output_open)
    polls[1] = {sv.now.pipe[0], POLLIN, 0};
  int timeout = -1;
  if (sv.at == phase::restart_wait) {
    long left = sv.restart_at - monotonic_ms();
    timeout = left < 0 ? 0 : (int)left;
  }
  // A flood's buffer pages go back after a quiet moment; an idle
  // supervisor holds none, so it still sleeps without a timeout.
  bool holds_memory = relay_holds_memory(&sv.output);
  if (holds_memory && (timeout == -1 || timeout > QUIET_MS)) timeout = QUIET_MS;
  // Our signals are blocked: only a stop and continue can interrupt.
  int n = poll(polls, 2, timeout);
  if (n == -1 && errno != EINTR) {
    warn("poll");
    cleanup_and_exit();
  }
  if (n == 0 && holds_memory) relay_give_back_memory(&sv.output);
  *sink_events = sink != -1 ? polls[1].revents : 0;
  *pipe_events = sink == -1 ? polls[1].revents : 0;
  if (n > 0 && polls[0].revents != 0) act_on_signals();
}

static void on_output_end() {
  sv.now.output_open = false;
  switch (sv.at) {
    case phase::running:  // the run is over once the command is too
      if (!command_runs()) run_over();
      break;
    case phase::draining: sv.at = phase::ending; break;
    case phase::stopping:        // the command's end decides
    case phase::reaping_others:  // the last process's end decides
    case phase::restart_wait:    // no pipe is read in these
    case phase::ending: break;
  }
}

// A read that found the pipe full: the command keeps it busy, and a pipe
// as large as one read stops it four times less often. Idle and quiet
// services keep the default, and so a quarter of that of the user's pipe
// quota. Result ignored: past the quota the default stays, which costs
// only speed; it is not tried again.
static void grow_a_busy_pipe() {
  if (sv.output.last_read < sv.now.pipe_room || sv.now.pipe_room >= READ_SIZE) return;
  fcntl(sv.now.pipe[0], F_SETPIPE_SZ, (int)READ_SIZE);
  sv.now.pipe_room = READ_SIZE;
}

static void relay_pipe() {
  bool draining = sv.at == phase::draining;
  size_t *budget = draining ? &sv.now.drain_left : nullptr;
  int more = listen_child(&sv.output, sv.now.pipe[0], &sv.lp, budget);
  grow_a_busy_pipe();
  if (more == LISTEN_ENDED || (draining && sv.now.drain_left == 0)) on_output_end();
}

static bool relay_idle() {
  return relay_sink_fd(&sv.output, &sv.lp) == -1;
}

static bool no_child_left() {
  siginfo_t info;
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

// Once the sinks have had everything: the end, or the next launch when it
// is due. True when a launch was tried, which may have failed.
static bool advance_when_settled() {
  switch (sv.at) {
    case phase::ending: cleanup_and_exit();
    case phase::reaping_others:
      if (!sv.now.output_open && no_child_left()) cleanup_and_exit();
      return false;
    case phase::restart_wait:
      if (monotonic_ms() < sv.restart_at) return false;
      close_fd(&sv.now.pipe[0]);
      spawn_child();
      return true;
    case phase::running:
    case phase::stopping:
    case phase::draining: return false;
  }
  return false;
}

// Every pass goes through the wait point, so a flood never starves a
// pending signal: it is acted on before the next read.
[[noreturn, gnu::noinline]] static void run_supervisor() {
  sv.output.buf = relay_storage();
  prepare_supervision();
  spawn_child();
  oom_protect();
  for (;;) {
    if (relay_idle()) {
      if (sv.reopen_wanted) reopen_output_file();
      // The output has ended: a partial line goes out before anything else.
      if (!sv.now.output_open) flush_held_output(&sv.output, &sv.lp);
    }
    if (relay_idle() && sv.output.held == 0 && advance_when_settled()) continue;
    short sink_events, pipe_events;
    wait_for_events(&sink_events, &pipe_events);
    if (sink_events != 0)
      relay_resume(&sv.output, &sv.lp);
    else if (pipe_events != 0 && sv.now.output_open && relay_idle())
      relay_pipe();
  }
}

int main(int argc, char **argv) {
  proctitle_init(argc, argv);               // before anything keeps an argument
  open_standard_descriptors();              // before anything is opened
  config = parse_command_line(argc, argv);  // exits on bad input
  init_signal_sets();
  acquire_resources();  // output file, pid files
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
