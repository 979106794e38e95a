// What the service's life tells a service manager: readiness, the stop
// and each restart, on the socket NOTIFY_SOCKET names. Owns that socket.
#include <err.h>
#include <string.h>

#include "decimal.h"
#include "notify.h"
#include "process.h"

static notify_socket manager = {{}, 0, -1};

[[gnu::cold]] void take_notify_socket() {
  if (notify_take(&manager, "NOTIFY_SOCKET") == -1) warnx("notify: unusable NOTIFY_SOCKET");
}

// A full queue drops the datagram with a warning; a failure changes
// nothing else.
void tell_manager(const char *state) {
  if (notify_send(&manager, state) == -1) warn("notify");
}

void tell_restart(int status, long long delay_secs) {
  if (manager.len == 0) return;
  char line[80] = "STATUS=exit status ";
  size_t len = strlen(line);
  len += format_decimal(line + len, status);
  memcpy(line + len, ", restart in ", 14);
  len += 13;
  len += format_decimal(line + len, delay_secs);
  memcpy(line + len, " s", 3);
  tell_manager(line);
}
