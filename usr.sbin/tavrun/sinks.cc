// The sinks the relay writes: the output file (and its reopen on SIGHUP),
// syslog and the supervisor's standard output. Owns them and the relay
// that feeds them.
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "process.h"
#include "trustedlink.h"

static struct {
  logpar lp = {0, 0, 0, -1, false, {1, NOWAIT_PLAIN}, nullptr};
  logsock log = {};
  relay output = {};
  const char *path = nullptr;  // the output file's, as given
  // Where a relative output file was first opened, for reopening it
  // after -c; AT_FDCWD otherwise.
  int dir_fd = AT_FDCWD;
  bool reopen_wanted = false;
  bool stdout_is_stderr = false;  // the stdout sink is the very file stderr is
} out;

// A final symbolic link is followed only where no other user could have
// planted it (/dev/stdout): the supervisor keeps root's credentials while
// the command's user may own the log's directory.
static const int output_flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;

[[gnu::cold]] static bool same_file(int a, int b) {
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
  out.lp.output_waits = may_stall(fd);
  if (out.lp.output_waits) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

[[gnu::cold]] void open_output_file(const run_config *cfg) {
  if (cfg->output_file == nullptr) return;
  out.path = cfg->output_file;
  out.lp.output_fd = open_trusted(AT_FDCWD, out.path, output_flags, 0600);
  if (out.lp.output_fd == -1) err(ST_OUTPUT, "open");
  if (cfg->reopen_on_hup && out.path[0] != '/') {
    out.dir_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (out.dir_fd == -1) err(ST_OUTPUT, "open");
  }
}

// Once detached: syslog messages carry the supervisor's pid.
[[gnu::cold]] void prepare_sinks(const run_config *cfg) {
  out.output.buf = relay_storage();
  out.lp.use_syslog = cfg->use_syslog;
  out.lp.syslog_priority = cfg->syslog_priority;
  out.lp.keep_stdio = cfg->keep_stdio;
  out.lp.stamp = cfg->stamp;
  if (cfg->use_syslog) {
    logsock_open(&out.log, "/dev/log", cfg->syslog_tag, cfg->syslog_facility);
    out.lp.log = &out.log;
  }
  if (out.lp.output_fd != -1) set_output_file_waits(out.lp.output_fd);
  if (cfg->keep_stdio && !cfg->use_syslog && out.lp.output_fd == -1) {
    out.lp.stdout_sink = nowait_open(1);
    out.stdout_is_stderr = same_file(1, 2);
  }
}

[[gnu::cold]] bool sinks_meet_stderr() {
  return out.stdout_is_stderr;
}

void ask_reopen() {
  out.reopen_wanted = true;
}

// What was relayed before is in the old file, what comes next goes to the
// new one. A failure keeps the old file; a FIFO with no reader fails at
// once instead of blocking.
static void reopen_output_file() {
  out.reopen_wanted = false;
  if (out.lp.output_fd == -1) return;
  int fd = open_trusted(out.dir_fd, out.path, output_flags | O_NONBLOCK, 0600);
  if (fd == -1) {
    warn("open %s", out.path);
    return;
  }
  close(out.lp.output_fd);
  out.lp.output_fd = fd;
  set_output_file_waits(fd);
  relay_new_output_file(&out.output);
}

void sinks_between_chunks(bool output_ended) {
  if (relay_sink_fd(&out.output, &out.lp) != -1) return;
  if (out.reopen_wanted) reopen_output_file();
  // The output has ended: a partial line goes out before anything else.
  if (output_ended) flush_held_output(&out.output, &out.lp);
}

int sinks_owed_fd() {
  return relay_sink_fd(&out.output, &out.lp);
}

void sinks_resume() {
  relay_resume(&out.output, &out.lp);
}

bool sinks_hold_bytes() {
  return relay_holds_output(&out.output);
}

void sinks_record(const char *line, size_t len) {
  char stamp[STAMP_LEN] = {};
  if (out.lp.stamp) relay_stamp_now(stamp);
  if (!relay_record(&out.output, &out.lp, stamp, line, len)) warnx("record dropped");
}

// A read that found the pipe full: the command keeps it busy, and a pipe
// as large as one read stops it four times less often. Idle and quiet
// services keep the default, and so a quarter of that of the user's pipe
// quota. Result ignored: past the quota the default stays, which costs
// only speed; it is not tried again.
static void grow_a_busy_pipe(int fd, size_t *pipe_room) {
  if (out.output.last_read < *pipe_room || *pipe_room >= READ_SIZE) return;
  fcntl(fd, F_SETPIPE_SZ, (int)READ_SIZE);
  *pipe_room = READ_SIZE;
}

int sinks_relay(int fd, size_t *budget, size_t *pipe_room) {
  int more = listen_child(&out.output, fd, &out.lp, budget);
  grow_a_busy_pipe(fd, pipe_room);
  return more;
}

bool sinks_hold_memory() {
  return relay_holds_memory(&out.output);
}

void sinks_give_back_memory() {
  relay_give_back_memory(&out.output);
}

void flush_output() {
  flush_held_output(&out.output, &out.lp);
}
