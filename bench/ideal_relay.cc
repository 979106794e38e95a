// The limit for a relay that writes each line once: reads a pipe into a
// 4096-byte buffer and makes one write() per newline-terminated line to
// an O_APPEND file, moving a partial line down once per read.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: ideal_relay file < input\n");
    return 2;
  }
  int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  if (out == -1) return 1;
  static char buf[4096];
  size_t held = 0;
  for (;;) {
    ssize_t n = read(0, buf + held, sizeof buf - held);
    if (n <= 0) break;
    held += (size_t)n;
    size_t start = 0;
    for (;;) {
      char *nl = (char *)memchr(buf + start, '\n', held - start);
      if (nl == nullptr) break;
      size_t len = (size_t)(nl - (buf + start)) + 1;
      if (write(out, buf + start, len) != (ssize_t)len) return 1;
      start += len;
    }
    memmove(buf, buf + start, held - start);
    held -= start;
    if (held == sizeof buf) {
      if (write(out, buf, held) != (ssize_t)held) return 1;
      held = 0;
    }
  }
  if (held > 0 && write(out, buf, held) != (ssize_t)held) return 1;
  return 0;
}
