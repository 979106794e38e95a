// Start-up: everything that can fail for a reason the user must see is
// opened while still attached (the output file, then the pid files);
// then the detach, or the foreground, the supervisor's pid file, and what
// the supervisor prepares before its first fork. Owns the pid files.
#include <assert.h>
#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include "pidfile.h"
#include "process.h"

static struct {
  pidfh child = no_pidfh;
  pidfh supervisor = no_pidfh;
  const char *child_path = nullptr;
  const char *supervisor_path = nullptr;
} pid_files;

// Code that only start-up, the invoker or a forked child runs is marked
// gnu::cold: the linker groups it apart from what the waiting supervisor
// runs, so fewer pages of the program stay resident in the supervisor.

// Nothing the invoker passed is closed or moved.
[[gnu::cold]] void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd == -1) err(ST_FAILURE, "/dev/null");
    assert(null_fd == fd);
  }
}

[[gnu::cold]] static void open_child_pidfile(const char *path) {
  if (path == nullptr) return;
  pid_t holder_pid;
  if (pidfile_open(&pid_files.child, path, 0600, &holder_pid) == 0) return;
  if (errno == EEXIST) errx(ST_RUNNING, "process already running, pid: %d", (int)holder_pid);
  err(ST_PIDFILE, "pidfile ``%s''", path);
}

[[gnu::cold]] static void open_supervisor_pidfile(const char *path) {
  if (path == nullptr) return;
  // Its lock would conflict with our own: refuse at once, not after a wait.
  if (pidfile_is(&pid_files.child, path)) {
    pidfile_remove(&pid_files.child);
    errx(ST_PIDFILE, "ppidfile ``%s'': same file as pidfile ``%s''", path, pid_files.child_path);
  }
  pid_t holder_pid;
  if (pidfile_open(&pid_files.supervisor, path, 0600, &holder_pid) == 0) return;
  int saved = errno;
  pidfile_remove(&pid_files.child);
  errno = saved;
  if (errno == EEXIST) errx(ST_RUNNING, "process already running, pid: %d", (int)holder_pid);
  err(ST_PIDFILE, "ppidfile ``%s''", path);
}

// The syslog socket is not among them: a log daemon that is not there
// yet is tried again at each message.
[[gnu::cold]] void acquire_resources(const run_config *cfg) {
  open_output_file(cfg);
  pid_files.child_path = cfg->child_pidfile;
  pid_files.supervisor_path = cfg->supervisor_pidfile;
  open_child_pidfile(cfg->child_pidfile);
  open_supervisor_pidfile(cfg->supervisor_pidfile);
}

// A failure of the detach or after it; the invoker, once there is one
// waiting, reports it with the given status.
[[gnu::cold]] static int start_failed(int status, const char *what) {
  report_failure(status, errno, "%s", what);
  return status;
}

// Signals the terminal sends to the invoker's whole job. Until it has a
// session of its own the detached process is still in that job: they are
// held across the fork and those that came meanwhile are dropped, so a
// Ctrl-C right after the start stops the invoker, not the service.
[[gnu::cold]] static int leave_the_job(const sigset_t *job_signals, const sigset_t *mask) {
  if (setsid() == -1) return start_failed(ST_FAILURE, "daemon");
  struct timespec zero = {0, 0};
  sigset_t dropped = *job_signals;
  for (int sig = 1; sig < NSIG; sig++)
    if (sigismember(mask, sig)) sigdelset(&dropped, sig);
  while (sigtimedwait(&dropped, nullptr, &zero) > 0) {
  }
  sigprocmask(SIG_SETMASK, mask, nullptr);
  return ST_OK;
}

// -c and -f, once the process that stays is the one that runs.
[[gnu::cold]] static int settle_in(const run_config *cfg) {
  if (!cfg->keep_cwd && chdir("/") == -1) return start_failed(ST_FAILURE, "daemon");
  if (cfg->keep_stdio) return ST_OK;
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd == -1) return start_failed(ST_FAILURE, "daemon");
  for (int fd = 0; fd <= 2; fd++)
    if (dup2(null_fd, fd) == -1) return start_failed(ST_FAILURE, "daemon");
  if (null_fd > 2) close(null_fd);
  return ST_OK;
}

// Our own detach: unlike daemon(), the invoker learns how the start went.
[[gnu::cold]] int detach(const run_config *cfg) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) == -1) return start_failed(ST_FAILURE, "daemon");
  sigset_t job_signals, mask;
  sigemptyset(&job_signals);
  static const int from_the_terminal[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP};
  for (int sig : from_the_terminal) sigaddset(&job_signals, sig);
  sigprocmask(SIG_BLOCK, &job_signals, &mask);
  pid_t pid = fork();
  if (pid == -1) return start_failed(ST_FAILURE, "daemon");
  if (pid > 0) {
    close(ready[1]);
    give_signals_back();  // killable again while it waits
    await_first_launch(ready[0]);
  }
  close(ready[0]);
  report_to(ready[1], false);
  int status = leave_the_job(&job_signals, &mask);
  return status == ST_OK ? settle_in(cfg) : status;
}

// The first launch is told on our own standard error, kept from before -f.
[[gnu::cold]] int stay_in_foreground(const run_config *cfg) {
  int waiter = fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (waiter == -1) return start_failed(ST_FAILURE, "dup");
  report_to(waiter, true);
  return settle_in(cfg);
}

[[gnu::cold]] int write_supervisor_pidfile() {
  if (pidfile_write(&pid_files.supervisor) == 0) return ST_OK;
  report_failure(ST_PIDFILE, errno, "ppidfile ``%s''", pid_files.supervisor_path);
  return ST_PIDFILE;
}

int write_child_pidfile() {
  return pidfile_write(&pid_files.child);
}

[[gnu::cold]] const char *child_pidfile_path() {
  return pid_files.child_path;
}

// Our own diagnostics never wait either (under -F standard error is often
// the journal's stream socket).
[[gnu::cold]] static void keep_warnings_from_waiting() {
  FILE *stream = nowait_stream(nowait_open(2), "warnings dropped");
  if (stream != nullptr) stderr = stream;
}

// Before the first fork. What every run leaves behind comes back to us as
// our child, which pins its group for the stop (as pid 1 it comes back
// anyway).
[[gnu::cold]] int prepare_supervisor(const run_config *cfg, bool *has_terminal) {
  if (!take_sigchld()) return -1;
  *has_terminal = cfg->foreground && isatty(0) && tcgetpgrp(0) == getpgrp();
  int signal_fd = open_signal_door(cfg, *has_terminal);
  if (signal_fd == -1) return -1;
  take_notify_socket();
  keep_warnings_from_waiting();
  if (!is_init() && prctl(PR_SET_CHILD_SUBREAPER, 1) == -1) warn("prctl");
  prepare_sinks(cfg);
  report_relay_meets_stderr(sinks_meet_stderr());
  return signal_fd;
}

void remove_pid_files() {
  // Results ignored: the files may already be gone, and we are leaving anyway.
  pidfile_remove(&pid_files.child);
  pidfile_remove(&pid_files.supervisor);
}
