// Output relay: the child's output cut into lines and passed to the sinks,
// with the supervisor's own record lines in their place between them.
#include <assert.h>
#include <err.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "tavrun.h"

char *relay_storage() {
  // Not page-aligned: that would give the whole of .bss the alignment and
  // cost the waiting supervisor a page; the pages given back lie within.
  static char buffer[RELAY_BUF_SIZE];
  return buffer;
}

// Record lines waiting for the sinks, each behind its stamp. While a sink
// stalls no run starts, so only a stop's few lines can pile up here.
constexpr size_t RECORDS_SIZE = 4 * (STAMP_LEN + RECORD_MAX);
static char relay_records[RECORDS_SIZE];  // a page of its own, with -e alone

// -d: a run of stamped lines is built here for one write, as large as a
// read, so a flood costs no more writes than without stamps. Only the
// file or stdout sink is ever written, never both, so one stage serves;
// its pages go back after a flood with the buffer's.
constexpr size_t STAGE_SIZE = READ_SIZE;
static char stage[STAGE_SIZE];

static void note_failure(sink_state *s, const char *what) {
  if (!s->failing) warn("%s", what);
  s->failing = true;
}

static bool stdout_is_the_sink(const logpar *lp) {
  return lp->keep_stdio && !lp->use_syslog && lp->output_fd == -1;
}

static bool sink_wanted(int sink, const logpar *lp) {
  if (sink == SINK_SYSLOG) return lp->use_syslog;
  if (sink == SINK_FILE) return lp->output_fd != -1;
  return stdout_is_the_sink(lp);
}

// A pipe, FIFO or terminal that may stall gets runs of at most a piece's
// size: a pipe with room for a page takes that whole, without blocking
// and unmixed with another writer's.
static bool short_runs(const logpar *lp) {
  if (lp->output_fd != -1) return lp->output_waits;
  return stdout_is_the_sink(lp) && lp->stdout_sink.how != NOWAIT_PLAIN;
}

int relay_sink_fd(const relay *r, const logpar *lp) {
  if (!r->owing) return -1;
  if (r->owed.sink == SINK_SYSLOG) return lp->log->fd;
  return r->owed.sink == SINK_FILE ? lp->output_fd : lp->stdout_sink.fd;
}

static size_t end_of_line(const char *base, size_t start, size_t end) {
  const char *nl = (const char *)memchr(base + start, '\n', end - start);
  return nl == nullptr ? end : (size_t)(nl - base) + 1;
}

// One message per line of complete lines, or the chunk as one, each cut
// at a NUL. A message that cannot go is dropped; a full socket waits.
static bool send_messages(relay *r, chunk_cursor *c, const logpar *lp) {
  sink_state *s = &r->sinks[SINK_SYSLOG];
  while (c->at < c->end) {
    size_t line_end = c->lines ? end_of_line(c->base, c->at, c->end) : c->end;
    size_t len = strnlen(c->base + c->at, line_end - c->at);
    int sent = logsock_send(lp->log, lp->syslog_priority, c->base + c->at, len, &c->progress);
    if (sent == LOGSOCK_WOULD_BLOCK) return false;
    if (sent == LOGSOCK_FAILED)
      note_failure(s, "syslog");
    else
      s->failing = false;
    c->at = line_end;
  }
  return true;
}

static ssize_t write_sink(int sink, const logpar *lp, const char *data, size_t len) {
  return sink == SINK_FILE ? lp->write_file(lp->output_fd, data, len)
                           : nowait_write(lp->stdout_sink, data, len);
}

// -d: the next run of lines from c->at into the stage, each line that
// starts here behind its stamp, at most limit bytes but always one line.
// Standard output gets text: a line stops at a NUL.
static void stage_lines(relay *r, chunk_cursor *c, bool text, size_t limit) {
  size_t len = 0, at = c->at;
  while (at < c->end) {
    size_t line_end = end_of_line(c->base, at, c->end);
    bool starts = at != c->start || c->starts_line;
    size_t take = text ? strnlen(c->base + at, line_end - at) : line_end - at;
    if (len > 0 && len + (starts ? STAMP_LEN : 0) + take > limit) break;
    if (starts) {
      memcpy(stage + len, c->stamps[at >= c->fresh_from], STAMP_LEN);
      len += STAMP_LEN;
    }
    memcpy(stage + len, c->base + at, take);
    len += take;
    at = line_end;
  }
  c->staged = len;
  c->staged_at = 0;
  c->staged_to = at;
  if (len > r->stage_high_water) r->stage_high_water = len;
}

