// Output relay: the child's output cut into lines and passed to the sinks.
#include <assert.h>
#include <err.h>
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include "tavrun.h"

// Not page-aligned: that would give the whole of .bss the alignment and
// cost the waiting supervisor a page; the pages given back lie within.
char line_buf[RELAY_BUF_SIZE];

// The relay's small state is read on every pass of the supervisor's loop.
// In .bss it would lie pages away, beside the large buffers; in .data it
// shares the page of the supervisor's other state.
#define HOT [[gnu::section(".data")]]

HOT size_t bytes_read;
// line_buf[0, bytes_sent) has reached every sink; the partial line after
// the last chunk moves down once all of a read's chunks are out.
HOT static size_t bytes_sent;
// How far reads have filled line_buf since its pages were last given back.
HOT static size_t high_water;

// A sink's failure streak is told once; a chunk cut short by a failure
// leaves a torn line, ended before anything else goes to that sink.
struct sink_state {
  bool failing;
  bool torn;
};
HOT static sink_state file_sink, stdout_sink;

// What a sink that must not block is still owed: line_buf[at, end), the
// rest of a chunk that ends at end.
enum owed_form { RAW, TEXT, TEXT_PER_LINE };
HOT static struct {
  bool active;
  size_t at;
  size_t end;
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
  return owed.active ? waiting_sink_fd(lp) : -1;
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

static size_t end_of_line(size_t start, size_t end) {
  const char *nl = (const char *)memchr(line_buf + start, '\n', end - start);
  return nl == nullptr ? end : (size_t)(nl - line_buf) + 1;
}

// Sends what is owed until done or, for a sink written without blocking,
// until it is full; true when done.
static bool send_owed(int fd, bool nowait) {
  while (owed.at < owed.end) {
    size_t line_end = owed.form == TEXT_PER_LINE ? end_of_line(owed.line_start, owed.end) : owed.end;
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

// Syslog gets one message per line of complete lines, or the chunk as
// one; standard output gets text, cut at a NUL (per line, when the lines
// hold one). The file gets the bytes unchanged, complete lines in one
// write so each stays whole within one O_APPEND write. False when a sink
// that must not block was left owed the rest.
static bool deliver(size_t start, size_t len, bool lines, const logpar *lp) {
  size_t end = start + len;
  owed = {false, start, end, start, RAW, &file_sink};
  for (size_t at = start; lp->use_syslog && at < end;) {
    size_t line_end = lines ? end_of_line(at, end) : end;
    syslog(lp->syslog_priority, "%.*s", (int)(line_end - at), line_buf + at);
    at = line_end;
  }
  if (lp->output_fd != -1) {
    if (!lp->output_waits) write_chunk(lp->output_fd, line_buf + start, len, &file_sink);
  } else if (stdout_is_the_sink(lp)) {
    bool text_per_line = lines && memchr(line_buf + start, '\0', len) != nullptr;
    owed.form = text_per_line ? TEXT_PER_LINE : TEXT;
    owed.state = &stdout_sink;
    if (!lp->stdout_waits) send_owed(1, false);
  }
  int fd = waiting_sink_fd(lp);
  owed.active = fd != -1 && !send_owed(fd, true);
  return !owed.active;
}

// The next chunk of line_buf[from, bytes_read): complete lines, none over
// LBUF_SIZE - 1 bytes, or else a piece of that size of a longer line; 0
// when only a shorter partial line is left. A sink that may stall gets
// runs of at most a piece's size: a pipe with room for a page takes that
// whole, without blocking and unmixed with another writer's.
// One memrchr per piece's width, whatever the lines' length.
static size_t next_chunk(size_t from, bool short_runs, bool *lines) {
  size_t end = from;
  for (;;) {
    size_t window = bytes_read - end < LBUF_SIZE - 1 ? bytes_read - end : LBUF_SIZE - 1;
    const char *nl = (const char *)memrchr(line_buf + end, '\n', window);
    if (nl == nullptr) break;
    end = (size_t)(nl - line_buf) + 1;
    if (short_runs) break;
  }
  *lines = end > from;
  if (end > from) return end - from;
  return bytes_read - from >= LBUF_SIZE - 1 ? LBUF_SIZE - 1 : 0;
}

// Every chunk held goes out, until a sink that must not block is full;
// the rest then waits for relay_resume.
static void pass_on(const logpar *lp) {
  bool short_runs = waiting_sink_fd(lp) != -1;
  for (;;) {
    bool lines;
    size_t len = next_chunk(bytes_sent, short_runs, &lines);
    if (len == 0) break;
    bool done = deliver(bytes_sent, len, lines, lp);
    if (!done) return;
    bytes_sent += len;
  }
  bytes_read -= bytes_sent;
  if (bytes_read > 0 && bytes_sent > 0) memmove(line_buf, line_buf + bytes_sent, bytes_read);
  bytes_sent = 0;
}

bool relay_resume(const logpar *lp) {
  if (!owed.active) return true;
  if (!send_owed(waiting_sink_fd(lp), true)) return false;
  owed.active = false;
  bytes_sent = owed.end;
  pass_on(lp);
  return !owed.active;
}

void flush_held_output(const logpar *lp) {
  if (owed.active || bytes_read == bytes_sent) return;
  bool done = deliver(bytes_sent, bytes_read - bytes_sent, false, lp);
  if (!done) return;
  bytes_read = bytes_sent = 0;
}

void do_output(size_t len, const logpar *lp) {
  assert(waiting_sink_fd(lp) == -1 && len <= RELAY_BUF_SIZE);
  if (len > 0) deliver(0, len, false, lp);
}

void relay_new_output_file() {
  file_sink = {};
}

int listen_child_at_most(int fd, const logpar *lp, size_t *budget) {
  assert(bytes_read < LBUF_SIZE - 1 && bytes_sent == 0 && !owed.active);
  size_t room = READ_SIZE;
  if (budget != nullptr && *budget < room) room = *budget;
  ssize_t n = read(fd, line_buf + bytes_read, room);
  if (n > 0) {
    bytes_read += (size_t)n;
    if (bytes_read > high_water) high_water = bytes_read;
    if (budget != nullptr) *budget -= (size_t)n;
    pass_on(lp);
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

// The page the buffer starts in is kept, and those of a partial line: a
// slow trickle of short lines stays there and never costs a fault.
static uintptr_t pages_to_give_back(uintptr_t *from) {
  if (owed.active) return 0;  // the owed bytes may lie anywhere
  uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
  uintptr_t base = (uintptr_t)line_buf;
  size_t keep = bytes_read > 0 ? bytes_read : 1;
  *from = (base + keep + page - 1) & ~(page - 1);
  uintptr_t to = (base + high_water + page - 1) & ~(page - 1);
  uintptr_t last = (base + RELAY_BUF_SIZE) & ~(page - 1);
  if (to > last) to = last;
  return to > *from ? to - *from : 0;
}

bool relay_holds_memory() {
  uintptr_t from;
  return pages_to_give_back(&from) > 0;
}

void relay_give_back_memory() {
  uintptr_t from;
  size_t len = pages_to_give_back(&from);
  if (len == 0) return;
  if (madvise((void *)from, len, MADV_DONTNEED) == -1) warn("madvise");
  high_water = bytes_read;
}

int listen_child(int fd, const logpar *lp) {
  return listen_child_at_most(fd, lp, nullptr);
}
