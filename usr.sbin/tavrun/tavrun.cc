// tavrun: runs a command as a background service, in place or supervised.
// Entry point and process control: start-up, child launch, supervision, exit.
#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include "oomguard.h"
#include "pidfile.h"
#include "tavrun.h"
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

static const char login_defs_file[] = "/etc/login.defs";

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

// A process that is about to become the command must not flush stdio
// buffers inherited from the supervisor, so it ends with _exit.
[[noreturn]] static void child_fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vwarn(fmt, ap);
  va_end(ap);
  _exit(ST_FAILURE);
}

[[noreturn]] static void child_failx(const char *fmt, ...) {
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

[[noreturn]] static void launch_child() {
  pidfile_write(&child_pidfh);
  if (config.user != nullptr) assume_user(config.user);
  execvp(config.command[0], config.command);
  child_fail("%s", config.command[0]);
}

[[noreturn]] static void run_supervisor() {
  warnx("supervised mode is not implemented yet");
  cleanup_and_exit();
}

int main(int argc, char **argv) {
  config = parse_command_line(argc, argv);  // exits on bad input
  acquire_resources();                      // output file, syslog, pid files
  detach();
  pidfile_write(&supervisor_pidfh);
  child_pid = -1;
  if (!wants_supervision()) launch_child();  // does not return
  run_supervisor();                          // does not return
}