// Writes what the stage holds, staging the next run as each is written.
// As send_bytes, but the sink's bytes are the stage's.
static bool send_stamped(relay *r, chunk_cursor *c, const logpar *lp) {
  sink_state *s = &r->sinks[c->sink];
  size_t limit = short_runs(lp) ? LBUF_SIZE : STAGE_SIZE;
  while (c->at < c->end) {
    if (c->staged_at == c->staged) stage_lines(r, c, c->sink == SINK_STDOUT, limit);
    if (c->staged > c->staged_at) {
      ssize_t n = write_sink(c->sink, lp, stage + c->staged_at, c->staged - c->staged_at);
      if (n == -1 && errno == EAGAIN) return false;
      if (n == -1) {
        note_failure(s, "write");
        s->torn = s->mid_line;
        c->staged = c->staged_at = 0;
        return true;
      }
      s->failing = false;
      c->staged_at += (size_t)n;
      s->mid_line = stage[c->staged_at - 1] != '\n';
    }
    if (c->staged_at == c->staged) c->at = c->staged_to;
  }
  c->staged = c->staged_at = 0;
  return true;
}

// The file gets the bytes unchanged, complete lines in one write so each
// stays whole within one O_APPEND write; standard output gets text, cut at
// a NUL (per line, when the lines hold one). Short writes are continued;
// a failure gives the rest of the chunk up, so the relay and its signals
// go on. False when a sink that must not block is full.
static bool send_bytes(relay *r, chunk_cursor *c, const logpar *lp) {
  sink_state *s = &r->sinks[c->sink];
  bool text = c->sink == SINK_STDOUT;
  if (s->torn) {
    ssize_t n = write_sink(c->sink, lp, "\n", 1);
    if (n == -1 && errno == EAGAIN) return false;
    if (n != 1) {
      note_failure(s, "write");
      return true;
    }
    s->torn = s->mid_line = false;
  }
  if (lp->stamp) return send_stamped(r, c, lp);
  bool per_line = text && c->lines && memchr(c->base + c->start, '\0', c->end - c->start);
  while (c->at < c->end) {
    size_t line_end = per_line ? end_of_line(c->base, c->line_start, c->end) : c->end;
    size_t text_end = line_end;
    if (text) text_end = c->line_start + strnlen(c->base + c->line_start, line_end - c->line_start);
    if (c->at < text_end) {
      ssize_t n = write_sink(c->sink, lp, c->base + c->at, text_end - c->at);
      if (n == -1 && errno == EAGAIN) return false;
      if (n == -1) {
        note_failure(s, "write");
        s->torn = s->mid_line;  // nothing to end if it failed at a line's end
        return true;
      }
      s->failing = false;
      c->at += (size_t)n;
      s->mid_line = c->base[c->at - 1] != '\n';
      continue;
    }
    c->line_start = c->at = line_end;
  }
  return true;
}

// Takes the chunk at c through the sinks from c->sink on; false when a
// sink that must not block is full, with c where it stopped.
static bool deliver(relay *r, chunk_cursor *c, const logpar *lp) {
  for (; c->sink < SINKS; c->sink++) {
    if (!sink_wanted(c->sink, lp)) continue;
    bool done = c->sink == SINK_SYSLOG ? send_messages(r, c, lp) : send_bytes(r, c, lp);
    if (!done) return false;
    c->at = c->line_start = c->start;
    c->progress = 0;
  }
  return true;
}

