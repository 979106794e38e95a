// Command line: options into run_config, syslog keywords into codes.
#include <err.h>
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tavrun.h"

// Codes are the facility number shifted left by 3, the same values as syslog.h's LOG_ facility
// constants (daemon: 3 << 3 = 24). The nullptr keyword ends the table and its -1 is what a failed
// lookup returns.
const syslog_code facility_table[] = {
    {"auth", 32},    {"authpriv", 80}, {"console", 112},  {"cron", 72},    {"daemon", 24},
    {"ftp", 88},     {"kern", 0},      {"lpr", 48},       {"mail", 16},    {"mark", 192},
    {"news", 56},    {"ntp", 96},      {"security", 104}, {"syslog", 40},  {"user", 8},
    {"uucp", 64},    {"local0", 128},  {"local1", 136},   {"local2", 144}, {"local3", 152},
    {"local4", 160}, {"local5", 168},  {"local6", 176},   {"local7", 184}, {nullptr, -1},
};

// Aliases share a code: err and error 3, warn and warning 4, emerg and panic 0. It also ends in
// the -1 sentinel.
const syslog_code priority_table[] = {
    {"alert", 1}, {"crit", 2},    {"debug", 7},  {"emerg", 0},  {"err", 3},
    {"error", 3}, {"info", 6},    {"none", 16},  {"notice", 5}, {"panic", 0},
    {"warn", 4},  {"warning", 4}, {nullptr, -1},
};

// A macro so usage_text and help_text can both be built from the same literal by concatenation.
#define USAGE                                                                     \
  "usage: tavrun [-cdefFHrS] [-p child_pidfile] [-P supervisor_pidfile]\n"        \
  "              [-u user] [-o output_file] [-t title]\n"                         \
  "              [-l syslog_facility] [-s syslog_priority]\n"                     \
  "              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"      \
  "              [-B max_delay_secs] [-n restart_limit] [-k stop_timeout_secs]\n" \
  "command arguments ...\n"

static const char usage_text[] = USAGE;

// -h and --help: the usage text, then what each option does.
static const char help_text[] = USAGE
    "\n"
    "  -B secs      back off: double the restart delay while runs stay short, to secs\n"
    "  -c           run in / instead of the directory tavrun was started in\n"
    "  -d           start each line of the output file or stdout with its time (UTC)\n"
    "  -e           record each run's start and end, and each stop, in the output\n"
    "  -F           stay in the foreground; exit with the status of the last run\n"
    "  -f           point the standard streams at /dev/null after the start\n"
    "  -H           reopen the output file on SIGHUP (for log rotation)\n"
    "  -h           print this help (also --help); --version prints the version\n"
    "  -k secs      a stop waits at most secs for the service, then sends SIGKILL\n"
    "  -l facility  send the output to syslog with this facility (default daemon)\n"
    "  -m mask      streams to relay: 1 stdout, 2 stderr, 3 both (default), 0 none\n"
    "  -n count     give up after count short runs in a row (under 10 s, or 2 x -B)\n"
    "  -o file      append the output to file, created with mode 0600\n"
    "  -P file      write the supervisor's process id to file\n"
    "  -p file      write the command's process id to file, the newest run's\n"
    "  -R secs      restart the command secs after it exits\n"
    "  -r           restart the command 1 s after it exits (-R 1)\n"
    "  -S           send the output to syslog (facility daemon, priority notice)\n"
    "  -s priority  send the output to syslog with this priority (default notice)\n"
    "  -T tag       send the output to syslog with this tag (default tavrun)\n"
    "  -t title     the supervisor's process title (default: the command as written)\n"
    "  -u user      run the command as user, with the environment a login gives\n"
    "Any of -p, -P, -o, -r, -R, -B, -n, -k, -d, -e and the syslog options keeps\n"
    "tavrun as the command's supervisor; without them it becomes the command.\n";

// '+' keeps glibc from reordering: the first non-option starts the command.
// The second 'l' is inert, as getopt takes the first match.
static const char option_string[] = "+cfFHSp:P:ru:o:s:l:t:l:m:R:T:hB:n:k:de";

// Asked for, these print on standard output and end with status 0.
enum { VERSION_WANTED = 256 };
// --help maps to 'h', so both spellings reach the same case; VERSION_WANTED is above every char
// value, so it cannot clash with an option letter.
static const struct option long_options[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, VERSION_WANTED},
    {nullptr, 0, nullptr, 0},
};
static const char version_text[] = "tavrun " TAVRUN_VERSION "\n";

