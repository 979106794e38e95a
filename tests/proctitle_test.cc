// The process title layer on a fake argument area laid out as the kernel does.
#include "proctitle.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "decimal.h"

namespace {

#define CHECK(cond)                           \
  do {                                        \
    if (!(cond)) {                            \
      fprintf(stderr, "failed: %s\n", #cond); \
      _exit(1);                               \
    }                                         \
  } while (0)

char area[] = "prog\0one\0two words\0HOME=/h\0PATH=/p";
const size_t area_size = sizeof area;  // 35 bytes with the final zero

// In the death-test child: environ and argv point into area, as at exec.
void title_over_fake_area() {
  char *argv[] = {area, area + 5, area + 9, nullptr};
  char *env[] = {area + 19, area + 27, nullptr};
  environ = env;
  proctitle_init(3, argv);
  for (char *p : {argv[0], argv[1], argv[2], env[0], env[1]})
    CHECK(p < area || p >= area + area_size);
  CHECK(strcmp(argv[1], "one") == 0 && strcmp(argv[2], "two words") == 0);
  CHECK(strcmp(getenv("HOME"), "/h") == 0 && strcmp(getenv("PATH"), "/p") == 0);

  proctitle_set(argv[1], 42);
  CHECK(strcmp(area, "one[42]") == 0);
  for (size_t i = strlen("one[42]"); i < area_size; i++) CHECK(area[i] == '\0');
  CHECK(strcmp(argv[2], "two words") == 0 && strcmp(getenv("HOME"), "/h") == 0);

  // Cut to the room there is, always terminated.
  proctitle_set("a title far longer than the thirty-five bytes of the area", 7);
  CHECK(strlen(area) == area_size - 1);
  CHECK(strncmp(area, "a title far longer", 18) == 0);
  proctitle_set("svc", -1);
  CHECK(strcmp(area, "svc[-1]") == 0);
  _exit(0);
}

TEST(ProcTitle, MovesStringsAsideAndWritesTheTitleOverThem) {
  EXPECT_EXIT(title_over_fake_area(), ::testing::ExitedWithCode(0), "");
}

// Strings that are not where the area continues are left where they are.
void non_contiguous_environment() {
  static char other[] = "LANG=C";
  char *argv[] = {area, area + 5, nullptr};
  char *env[] = {other, nullptr};
  environ = env;
  proctitle_init(2, argv);
  CHECK(env[0] == other);
  CHECK(strcmp(argv[1], "one") == 0);
  proctitle_set("x", 0);
  CHECK(strcmp(area, "x[0]") == 0 && strcmp(argv[1], "one") == 0);
  _exit(0);
}

TEST(ProcTitle, LeavesStringsOutsideTheAreaAlone) {
  EXPECT_EXIT(non_contiguous_environment(), ::testing::ExitedWithCode(0), "");
}

TEST(Decimal, FormatsEveryIntLikePrintf) {
  for (long v : {0L, 7L, -1L, 42L, 4194304L, 2147483647L, -2147483648L}) {
    char buf[DECIMAL_MAX], want[32];
    snprintf(want, sizeof want, "%ld", v);
    EXPECT_EQ(format_decimal(buf, v), strlen(want));
    EXPECT_STREQ(buf, want);
  }
}

}  // namespace