static bool deliver_from(relay *r, size_t start, size_t len, bool lines, const logpar *lp) {
  const char *stamps[2] = {r->held_stamp, r->fresh_stamp};
  r->owed = {r->buf,
             SINK_SYSLOG,
             start,
             start,
             start + len,
             start,
             0,
             lines,
             !r->line_open,
             r->fresh_from,
             {stamps[0], stamps[1]},
             0,
             0,
             0};
  r->line_open = r->buf[start + len - 1] != '\n';
  r->owing = !deliver(r, &r->owed, lp);
  return !r->owing;
}

// The first record line's length, its stamp included.
static size_t first_record(const relay *r) {
  return end_of_line(relay_records, STAMP_LEN, r->records);
}

static void drop_first_record(relay *r) {
  size_t len = first_record(r);
  r->records -= len;
  memmove(relay_records, relay_records + len, r->records);
}

// Record lines go out once every chunk read before them has; a sink in
// the middle of a line is ended first.
static void deliver_records(relay *r, const logpar *lp) {
  while (!r->owing && r->records > 0) {
    for (int sink = SINK_FILE; sink < SINKS; sink++)
      if (r->sinks[sink].mid_line) r->sinks[sink].torn = true;
    r->line_open = false;  // what follows starts a line of its own
    r->owed = {relay_records,
               SINK_SYSLOG,
               STAMP_LEN,
               STAMP_LEN,
               first_record(r),
               STAMP_LEN,
               0,
               true,
               true,
               0,
               {relay_records, relay_records},
               0,
               0,
               0};
    r->owing = !deliver(r, &r->owed, lp);
    if (!r->owing) drop_first_record(r);
  }
}

// The next chunk of buf[from, held): complete lines, none over
// LBUF_SIZE - 1 bytes, or else a piece of that size of a longer line; 0
// when only a shorter partial line is left. One memrchr per piece's
// width, whatever the lines' length.
static size_t next_chunk(const relay *r, size_t from, bool short_run, bool *lines) {
  size_t end = from;
  for (;;) {
    size_t window = r->held - end < LBUF_SIZE - 1 ? r->held - end : LBUF_SIZE - 1;
    const char *nl = (const char *)memrchr(r->buf + end, '\n', window);
    if (nl == nullptr) break;
    end = (size_t)(nl - r->buf) + 1;
    if (short_run) break;
  }
  *lines = end > from;
  if (end > from) return end - from;
  return r->held - from >= LBUF_SIZE - 1 ? LBUF_SIZE - 1 : 0;
}

// Every chunk held goes out, until a sink that must not block is full;
// the rest then waits for relay_resume. The partial line after the last
// chunk moves down once all of a read's chunks are out, keeping the stamp
// of the read that brought its first byte; then the record lines go.
static void pass_on(relay *r, const logpar *lp) {
  bool short_run = short_runs(lp);
  for (;;) {
    bool lines;
    size_t len = next_chunk(r, r->sent, short_run, &lines);
    if (len == 0) break;
    if (!deliver_from(r, r->sent, len, lines, lp)) return;
    r->sent += len;
  }
  if (lp->stamp && r->sent >= r->fresh_from) memcpy(r->held_stamp, r->fresh_stamp, STAMP_LEN);
  r->held -= r->sent;
  if (r->held > 0 && r->sent > 0) memmove(r->buf, r->buf + r->sent, r->held);
  r->sent = 0;
  if (r->ended) flush_held_output(r, lp);
  deliver_records(r, lp);
}

bool relay_resume(relay *r, const logpar *lp) {
  if (!r->owing) return true;
  if (!deliver(r, &r->owed, lp)) return false;
  r->owing = false;
  if (r->owed.base == relay_records) {
    drop_first_record(r);
    deliver_records(r, lp);
  } else {
    r->sent = r->owed.end;
    pass_on(r, lp);
  }
  return !r->owing;
}

// Owing, it goes once the sinks have had what came before it, and before
// any record line.
void flush_held_output(relay *r, const logpar *lp) {
  r->ended = r->owing;
  if (r->owing) return;
  if (r->held > r->sent && deliver_from(r, r->sent, r->held - r->sent, false, lp))
    r->held = r->sent = 0;
  deliver_records(r, lp);
}

