// Fuzzes the relay's chunking: the input, after a 4-byte seed that picks
// the read sizes (above 64 KiB too), the kind of file, whether its writes
// fail and whether lines are stamped (-d), is the child's output. Every
// write to the file must end at a newline or be a 4095-byte cut of its own, no line in it longer
// than a cut, whatever the reads; a file that may stall gets writes no longer than a cut; put
// together the writes equal the input. With failures (short writes, errors, and a full file where
// it may stall) on either path, every line of the file is a part of one line of the input, in
// order: a line cut short by a failure is ended before the next, and a
// failure at a line's end adds no empty line.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tavrun.h"

static int pipe_fds[2] = {-1, -1};
static int sink[2] = {-1, -1};
static char got[1 << 17];
static char buffer[RELAY_BUF_SIZE];
static bool small_writes, failing, stamped;
static unsigned fate;  // drives the failures
static size_t got_len;

// The relay's writes to the file, failing where the seed says.
static ssize_t failing_write(int fd, const void *data, size_t len) {
  if (failing && len > 0) {
    switch (rand_r(&fate) % 8) {
      case 0: errno = EIO; return -1;
      case 1: len = 1 + rand_r(&fate) % len; break;
      case 2:
        if (small_writes) {
          errno = EAGAIN;
          return -1;
        }
        break;
    }
  }
  return write(fd, data, len);
}

static void setup_once() {
  if (pipe_fds[0] != -1) return;
  if (pipe(pipe_fds) == -1 || socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sink) == -1) abort();
  // Quiet: a failure streak is warned about, as it should be. libFuzzer
  // and the sanitizers keep the stream they took at start-up.
  stderr = fopen("/dev/null", "w");
  if (stderr == nullptr) abort();
  fcntl(pipe_fds[0], F_SETPIPE_SZ, (int)READ_SIZE);
  fcntl(sink[1], F_SETFL, O_NONBLOCK);
  int big = 1 << 20;
  setsockopt(sink[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
}

// Every record is one write; each must end where the reference cuts.
static void drain_and_check(const uint8_t *input, size_t input_len) {
  for (;;) {
    ssize_t n = recv(sink[1], got + got_len, sizeof got - got_len, 0);
    if (n <= 0) return;
    size_t start = got_len;
    got_len += (size_t)n;
    if (failing || stamped) continue;
    if (got_len > input_len || memcmp(got + start, input + start, (size_t)n) != 0) __builtin_trap();
    if (small_writes && (size_t)n > LBUF_SIZE - 1) __builtin_trap();
    size_t line = 0;  // bytes since the last newline, within this write
    for (size_t i = start; i < got_len; i++) {
      if (++line > LBUF_SIZE - 1) __builtin_trap();
      if (input[i] == '\n') line = 0;
    }
    bool piece = line == (size_t)n && (size_t)n == LBUF_SIZE - 1;
    bool last = line == (size_t)n && got_len == input_len;
    if (line != 0 && !piece && !last) __builtin_trap();
  }
}

// Each line of the file is found in the input at or after where the one
// before it was: whole, with the input's newline, or a part of a line
// that a failure ended early (never an empty one), or the last, open.
static void check_lines_survived(const uint8_t *input, size_t input_len) {
  size_t from = 0;  // where in the input the next file line may start
  for (size_t at = 0; at < got_len;) {
    const char *nl = (const char *)memchr(got + at, '\n', got_len - at);
    size_t len = nl != nullptr ? (size_t)(nl - got) - at : got_len - at;
    bool found = false;
    while (!found && from <= input_len) {
      const void *end = memchr(input + from, '\n', input_len - from);
      size_t line_end = end != nullptr ? (size_t)((const uint8_t *)end - input) : input_len;
      const void *match = len == 0 ? (nl != nullptr && end != nullptr ? input + line_end : nullptr)
                                   : memmem(input + from, line_end - from, got + at, len);
      if (match != nullptr) {
        size_t s = (size_t)((const uint8_t *)match - input);
        bool whole = s + len == line_end && end != nullptr && nl != nullptr;
        from = whole ? line_end + 1 : s + len;
        found = true;
      } else {
        from = line_end + 1;
      }
    }
    if (!found) __builtin_trap();
    at += len + (nl != nullptr ? 1 : 0);
  }
}

// -d: every line of the file is a stamp and then the input's line, its
// pieces unstamped after the first.
static void check_stamped(const uint8_t *input, size_t input_len) {
  size_t in = 0;
  for (size_t at = 0; at < got_len;) {
    if (got_len - at < STAMP_LEN || got[at + 4] != '-' || got[at + 23] != 'Z') __builtin_trap();
    at += STAMP_LEN;
    while (at < got_len && in < input_len) {
      if (got[at] != (char)input[in++]) __builtin_trap();
      if (got[at++] == '\n') break;
    }
  }
  if (in != input_len) __builtin_trap();
}

static void settle(relay *r, const logpar *lp) {
  while (relay_sink_fd(r, lp) != -1) relay_resume(r, lp);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4 || size - 4 > sizeof got) return 0;
  setup_once();
  unsigned seed;
  memcpy(&seed, data, 4);
  const uint8_t *input = data + 4;
  size_t input_len = size - 4;
  small_writes = seed & 1;
  failing = seed & 4;
  stamped = (seed & 8) && !failing;
  fate = seed;
  logpar lp = {0, 5, 0, sink[0], small_writes, {1, NOWAIT_PLAIN}, nullptr, failing_write, stamped};
  relay r = {};
  r.buf = buffer;
  got_len = 0;
  size_t most = seed & 2 ? READ_SIZE : LBUF_SIZE;
  size_t at = 0;
  while (at < input_len) {
    size_t piece = 1 + rand_r(&seed) % most;
    if (piece > input_len - at) piece = input_len - at;
    if (write(pipe_fds[1], input + at, piece) != (ssize_t)piece) abort();
    at += piece;
    int pending = 1;
    while (pending > 0) {
      if (listen_child(&r, pipe_fds[0], &lp, nullptr) == 0) __builtin_trap();
      settle(&r, &lp);
      drain_and_check(input, input_len);
      ioctl(pipe_fds[0], FIONREAD, &pending);
    }
  }
  // End of output: what is held goes out, the buffer is empty.
  flush_held_output(&r, &lp);
  settle(&r, &lp);
  drain_and_check(input, input_len);
  if (r.held != 0) __builtin_trap();
  if (failing)
    check_lines_survived(input, input_len);
  else if (stamped)
    check_stamped(input, input_len);
  else if (got_len != input_len)
    __builtin_trap();
  return 0;
}
