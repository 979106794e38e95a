// Fuzzes the command-line parser: words separated by NUL bytes.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "tavrun.h"

// argv holds the program name, up to MAX_WORDS words and the closing null.
static const size_t MAX_WORDS = 64;

// Each table ends at an entry whose keyword is null.
static bool in_table(int code, const syslog_code *table) {
  for (; table->keyword != nullptr; table++)
    if (table->code == code) return true;
  return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static char text[65536];
  // One byte is kept for the terminating NUL.
  if (size >= sizeof text) return 0;
  memcpy(text, data, size);
  text[size] = '\0';
  char *argv[MAX_WORDS + 2];
  int argc = 0;
  argv[argc++] = (char *)"tavrun";
  // Because word may equal text + size, an empty input gives one empty word and "a\0" gives "a"
  // and "".
  for (char *word = text; argc <= (int)MAX_WORDS && word <= text + size; word += strlen(word) + 1)
    argv[argc++] = word;
  argv[argc] = nullptr;

  // getopt prints nothing for bad options.
  opterr = 0;
  run_config cfg;
  parse_result r = parse_args(argc, argv, &cfg);
  if (r.status != ST_OK) {
    bool known = r.status == ST_FAILURE || r.status == ST_PRIORITY || r.status == ST_FACILITY ||
                 r.status == ST_NUMBER;
    // ST_FAILURE must come without a message, and every other error status with one.
    if (!known || (r.message == nullptr) != (r.status == ST_FAILURE)) __builtin_trap();
    return 0;
  }
  if (r.message != nullptr) {  // -h, --help or --version: the text to print
    if (strncmp(r.message, "usage: tavrun ", 14) != 0 && strncmp(r.message, "tavrun ", 7) != 0)
      __builtin_trap();
    return 0;
  }
  // The command must lie inside argv after the program name and must not be its closing null.
  if (cfg.command < argv + 1 || cfg.command >= argv + argc || cfg.command[0] == nullptr)
    __builtin_trap();
  if (cfg.title == nullptr || cfg.syslog_tag == nullptr) __builtin_trap();
  // output_mask is held to the range 0 to 3.
  if (cfg.output_mask < 0 || cfg.output_mask > 3 || cfg.restart_delay_secs < 0) __builtin_trap();
  // -B and -n restart, and the backoff starts from the delay; -k is never negative.
  bool policy = cfg.backoff_max_secs != 0 || cfg.restart_limit != 0;
  if ((policy && cfg.restart_delay_secs == 0) || cfg.stop_timeout_secs < 0 ||
      (cfg.backoff_max_secs != 0 && cfg.backoff_max_secs < cfg.restart_delay_secs))
    __builtin_trap();
  if (!in_table(cfg.syslog_priority, priority_table) ||
      !in_table(cfg.syslog_facility, facility_table))
    __builtin_trap();
  return 0;
}