bool relay_record(relay *r, const logpar *lp, const char *stamp, const char *line, size_t len) {
  assert(len > 0 && len <= RECORD_MAX && line[len - 1] == '\n');
  if (r->records + STAMP_LEN + len > RECORDS_SIZE) return false;
  memcpy(relay_records + r->records, stamp, STAMP_LEN);
  memcpy(relay_records + r->records + STAMP_LEN, line, len);
  r->records += STAMP_LEN + len;
  deliver_records(r, lp);
  return true;
}

bool relay_holds_output(const relay *r) {
  return r->held != 0 || r->records != 0;
}

static void two_digits(char *at, int value) {
  at[0] = (char)('0' + value / 10 % 10);
  at[1] = (char)('0' + value % 10);
}

void relay_stamp_now(char *out) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm utc;
  gmtime_r(&now.tv_sec, &utc);
  memcpy(out, "0000-00-00T00:00:00.000Z ", STAMP_LEN);
  int year = utc.tm_year + 1900;
  two_digits(out, year / 100);
  two_digits(out + 2, year);
  two_digits(out + 5, utc.tm_mon + 1);
  two_digits(out + 8, utc.tm_mday);
  two_digits(out + 11, utc.tm_hour);
  two_digits(out + 14, utc.tm_min);
  two_digits(out + 17, utc.tm_sec);
  int ms = (int)(now.tv_nsec / 1000000);
  out[20] = (char)('0' + ms / 100);
  two_digits(out + 21, ms);
}

void relay_new_output_file(relay *r) {
  r->sinks[SINK_FILE] = {};
}

int listen_child(relay *r, int fd, const logpar *lp, size_t *budget) {
  assert(r->held < LBUF_SIZE - 1 && r->sent == 0 && !r->owing);
  size_t room = READ_SIZE;
  if (budget != nullptr && *budget < room) room = *budget;
  ssize_t n = read(fd, r->buf + r->held, room);
  r->last_read = n > 0 ? (size_t)n : 0;
  if (n > 0) {
    r->fresh_from = r->held;
    if (lp->stamp) relay_stamp_now(r->fresh_stamp);  // one clock read a read
    r->held += (size_t)n;
    if (r->held > r->high_water) r->high_water = r->held;
    if (budget != nullptr) *budget -= (size_t)n;
    pass_on(r, lp);
    return LISTEN_MORE;
  }
  // Interrupted: nothing emitted; the caller calls again.
  if (n == -1 && errno == EINTR) return LISTEN_MORE;
  if (n == -1) warn("read");
  // End of output, by end of file or by error: the held bytes go out now,
  // never in front of the next child's output.
  flush_held_output(r, lp);
  return LISTEN_ENDED;
}

// The page the buffer starts in is kept, and those of a partial line: a
// slow trickle of short lines stays there and never costs a fault.
static uintptr_t pages_to_give_back(const relay *r, uintptr_t *from) {
  if (r->owing) return 0;  // the owed bytes may lie anywhere
  uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
  uintptr_t base = (uintptr_t)r->buf;
  size_t keep = r->held > 0 ? r->held : 1;
  *from = (base + keep + page - 1) & ~(page - 1);
  uintptr_t to = (base + r->high_water + page - 1) & ~(page - 1);
  uintptr_t last = (base + RELAY_BUF_SIZE) & ~(page - 1);
  if (to > last) to = last;
  return to > *from ? to - *from : 0;
}

bool relay_holds_memory(const relay *r) {
  uintptr_t from;
  return pages_to_give_back(r, &from) > 0;
}

void relay_give_back_memory(relay *r) {
  uintptr_t from;
  size_t len = pages_to_give_back(r, &from);
  if (len == 0) return;
  if (madvise((void *)from, len, MADV_DONTNEED) == -1) warn("madvise");
  r->high_water = r->held;
  // The stage is idle too: nothing is owed. Its first page stays.
  uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
  uintptr_t first = ((uintptr_t)stage + page) & ~(page - 1);
  uintptr_t end = ((uintptr_t)stage + r->stage_high_water) & ~(page - 1);
  if (end > first) madvise((void *)first, end - first, MADV_DONTNEED);
  r->stage_high_water = 0;
}