// All of this runs at start-up only: gnu::cold keeps it off the pages a
// waiting supervisor keeps resident.

[[gnu::cold]] int find_syslog_code(const char *name, const syslog_code *table) {
  for (; table->keyword != nullptr; table++)
    if (strcmp(name, table->keyword) == 0) return table->code;
  // No match leaves table on the sentinel, so its -1 comes back; apply_option tests for that.
  return table->code;
}

// Base 0, must be positive and fit in 32 bits; trailing text is ignored.
static bool parse_restart_delay(const char *text, int32_t *value) {
  char *end;
  errno = 0;
  // Base 0 takes 0x for hex and a leading 0 for octal, so "010" gives 8 and "5s" gives 5; zero and
  // negatives fail.
  long n = strtol(text, &end, 0);
  if (end == text || errno == ERANGE || n <= 0 || n > INT32_MAX) return false;
  *value = (int32_t)n;
  return true;
}

// Decimal digits and nothing else, from low to INT32_MAX.
static bool parse_count(const char *text, long low, int32_t *value) {
  char *end;
  errno = 0;
  long n = strtol(text, &end, 10);
  // The first-character test rejects an empty string, leading blanks and a sign that strtol would
  // accept, and the end test rejects trailing text: "+3", " 3" and "3x" all fail. low is 1 for -B
  // and -n, 0 for -k.
  if (*text < '0' || *text > '9' || *end != '\0' || errno == ERANGE || n < low || n > INT32_MAX)
    return false;
  *value = (int32_t)n;
  return true;
}

// Base 10, 0 to 3; trailing text is ignored.
static bool parse_output_mask(const char *text, int32_t *value) {
  char *end;
  // "3abc" gives 3; "", "-1" and anything above 3 fail, including values strtol clamps.
  long n = strtol(text, &end, 10);
  if (end == text || n < 0 || n > (MASK_STDOUT | MASK_STDERR)) return false;
  *value = (int32_t)n;
  return true;
}

static void set_defaults(run_config *cfg) {
  // Zeroing first leaves every pointer null and every number 0, and parse_args reads 0 as an
  // option not given.
  memset(cfg, 0, sizeof *cfg);
  cfg->keep_cwd = true;
  cfg->keep_stdio = true;
  // 24 is daemon and 5 is notice in the tables above, the defaults the help text names.
  cfg->syslog_facility = 24;
  cfg->syslog_priority = 5;
  cfg->syslog_tag = "tavrun";
  cfg->output_mask = MASK_STDOUT | MASK_STDERR;
}

static const parse_result parsed_ok = {ST_OK, nullptr};
// A failure with no message means the usage text; parse_command_line tells these apart.
static const parse_result usage_wanted = {ST_FAILURE, nullptr};

// Acts on one option letter; returns parsed_ok or the failure.
static parse_result apply_option(int letter, char *arg, run_config *cfg) {
  // Options apply in command-line order, so a later -r or -R replaces an earlier delay. -T, -s and
  // -l also turn syslog on; -m does not.
  switch (letter) {
    case 'c': cfg->keep_cwd = false; break;
    case 'd': cfg->stamp = true; break;
    case 'e': cfg->record = true; break;
    case 'f': cfg->keep_stdio = false; break;
    case 'F': cfg->foreground = true; break;
    case 'H': cfg->reopen_on_hup = true; break;
    case 'S': cfg->use_syslog = true; break;
    case 'p': cfg->child_pidfile = arg; break;
    case 'P': cfg->supervisor_pidfile = arg; break;
    case 'r': cfg->restart_delay_secs = 1; break;
    case 'u': cfg->user = arg; break;
    case 'o': cfg->output_file = arg; break;
    case 't': cfg->title = arg; break;
    case 'T':
      cfg->syslog_tag = arg;
      cfg->use_syslog = true;
      break;
    case 's':
      cfg->syslog_priority = find_syslog_code(arg, priority_table);
      if (cfg->syslog_priority == -1) return {ST_PRIORITY, "unrecognized syslog priority"};
      cfg->use_syslog = true;
      break;
    case 'l':
      cfg->syslog_facility = find_syslog_code(arg, facility_table);
      if (cfg->syslog_facility == -1) return {ST_FACILITY, "unrecognized syslog facility"};
      cfg->use_syslog = true;
      break;
    case 'm':
      if (!parse_output_mask(arg, &cfg->output_mask))
        return {ST_NUMBER, "unrecognized listening mask"};
      break;
    case 'R':
      if (!parse_restart_delay(arg, &cfg->restart_delay_secs))
        return {ST_NUMBER, "invalid restart delay"};
      break;
    case 'B':
      if (!parse_count(arg, 1, &cfg->backoff_max_secs)) return {ST_NUMBER, "invalid backoff limit"};
      break;
    case 'n':
      if (!parse_count(arg, 1, &cfg->restart_limit)) return {ST_NUMBER, "invalid restart limit"};
      break;
    case 'k':
      if (!parse_count(arg, 0, &cfg->stop_timeout_secs)) return {ST_NUMBER, "invalid stop timeout"};
      break;
    // Returning text with ST_OK stops parsing at once; later options are not checked.
    case 'h': return {ST_OK, help_text};
    case VERSION_WANTED: return {ST_OK, version_text};
    // Covers getopt's '?' for an unknown letter or a missing argument; getopt has already printed
    // its own diagnostic.
    default: return usage_wanted;
  }
  return parsed_ok;
}

