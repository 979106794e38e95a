// Fuzzes the relay's chunking: the input, after a 4-byte seed that picks
// the read sizes (above 64 KiB too) and the kind of file, is the child's
// output. Every write to the file must end at a newline or be a 4095-byte
// cut of its own, no line in it longer than a cut, whatever the reads; a
// file that may stall gets writes no longer than a cut; put together the
// writes equal the input.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tavrun.h"

static int pipe_fds[2] = {-1, -1};
static int sink[2] = {-1, -1};
static char got[1 << 17];
static bool small_writes;
static size_t got_len;

static void setup_once() {
  if (pipe_fds[0] != -1) return;
  if (pipe(pipe_fds) == -1 || socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sink) == -1) abort();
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4 || size - 4 > sizeof got) return 0;
  setup_once();
  unsigned seed;
  memcpy(&seed, data, 4);
  const uint8_t *input = data + 4;
  size_t input_len = size - 4;
  small_writes = seed & 1;
  logpar lp = {0, 5, 0, sink[0], small_writes, false};
  bytes_read = 0;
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
      if (listen_child(pipe_fds[0], &lp) == 0) __builtin_trap();
      drain_and_check(input, input_len);
      ioctl(pipe_fds[0], FIONREAD, &pending);
    }
  }
  // End of output: what is held goes out, the buffer is empty.
  flush_held_output(&lp);
  drain_and_check(input, input_len);
  if (got_len != input_len || bytes_read != 0) __builtin_trap();
  return 0;
}
