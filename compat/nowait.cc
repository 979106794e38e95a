// Non-blocking writes through /proc/self/fd, send(2) or RWF_NOWAIT.
#include "nowait.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

nowait_fd nowait_open(int fd) {
  struct stat st;
  // A regular file, or /dev/null, never stalls.
  if (fstat(fd, &st) == -1 || S_ISREG(st.st_mode)) return {fd, NOWAIT_PLAIN};
  if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)) return {fd, NOWAIT_PLAIN};
  if (S_ISSOCK(st.st_mode)) return {fd, NOWAIT_SEND};
  char path[32];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  int own = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
