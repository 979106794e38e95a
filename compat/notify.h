// Readiness and status datagrams to a service manager's socket, the one
// that NOTIFY_SOCKET names ("READY=1", "STOPPING=1", "STATUS=..."), sent
// without ever waiting.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

struct notify_socket {
  struct sockaddr_un addr;
  socklen_t len;  // 0: none
  int fd;         // opened with the first message; -1 until then
};

// Takes the address from the environment variable name and removes the
// variable, so no program run later reports in its place. Returns 0 (also
// when the variable is not set: then there is no socket), or -1 when its
// value is no usable address (a path, or '@' and an abstract name).
int notify_take(notify_socket *ns, const char *name);

// Sends state as one datagram. A full queue drops it: -1 with EAGAIN.
// Returns 0 (also with no socket), or -1 with errno set.
int notify_send(notify_socket *ns, const char *state);
