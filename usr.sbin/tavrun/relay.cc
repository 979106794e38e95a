// Output relay: the child's output cut into lines and passed to the sinks.
#include <assert.h>
#include <err.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include "tavrun.h"

char line_buf[LBUF_SIZE];
size_t bytes_read;

// A sink's failure streak is told once; a chunk cut short by a failure
// leaves a torn line, ended before anything else goes to that sink.
struct sink_state {
  bool failing;
  bool torn;
};
static sink_state file_sink, stdout_sink;

// What a sink that must not block still owes: line_buf[at, len) of the
// chunk line_buf[0, len), then the chunk's len bytes leave the buffer.
enum owed_form { RAW, TEXT, TEXT_PER_LINE };
static struct {
  size_t len;  // 0: nothing owed
  size_t at;
  size_t line_start;  // TEXT_PER_LINE: the line that at is in
  owed_form form;
  sink_state *state;
} owed;

static void note_failure(sink_state *s, const char *what) {
  if (!s->failing) warn("%s", what);
  s->failing = true;
}

// A write that ends the torn line first. Short writes are completed; a
// failure gives the chunk up, so the relay and its signals go on.
static void write_chunk(int fd, const char *data, size_t len, sink_state *s) {
  if (s->torn) {
    if (write(fd, "\n", 1) != 1) return note_failure(s, "write");
    s->torn = false;
  }
  for (size_t done = 0; done < len;) {
    ssize_t n = write(fd, data + done, len - done);
    if (n == -1) {
      s->torn = done > 0;
      return note_failure(s, "write");
    }
    done += (size_t)n;
  }
  s->failing = false;
}

static bool stdout_is_the_sink(const logpar *lp) {
  return lp->keep_stdio && !lp->use_syslog && lp->output_fd == -1;
}

// The sink written without blocking, or -1: a pipe, FIFO, socket or
// terminal whose reader may stall.
static int waiting_sink_fd(const logpar *lp) {
  if (lp->output_fd != -1) return lp->output_waits ? lp->output_fd : -1;
  return stdout_is_the_sink(lp) && lp->stdout_waits ? 1 : -1;
}

int relay_sink_fd(const logpar *lp) {
  return owed.len > 0 ? waiting_sink_fd(lp) : -1;
}

// RWF_NOWAIT makes this one write non-blocking without touching the
// descriptor's flags, which a shared standard output must keep. Where it
// is refused (a FIFO, a terminal), POLLOUT first: a pipe that has room
// for one page takes a chunk without blocking.
static ssize_t write_nowait(int fd, const char *data, size_t len) {
  struct iovec iov = {const_cast<char *>(data), len};
  ssize_t n = pwritev2(fd, &iov, 1, -1, RWF_NOWAIT);
  if (n != -1 || errno != EOPNOTSUPP) return n;
  struct pollfd room = {fd, POLLOUT, 0};
  if (poll(&room, 1, 0) == 0) {
    errno = EAGAIN;
    return -1;
  }
  return write(fd, data, len);
}

static size_t end_of_line(size_t start) {
  const char *nl = (const char *)memchr(line_buf + start, '\n', owed.len - start);
  return nl == nullptr ? owed.len : (size_t)(nl - line_buf) + 1;
}

// Sends what is owed until done or, for a sink written without blocking,
// until it is full; true when done.
static bool send_owed(int fd, bool nowait) {
  while (owed.at < owed.len) {
    size_t line_end = owed.form == TEXT_PER_LINE ? end_of_line(owed.line_start) : owed.len;
    size_t text_end = line_end;
    if (owed.form != RAW)
      text_end = owed.line_start + strnlen(line_buf + owed.line_start, line_end - owed.line_start);
    if (owed.at < text_end) {
      const char *from = line_buf + owed.at;
      ssize_t n =
          nowait ? write_nowait(fd, from, text_end - owed.at) : write(fd, from, text_end - owed.at);
      if (n == -1 && errno == EAGAIN) return false;
      if (n == -1) {
        note_failure(owed.state, "write");
        return true;
      }
      owed.state->failing = false;
      owed.at += (size_t)n;
      continue;
    }
    owed.line_start = owed.at = line_end;
  }
  return true;
}

