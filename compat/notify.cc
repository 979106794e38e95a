// A datagram socket of our own, non-blocking, to the manager's address.
#include "notify.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

[[gnu::cold]] int notify_take(notify_socket *ns, const char *name) {
  *ns = {};
  ns->fd = -1;
  const char *path = getenv(name);
  if (path == nullptr) return 0;
  size_t len = strlen(path);
  // An abstract name needs no terminating NUL, so it may fill sun_path.
  size_t room = sizeof ns->addr.sun_path - (path[0] == '@' ? 0 : 1);
  bool usable = (path[0] == '/' || path[0] == '@') && len > 1 && len <= room;
  if (usable) {
    ns->addr.sun_family = AF_UNIX;
    memcpy(ns->addr.sun_path, path, len);
    if (path[0] == '@') ns->addr.sun_path[0] = '\0';
    ns->len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + len);
  }
  unsetenv(name);
  return usable ? 0 : -1;
}

int notify_send(notify_socket *ns, const char *state) {
  if (ns->len == 0) return 0;
  if (ns->fd == -1) ns->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (ns->fd == -1) return -1;
  ssize_t n = sendto(ns->fd, state, strlen(state), MSG_DONTWAIT | MSG_NOSIGNAL,
                     (struct sockaddr *)&ns->addr, ns->len);
  return n == -1 ? -1 : 0;
}
