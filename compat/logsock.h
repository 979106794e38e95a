// The system log's socket, of the caller's own: non-blocking and
// close-on-exec, sending what syslog(3) sends.
#pragma once

#include <stddef.h>
#include <time.h>

struct logsock {
  int fd;       // -1: not connected
  bool stream;  // the socket is a stream: each message ends with a NUL
  const char *path;
  const char *tag;
  int facility;
  time_t stamp_time;  // the second stamp is for
  char stamp[16];     // "Mmm dd hh:mm:ss"
  char head[40];      // "<PRI>Mmm dd hh:mm:ss " of the message being sent
  char pid_part[32];  // "[PID]: "
};

// Connects to path (/dev/log), a datagram socket or else a stream one, as
// openlog with LOG_PID | LOG_NDELAY does. tag stays in use. A failed
// connect is tried again with the next message.
void logsock_open(logsock *ls, const char *path, const char *tag, int facility);

enum { LOGSOCK_SENT, LOGSOCK_WOULD_BLOCK, LOGSOCK_FAILED };

// Sends "<PRI>Mmm dd hh:mm:ss TAG[PID]: " and text as one message; the
// facility is added to a priority that has none. A full socket is
// LOGSOCK_WOULD_BLOCK; one that went away (the log daemon restarting) is
// connected again once before the message counts as LOGSOCK_FAILED, with
// errno set. *progress is 0 for a new message; a stream socket that took
// part of one leaves there how much, for the call that sends the rest.
int logsock_send(logsock *ls, int priority, const char *text, size_t len, size_t *progress);
