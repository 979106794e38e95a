// syslog(3)'s datagrams on a non-blocking socket.
#include "logsock.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syslog.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

static void logsock_close(logsock *ls) {
  if (ls->fd != -1) close(ls->fd);
  ls->fd = -1;
}

static bool logsock_connect(logsock *ls) {
  logsock_close(ls);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", ls->path);
  // As glibc: a datagram socket, or a stream one where /dev/log is one.
  static const int types[] = {SOCK_DGRAM, SOCK_STREAM};
  for (int type : types) {
    ls->fd = socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (ls->fd == -1) return false;
    ls->stream = type == SOCK_STREAM;
    if (connect(ls->fd, (struct sockaddr *)&addr, sizeof addr) == 0) return true;
    int failure = errno;
    logsock_close(ls);
    errno = failure;
    if (failure != EPROTOTYPE) return false;
  }
  return false;
}

void logsock_open(logsock *ls, const char *path, const char *tag, int facility) {
  *ls = {};
  ls->fd = -1;
  ls->path = path;
  ls->tag = tag;
  ls->facility = facility;
  snprintf(ls->pid_part, sizeof ls->pid_part, "[%ld]: ", (long)getpid());
  logsock_connect(ls);
}

// The header is made once per message: the rest of a message a stream
// socket took in part must follow the same bytes.
static void make_head(logsock *ls, int priority) {
  if ((priority & LOG_FACMASK) == 0) priority |= ls->facility;
  priority &= LOG_PRIMASK | LOG_FACMASK;
  time_t now = time(nullptr);
  if (now != ls->stamp_time) {
    struct tm tm;
    ls->stamp_time = now;
    if (localtime_r(&now, &tm) == nullptr ||
        strftime(ls->stamp, sizeof ls->stamp, "%h %e %T", &tm) == 0)
      ls->stamp[0] = '\0';
  }
  snprintf(ls->head, sizeof ls->head, "<%d>%s ", priority, ls->stamp);
}

// The message's bytes from progress on; -1 with errno, or how many went.
static ssize_t send_rest(logsock *ls, const char *text, size_t len, size_t progress) {
  struct iovec parts[] = {{ls->head, strlen(ls->head)},
                          {const_cast<char *>(ls->tag), strlen(ls->tag)},
                          {ls->pid_part, strlen(ls->pid_part)},
                          {const_cast<char *>(text), len},
                          {const_cast<char *>(""), ls->stream ? 1u : 0u}};
  size_t first = 0, count = sizeof parts / sizeof parts[0];
  for (; first < count && progress >= parts[first].iov_len; first++)
    progress -= parts[first].iov_len;
  if (first == count) return 0;
  parts[first].iov_base = (char *)parts[first].iov_base + progress;
  parts[first].iov_len -= progress;
  struct msghdr msg = {};
  msg.msg_iov = parts + first;
  msg.msg_iovlen = count - first;
  return sendmsg(ls->fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
}

static size_t message_size(const logsock *ls, size_t len) {
  return strlen(ls->head) + strlen(ls->tag) + strlen(ls->pid_part) + len + (ls->stream ? 1 : 0);
}

static bool gone(int error) {
  return error == ECONNREFUSED || error == ENOTCONN || error == ECONNRESET || error == EPIPE ||
         error == EDESTADDRREQ || error == EBADF;
}

int logsock_send(logsock *ls, int priority, const char *text, size_t len, size_t *progress) {
  if (*progress == 0) make_head(ls, priority);
  for (int attempt = 0; attempt < 2; attempt++) {
    if (ls->fd == -1 && !logsock_connect(ls)) break;
    ssize_t n = send_rest(ls, text, len, *progress);
    if (n >= 0) {
      *progress += (size_t)n;
      if (*progress < message_size(ls, len)) return LOGSOCK_WOULD_BLOCK;
      *progress = 0;
      return LOGSOCK_SENT;
    }
    if (errno == EAGAIN) return LOGSOCK_WOULD_BLOCK;
    if (!gone(errno) || attempt == 1) break;
    // The daemon restarted: connect again, once, and send the whole message.
    logsock_close(ls);
    *progress = 0;
  }
  int failure = errno;
  if (ls->stream) logsock_close(ls);  // a stream cut mid-message is no use
  errno = failure;
  *progress = 0;
  return LOGSOCK_FAILED;
}
