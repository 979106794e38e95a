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

static bool stdout_is_the_sink(const logpar *lp) {
  return lp->keep_stdio && !lp->use_syslog && lp->output_fd == -1;
}

// Syslog and standard output get text: a chunk stops at its first NUL.
// Standard output is written straight to the descriptor: a stdio buffer
// would hold lines back.
static void output_text(const char *chunk, size_t len, const logpar *lp) {
  if (lp->use_syslog) syslog(lp->syslog_priority, "%.*s", (int32_t)len, chunk);
  if (stdout_is_the_sink(lp)) write_chunk(1, chunk, strnlen(chunk, len));
}

// Sends one chunk to the sinks: syslog, output file, standard output.
static void output_chunk(const char *chunk, size_t len, const logpar *lp) {
  assert(len <= LBUF_SIZE);
  assert(lp != nullptr);
  if (len == 0) return;
  output_text(chunk, len, lp);
  if (lp->output_fd != -1) write_chunk(lp->output_fd, chunk, len);
}

void do_output(size_t len, const logpar *lp) {
  output_chunk(line_buf, len, lp);
}

void flush_held_output(const logpar *lp) {
  do_output(bytes_read, lp);
  bytes_read = 0;
}

static bool wants_text_per_line(const char *lines, size_t len, const logpar *lp) {
  return lp->use_syslog || (stdout_is_the_sink(lp) && memchr(lines, '\0', len) != nullptr);
}

// Complete lines from one read. The file gets them in one write, each line
// still whole within one O_APPEND write; syslog gets one message per line,
// and so does standard output when a NUL would cut the text short.
static void output_lines(const char *lines, size_t len, const logpar *lp) {
  if (!wants_text_per_line(lines, len, lp)) return output_chunk(lines, len, lp);
  if (lp->output_fd != -1) write_chunk(lp->output_fd, lines, len);
  for (size_t start = 0; start < len;) {
    const char *nl = (const char *)memchr(lines + start, '\n', len - start);
    size_t bytes_line = (size_t)(nl - (lines + start)) + 1;
    assert(bytes_line <= len - start);
    output_text(lines + start, bytes_line, lp);
    start += bytes_line;
  }
}

// Emits every newline-terminated line held, then the buffer if it is full.
// What is left of a line moves down once per read, not once per line.
static void emit_complete_chunks(const logpar *lp) {
  const char *last_nl = (const char *)memrchr(line_buf, '\n', bytes_read);
  if (last_nl != nullptr) {
    size_t complete = (size_t)(last_nl - line_buf) + 1;
    assert(complete <= bytes_read);
    output_lines(line_buf, complete, lp);
    bytes_read -= complete;
    if (bytes_read > 0) memmove(line_buf, line_buf + complete, bytes_read);
  }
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
    return LISTEN_MORE;
  }
  // Interrupted: nothing emitted; the caller looks at its flags and calls again.
  if (n == -1 && errno == EINTR) return LISTEN_MORE;
  if (n == -1) warn("read");
  // End of output, by end of file or by error: the held bytes go out now,
  // never in front of the next child's output.
  flush_held_output(lp);
  return LISTEN_ENDED;
}
