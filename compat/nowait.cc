// Non-blocking writes through /proc/self/fd, send(2) or RWF_NOWAIT.
#include "nowait.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

// Only a pipe, a FIFO or a terminal comes back from a reopen as the file
// it was: a pty's master side (which alone knows its pty's number) would
// open /dev/ptmx, a new pty of its own.
static bool reopens_unchanged(int fd, const struct stat *st) {
  unsigned number;
  if (S_ISFIFO(st->st_mode)) return true;
  return S_ISCHR(st->st_mode) && isatty(fd) && ioctl(fd, TIOCGPTN, &number) == -1;
}

static bool same_file(int fd, const struct stat *st) {
  struct stat again;
  return fstat(fd, &again) == 0 && again.st_dev == st->st_dev && again.st_ino == st->st_ino &&
         again.st_rdev == st->st_rdev;
}

// Through /proc/self/fd; without /proc a terminal by its own name.
static int reopen(int fd, const struct stat *st) {
  const int flags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int own = open(path, flags);
  char name[64];
  if (own == -1 && errno == ENOENT && S_ISCHR(st->st_mode) && ttyname_r(fd, name, sizeof name) == 0)
    own = open(name, flags);
  if (own == -1 || same_file(own, st)) return own;
  close(own);
  return -1;
}

nowait_fd nowait_open(int fd) {
  struct stat st;
  // A regular file, or /dev/null, never stalls.
  if (fstat(fd, &st) == -1 || S_ISREG(st.st_mode)) return {fd, NOWAIT_PLAIN};
  if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) return {fd, NOWAIT_PLAIN};
  if (S_ISSOCK(st.st_mode)) return {fd, NOWAIT_SEND};
  int own = reopens_unchanged(fd, &st) ? reopen(fd, &st) : -1;
  if (own == -1) return {fd, NOWAIT_PROBE};
  return {own, NOWAIT_OWN};
}

// RWF_NOWAIT leaves the description's flags alone. Where it is refused (a
// FIFO, a terminal), POLLOUT first: a pipe with room for a page takes a
// write of up to a page whole; a terminal reports room while it has any.
static ssize_t probe_then_write(int fd, const void *data, size_t len) {
  struct iovec iov = {const_cast<void *>(data), len};
  ssize_t n = pwritev2(fd, &iov, 1, -1, RWF_NOWAIT);
  if (n != -1 || errno != EOPNOTSUPP) return n;
  struct pollfd room = {fd, POLLOUT, 0};
  if (poll(&room, 1, 0) == 0) {
    errno = EAGAIN;
    return -1;
  }
  return write(fd, data, len);
}

ssize_t nowait_write(nowait_fd w, const void *data, size_t len) {
  switch (w.how) {
    case NOWAIT_SEND: return send(w.fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    case NOWAIT_PROBE: return probe_then_write(w.fd, data, len);
    case NOWAIT_PLAIN:
    case NOWAIT_OWN: break;
  }
  return write(w.fd, data, len);
}

// In .data: the small state a long-running process keeps using belongs
// beside its other small state, not pages away behind large buffers.
[[gnu::section(".data")]] static struct {
  nowait_fd w;
  const char *what;
  unsigned long dropped;
  char line[1024];
} stream;

static ssize_t write_line(void *, const char *data, size_t len) {
  char line[sizeof stream.line + 64];
  int count = 0;
  if (stream.dropped > 0)
    count = snprintf(line, 64, "%s: %lu %s\n", program_invocation_short_name, stream.dropped,
                     stream.what);
  size_t at = count > 0 && count < 64 && len <= sizeof stream.line ? (size_t)count : 0;
  const char *out = data;
  if (at > 0) {
    memcpy(line + at, data, len);
    out = line;
  }
  if (nowait_write(stream.w, out, at + len) == (ssize_t)(at + len))
    stream.dropped = 0;
  else
    stream.dropped++;
  return (ssize_t)len;
}

[[gnu::cold]] FILE *nowait_stream(nowait_fd w, const char *what) {
  if (w.how == NOWAIT_PLAIN) return nullptr;
  stream.w = w;
  stream.what = what;
  cookie_io_functions_t io = {nullptr, write_line, nullptr, nullptr};
  FILE *s = fopencookie(nullptr, "w", io);
  if (s == nullptr || setvbuf(s, stream.line, _IOLBF, sizeof stream.line) == 0) return s;
  fclose(s);
  return nullptr;
}
