// Output relay: the child's output cut into lines and passed to the sinks.
#include <assert.h>
#include <err.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "tavrun.h"

char line_buf[LBUF_SIZE];
size_t bytes_read;

// Completes short writes; a failed write gives the chunk up so SIGTERM stays prompt.
static void write_chunk(int fd, const char *data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n == -1) {
      warn("write");
      return;
    }
    data += n;
    len -= (size_t)n;
  }
}

// Sends one chunk to the sinks, in order: syslog, output file, standard output.
static void output_chunk(const char *chunk, size_t len, const logpar *lp) {
  assert(len <= LBUF_SIZE);
  assert(lp != nullptr);
  if (len == 0) return;
  if (lp->use_syslog) syslog(lp->syslog_priority, "%.*s", (int32_t)len, chunk);
  if (lp->output_fd != -1) write_chunk(lp->output_fd, chunk, len);
  // Straight to the descriptor: a stdio buffer would hold lines back.
  if (lp->keep_stdio && !lp->use_syslog && lp->output_fd == -1)
    write_chunk(1, chunk, strnlen(chunk, len));
}

void do_output(size_t len, const logpar *lp) {
  output_chunk(line_buf, len, lp);
}

void flush_held_output(const logpar *lp) {
  do_output(bytes_read, lp);
  bytes_read = 0;
}

// Emits every newline-terminated line held, then the buffer if it is full.
// What is left of a line moves down once per read, not once per line.
static void emit_complete_chunks(const logpar *lp) {
  size_t start = 0;
  for (;;) {
    const char *nl = (const char *)memchr(line_buf + start, '\n', bytes_read - start);
    if (nl == nullptr) break;
    size_t bytes_line = (size_t)(nl - (line_buf + start)) + 1;
    assert(bytes_line <= bytes_read - start);
    output_chunk(line_buf + start, bytes_line, lp);
    start += bytes_line;
  }
  bytes_read -= start;
  if (start > 0 && bytes_read > 0) memmove(line_buf, line_buf + start, bytes_read);
  if (bytes_read == LBUF_SIZE - 1) flush_held_output(lp);
}

int listen_child(int fd, const logpar *lp) {
  assert(bytes_read < LBUF_SIZE - 1);
  size_t room = LBUF_SIZE - 1 - bytes_read;
  int32_t n = (int32_t)read(fd, line_buf + bytes_read, room);
  if (n > 0) {
    bytes_read += (size_t)n;
    assert(bytes_read <= LBUF_SIZE - 1);
    line_buf[LBUF_SIZE - 1] = '\0';
    emit_complete_chunks(lp);
    return (size_t)n == room ? LISTEN_FULL : LISTEN_MORE;
  }
  // Interrupted: nothing emitted; the caller looks at its flags and calls again.
  if (n == -1 && errno == EINTR) return LISTEN_MORE;
  if (n == -1) warn("read");
  // End of output, by end of file or by error: the held bytes go out now,
  // never in front of the next child's output.
  flush_held_output(lp);
  return LISTEN_ENDED;
}
