// The report of the first launch: how a start that failed reaches the
// person who started it. Owns the waiter (the invoker's readiness pipe,
// or under -F a copy of standard error) and the first child's report pipe.
// A failure record is one byte, the invoker's exit status, then the
// message as warn would print it.
#include <err.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "process.h"

constexpr char EXEC_MARKER = '\x7f';

static struct {
  int waiter;         // -1 once released, or before start-up set one
  bool foreground;    // the waiter is our own standard error
  int from_child[2];  // the first child's report pipe
  bool meets_relay;   // a relayed copy of a child's report would be a second one
} rep = {-1, false, {-1, -1}, false};

static void write_all(int fd, const char *data, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, data, len);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    len -= (size_t)n;
  }
}

// Formats a diagnostic the way warn/warnx would, after the status byte;
// errnum 0: no error text. Returns the record's length.
[[gnu::cold]] static size_t format_record(char *buf, int status, int errnum, const char *fmt,
                                          va_list ap) {
  buf[0] = (char)status;
  size_t len = 1 + (size_t)snprintf(buf + 1, REPORT_MAX - 1, "%s: ", program_invocation_short_name);
  if (len < REPORT_MAX) len += (size_t)vsnprintf(buf + len, REPORT_MAX - len, fmt, ap);
  if (errnum != 0 && len < REPORT_MAX)
    len += (size_t)snprintf(buf + len, REPORT_MAX - len, ": %s", strerror(errnum));
  if (len > REPORT_MAX - 2) len = REPORT_MAX - 2;
  buf[len++] = '\n';
  return len;
}

// Reads fd to its end of file, which tells that the launch is settled,
// keeping the first REPORT_MAX bytes: at most one failure record.
[[gnu::cold]] static size_t read_record(int fd, char *record) {
  size_t len = 0;
  for (;;) {
    char spill[64];
    char *into = len < REPORT_MAX ? record + len : spill;
    size_t room = len < REPORT_MAX ? REPORT_MAX - len : sizeof spill;
    ssize_t n = read(fd, into, room);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return len;
    if (into != spill) len += (size_t)n;
  }
}

// A detached invoker reads the status byte too; in the foreground the
// waiter is our own standard error, which gets the message alone.
[[gnu::cold]] static void tell_waiter(const char *record, size_t len) {
  if (rep.foreground)
    write_all(rep.waiter, record + 1, len - 1);
  else
    write_all(rep.waiter, record, len);
}

[[gnu::cold]] void report_to(int waiter, bool foreground) {
  rep.waiter = waiter;
  rep.foreground = foreground;
}

[[noreturn, gnu::cold]] void await_first_launch(int fd) {
  char record[REPORT_MAX];
  size_t len = read_record(fd, record);
  if (len == 0) _exit(ST_OK);
  write_all(2, record + 1, len - 1);
  _exit((unsigned char)record[0]);
}

bool launch_awaited() {
  return rep.waiter != -1;
}

void release_waiters() {
  close_fd(&rep.waiter);
  tell_manager("READY=1");
}

void report_failure(int status, int errnum, const char *fmt, ...) {
  char record[REPORT_MAX];
  va_list ap;
  va_start(ap, fmt);
  size_t len = format_record(record, status, errnum, fmt, ap);
  va_end(ap);
  if (launch_awaited())
    tell_waiter(record, len);
  else
    fwrite(record + 1, 1, len - 1, stderr);  // our stderr never waits
}

[[gnu::cold]] void report_relay_meets_stderr(bool meets) {
  rep.meets_relay = meets;
}

[[gnu::cold]] int open_first_launch_report() {
  return pipe2(rep.from_child, O_CLOEXEC);
}

void close_first_launch_report() {
  close_fd(&rep.from_child[0]);
  close_fd(&rep.from_child[1]);
}

[[gnu::cold, gnu::format(printf, 4, 5)]] static size_t make_record(char *buf, int status,
                                                                   int errnum, const char *fmt,
                                                                   ...) {
  va_list ap;
  va_start(ap, fmt);
  size_t len = format_record(buf, status, errnum, fmt, ap);
  va_end(ap);
  return len;
}

[[gnu::cold]] int first_launch_outcome(char *message, size_t *len) {
  close_fd(&rep.from_child[1]);
  char record[REPORT_MAX];
  size_t got = read_record(rep.from_child[0], record);
  close_fd(&rep.from_child[0]);
  // The marker alone: it exec'd. Nothing at all: it died on the way.
  bool marked = got > 0 && record[0] == EXEC_MARKER;
  if (marked) memmove(record, record + 1, --got);
  if (marked && got == 0) return ST_OK;
  if (got == 0) got = make_record(record, ST_FAILURE, 0, "the command did not start");
  *len = got - 1;
  memcpy(message, record + 1, *len);
  return (unsigned char)record[0];
}

[[gnu::cold]] void report_outcome(int status, const char *message, size_t len) {
  if (!launch_awaited()) return;
  char record[REPORT_MAX];
  if (len > REPORT_MAX - 1) len = REPORT_MAX - 1;
  record[0] = (char)status;
  memcpy(record + 1, message, len);
  tell_waiter(record, 1 + len);
}

// A child shares the supervisor's memory (a vfork) or a copy of its stdio
// buffers (a fork): it writes descriptors only, and ends with _exit.
void launch_failed(launcher who, bool stderr_in_pipe, int status, int errnum, const char *fmt,
                   ...) {
  char record[REPORT_MAX];
  va_list ap;
  va_start(ap, fmt);
  size_t len = format_record(record, status, errnum, fmt, ap);
  va_end(ap);
  if (who == launcher::in_place) {
    if (launch_awaited()) tell_waiter(record, len);
    _exit(ST_FAILURE);
  }
  // The log gets it too when standard error already goes into the pipe;
  // a restart's failure is always relayed: no one else reports it.
  if (who == launcher::first_child) write_all(rep.from_child[1], record, len);
  if (who == launcher::later_child || (stderr_in_pipe && !rep.meets_relay))
    write_all(2, record + 1, len - 1);
  _exit(ST_FAILURE);
}

[[gnu::cold]] void report_about_to_exec(launcher who) {
  if (who == launcher::first_child) write_all(rep.from_child[1], &EXEC_MARKER, 1);
}
