// Writes to a descriptor shared with other processes that never block and
// never change the flags of the shared open file description.
#pragma once

#include <stdio.h>
#include <sys/types.h>

enum nowait_how {
  NOWAIT_PLAIN,  // a regular file: it never stalls, a plain write
  NOWAIT_OWN,    // a description of our own, opened with O_NONBLOCK
  NOWAIT_SEND,   // a socket: send with MSG_DONTWAIT
  NOWAIT_PROBE,  // RWF_NOWAIT, or POLLOUT first; a terminal may still block
};

struct nowait_fd {
  int fd;
  nowait_how how;
};

// How fd is written without blocking. A terminal, pipe or FIFO is opened
// again through /proc/self/fd (without /proc, a terminal by its name) with
// O_NONBLOCK and close-on-exec, which gives a new description of the same
// file. Where that is refused (another user's terminal, a pipe with no
// reader, a pipe without /proc) or would give another file (a pty's
// master side), each write is probed instead.
nowait_fd nowait_open(int fd);

// write(2), but -1 with EAGAIN where it would block (NOWAIT_PLAIN never
// does; NOWAIT_PROBE can on a terminal). SIGPIPE is never raised by a send.
ssize_t nowait_write(nowait_fd w, const void *data, size_t len);

// A line-buffered stream whose lines go out through nowait_write, for
// diagnostics on a descriptor that may stall: a line that cannot go at
// once is dropped and counted, and "NAME: N what" goes out in front of
// the next line that does (NAME the program's invocation name). One per
// process; its buffer is static, glibc allocates the stream itself once.
// Null where w never stalls (NOWAIT_PLAIN) or the stream cannot be made.
FILE *nowait_stream(nowait_fd w, const char *what);