static void emit_complete_chunks(const logpar *lp);

// The chunk has reached every sink: it leaves the buffer, and the rest of
// a line moves down, once per read.
static void consume(size_t len, const logpar *lp) {
  owed.len = 0;
  bytes_read -= len;
  if (bytes_read > 0) memmove(line_buf, line_buf + len, bytes_read);
  emit_complete_chunks(lp);
}

bool relay_resume(const logpar *lp) {
  if (owed.len == 0) return true;
  size_t len = owed.len;
  if (!send_owed(waiting_sink_fd(lp), true)) return false;
  consume(len, lp);
  return owed.len == 0;
}

// Syslog gets one message per line of complete lines, or the chunk as
// one; standard output gets text, cut at a NUL (per line, when the lines
// hold one). The file gets the bytes unchanged, complete lines in one
// write so each stays whole within one O_APPEND write.
static void deliver(size_t len, bool lines, const logpar *lp) {
  assert(len > 0 && len <= bytes_read && owed.len == 0);
  owed = {len, 0, 0, RAW, &file_sink};
  for (size_t start = 0; lp->use_syslog && start < len;) {
    size_t end = lines ? end_of_line(start) : len;
    syslog(lp->syslog_priority, "%.*s", (int)(end - start), line_buf + start);
    start = end;
  }
  if (lp->output_fd != -1) {
    if (!lp->output_waits) write_chunk(lp->output_fd, line_buf, len, &file_sink);
  } else if (stdout_is_the_sink(lp)) {
    bool text_per_line = lines && memchr(line_buf, '\0', len) != nullptr;
    owed.form = text_per_line ? TEXT_PER_LINE : TEXT;
    owed.state = &stdout_sink;
    if (!lp->stdout_waits) send_owed(1, false);
  }
  if (waiting_sink_fd(lp) == -1) return consume(len, lp);
  relay_resume(lp);
}

// Every newline-terminated line held goes out, or the buffer if it is full.
static void emit_complete_chunks(const logpar *lp) {
  const char *last_nl = (const char *)memrchr(line_buf, '\n', bytes_read);
  if (last_nl != nullptr) return deliver((size_t)(last_nl - line_buf) + 1, true, lp);
  if (bytes_read == LBUF_SIZE - 1) deliver(bytes_read, false, lp);
}

void flush_held_output(const logpar *lp) {
  if (owed.len == 0 && bytes_read > 0) deliver(bytes_read, false, lp);
}

void do_output(size_t len, const logpar *lp) {
  size_t held = bytes_read;
  bytes_read = len;
  if (len > 0) deliver(len, false, lp);
  bytes_read = held;
}

void relay_new_output_file() {
  file_sink = {};
}

int listen_child_at_most(int fd, const logpar *lp, size_t *budget) {
  assert(bytes_read < LBUF_SIZE - 1 && owed.len == 0);
  size_t room = LBUF_SIZE - 1 - bytes_read;
  if (budget != nullptr && *budget < room) room = *budget;
  ssize_t n = read(fd, line_buf + bytes_read, room);
  if (n > 0) {
    bytes_read += (size_t)n;
    if (budget != nullptr) *budget -= (size_t)n;
    line_buf[LBUF_SIZE - 1] = '\0';
    emit_complete_chunks(lp);
    return LISTEN_MORE;
  }
  // Interrupted: nothing emitted; the caller calls again.
  if (n == -1 && errno == EINTR) return LISTEN_MORE;
  if (n == -1) warn("read");
  // End of output, by end of file or by error: the held bytes go out now,
  // never in front of the next child's output.
  flush_held_output(lp);
  return LISTEN_ENDED;
}

int listen_child(int fd, const logpar *lp) {
  return listen_child_at_most(fd, lp, nullptr);
}
