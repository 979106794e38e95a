// Benchmark generator: writes N lines of L bytes (newline included) to
// standard output in large writes, so it is never the bottleneck.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: gen lines bytes_per_line\n");
    return 2;
  }
  long lines = atol(argv[1]);
  long len = atol(argv[2]);
  if (lines < 0 || len < 1 || len > 65536) return 2;
  static char buf[1 << 17];
  size_t used = 0;
  for (long i = 0; i < lines; i++) {
    if (used + (size_t)len > sizeof buf) {
      if (write(1, buf, used) != (ssize_t)used) return 1;
      used = 0;
    }
    memset(buf + used, 'a' + (int)(i % 26), (size_t)len - 1);
    buf[used + (size_t)len - 1] = '\n';
    used += (size_t)len;
  }
  return used == 0 || write(1, buf, used) == (ssize_t)used ? 0 : 1;
}
