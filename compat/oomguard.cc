// oom_score_adj through /proc/self.
#include "oomguard.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "decimal.h"

static const char score_path[] = "/proc/self/oom_score_adj";
static const int score_min = -1000;

// INT_MIN: none saved. A non-zero start also keeps it in .data, beside
// the other small state, not alone on a page past the large buffers.
static int saved_score = INT_MIN;

static bool read_score(int *score) {
  char buf[16];
  int fd = open(score_path, O_RDONLY | O_CLOEXEC);
  if (fd == -1) return false;
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  *score = atoi(buf);
  return true;
}

static int write_score(int score) {
  char buf[DECIMAL_MAX];
  size_t len = format_decimal(buf, score);
  buf[len++] = '\n';
  int fd = open(score_path, O_WRONLY | O_CLOEXEC);
  if (fd == -1) return -1;
  ssize_t n = write(fd, buf, len);
  close(fd);
  return n == (ssize_t)len ? 0 : -1;
}

void oom_protect() {
  int score;
  if (!read_score(&score)) return;
  saved_score = score;
  // Below 0 needs CAP_SYS_RESOURCE, which some containers deny even to
  // root; down to 0 is then as far as it goes.
  if (write_score(score_min) == -1 && score > 0) write_score(0);
}

int oom_unprotect() {
  if (saved_score == INT_MIN) return 0;
  return write_score(saved_score);
}