[[gnu::cold]] parse_result parse_args(int argc, char **argv, run_config *cfg) {
  set_defaults(cfg);
  bool title_given = false;
  // getopt names argv[0] in its own diagnostics; ours use the short name.
  char *name = argc > 0 ? argv[0] : nullptr;
  // argv[0] is put back below, so the caller sees its argv unchanged.
  if (argc > 0) argv[0] = program_invocation_short_name;
  // This lets parse_args run again in the same process and start from the first argument.
  optind = 0;  // glibc: full reinitialisation
  parse_result r = parsed_ok;
  for (;;) {
    int letter = getopt_long(argc, argv, option_string, long_options, nullptr);
    if (letter == -1) break;
    r = apply_option(letter, optarg, cfg);
    // The first failure, or a help or version request, ends the loop.
    if (r.status != ST_OK || r.message != nullptr) break;
    // Remembered so an explicit -t is not replaced by the command name below.
    if (letter == 't') title_given = true;
  }
  if (argc > 0) argv[0] = name;
  if (r.status != ST_OK || r.message != nullptr) return r;
  // -B and -n restart, after -r's delay unless -R gave one; the backoff
  // starts from that delay, so it can be no shorter.
  bool restart_policy = cfg->backoff_max_secs != 0 || cfg->restart_limit != 0;
  // "-n 3" alone gives a 1 s delay; "-B 60 -R 5" keeps 5; "-B 2 -R 5" fails below, since 2 < 5.
  if (restart_policy && cfg->restart_delay_secs == 0) cfg->restart_delay_secs = 1;
  if (cfg->backoff_max_secs != 0 && cfg->backoff_max_secs < cfg->restart_delay_secs)
    return {ST_NUMBER, "invalid backoff limit"};
  // The '+' in option_string stops at the first non-option, so in "tavrun -S ls -l" the -l goes to
  // ls; nothing left means no command, and the usage text.
  if (optind >= argc) return usage_wanted;
  // Points into argv without copying, so argv must outlive cfg; the null entry that ends argv ends
  // the command.
  cfg->command = argv + optind;
  if (!title_given) cfg->title = cfg->command[0];
  return parsed_ok;
}

void print_usage() {
  // sizeof minus 1 leaves out the terminating NUL.
  fwrite(usage_text, 1, sizeof usage_text - 1, stderr);
  exit(ST_FAILURE);
}

[[gnu::cold]] run_config parse_command_line(int argc, char **argv) {
  run_config cfg;
  parse_result r = parse_args(argc, argv, &cfg);
  // Three outcomes: the config, a message for stdout with status 0, or a failure.
  if (r.status == ST_OK && r.message == nullptr) return cfg;
  if (r.status == ST_OK) {
    // The flush is checked so a write error on stdout exits with failure rather than 0.
    if (fputs(r.message, stdout) == EOF || fflush(stdout) == EOF) err(ST_FAILURE, "write error");
    exit(ST_OK);
  }
  // Failures without a message print the usage text; the others exit through errx with their own
  // status, such as ST_PRIORITY.
  if (r.message == nullptr) print_usage();
  errx(r.status, "%s", r.message);
}
