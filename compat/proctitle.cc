// Process title on the original argv and environment area.
#include "proctitle.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "decimal.h"

// Pages of this buffer are touched only as far as the strings reach.
static const size_t PROCTITLE_SAVE_MAX = 256 * 1024;
static char saved_strings[PROCTITLE_SAVE_MAX];

static char *title_start;  // the original area, free for the title
static size_t title_room;

// Moves each string of vec that lies at *end into the copy; returns false if it ran out.
static bool move_strings(char **vec, int count, char **end, size_t *used) {
  for (int i = 0; i < count; i++) {
    if (vec[i] != *end) continue;  // not contiguous: leave it alone
    size_t len = strlen(vec[i]) + 1;
    if (*used + len > sizeof saved_strings) return false;
    memcpy(saved_strings + *used, vec[i], len);
    *end = vec[i] + len;
    vec[i] = saved_strings + *used;
    *used += len;
  }
  return true;
}

[[gnu::cold]] void proctitle_init(int argc, char **argv) {
  if (argc < 1 || argv[0] == nullptr) return;
  // Measure first; move only if everything fits.
  char *end = argv[0];
  for (int i = 0; i < argc && argv[i] == end; i++) end += strlen(argv[i]) + 1;
  int env_count = 0;
  for (; environ[env_count] != nullptr && environ[env_count] == end; env_count++)
    end += strlen(environ[env_count]) + 1;
  size_t total = (size_t)(end - argv[0]);
  if (total > sizeof saved_strings) return;

  char *start = argv[0];
  char *old_name = program_invocation_name;
  char *old_short = program_invocation_short_name;
  char *cursor = start;
  size_t used = 0;
  move_strings(argv, argc, &cursor, &used);
  move_strings(environ, env_count, &cursor, &used);
  // The names glibc's err and warn print point into the old area too.
  if (old_name >= start && old_name < end)
    program_invocation_name = saved_strings + (old_name - start);
  if (old_short >= start && old_short < end)
    program_invocation_short_name = saved_strings + (old_short - start);
  title_start = start;
  title_room = total;
}

void proctitle_set(const char *name, long pid) {
  if (title_start == nullptr) return;
  char number[DECIMAL_MAX];
  format_decimal(number, pid);
  size_t room = title_room - 1;  // the zero byte at the end
  size_t n = strnlen(name, room);
  memcpy(title_start, name, n);
  const char *tail[] = {"[", number, "]"};
  for (const char *part : tail) {
    size_t len = strnlen(part, room - n);
    memcpy(title_start + n, part, len);
    n += len;
  }
  // A title longer than the arguments runs past their end; the kernel then
  // shows it up to its zero byte, as the last argument byte is no longer zero.
  memset(title_start + n, '\0', title_room - n);
}
