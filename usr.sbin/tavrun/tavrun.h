// Records and variables shared by the parts of tavrun.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#include "logsock.h"
#include "nowait.h"

// Exit statuses; each tells the stage that failed.
enum exit_status {
  ST_OK = 0,        // the invoking process, once the detach succeeded
  ST_FAILURE = 1,   // usage, run-time failures, every end of a detached supervisor
  ST_PIDFILE = 2,   // a pid file cannot be opened
  ST_RUNNING = 3,   // a pid file is held by a running process
  ST_PRIORITY = 4,  // unknown syslog priority keyword
  ST_FACILITY = 5,  // unknown syslog facility keyword
  ST_NUMBER = 6,    // bad output mask, restart delay, backoff, limit or stop timeout
  ST_OUTPUT = 7,    // the output file cannot be opened
};

// Bits of run_config.output_mask: which of the command's streams go into the pipe.
enum { MASK_STDOUT = 1, MASK_STDERR = 2 };

// The parsed command line. Filled once, read-only afterwards. Text fields
// point into the argument vector, which stays valid for the whole run.
struct run_config {
  bool keep_cwd;
  bool keep_stdio;
  bool use_syslog;
  bool reopen_on_hup;              // -H: SIGHUP reopens the output file
  bool foreground;                 // -F: no detach; the exit status is the command's
  bool record;                     // -e: a line for each run's start and end, each stop
  bool stamp;                      // -d: each line in the file or on stdout starts with its time
  const char *child_pidfile;       // null: none
  const char *supervisor_pidfile;  // null: none
  int32_t restart_delay_secs;      // 0: no restart; -B and -n imply -r
  int32_t backoff_max_secs;        // -B: 0, no backoff
  int32_t restart_limit;           // -n: short runs in a row before giving up; 0, never
  int32_t stop_timeout_secs;       // -k: 0, a stop waits for ever
  const char *user;                // null: keep the invoker's credentials
  const char *output_file;         // null: none
  const char *title;
  int syslog_facility;
  int syslog_priority;
  const char *syslog_tag;
  int32_t output_mask;
  char **command;  // null-terminated, at least one word
};

// How the relay writes to the output file: write(2), or a test's stand-in.
using file_writer = ssize_t (*)(int fd, const void *data, size_t len);

// Output settings handed to the relay, filled once before the first fork.
struct logpar {
  int32_t use_syslog;
  int32_t syslog_priority;
  int32_t keep_stdio;
  int32_t output_fd;      // -1: no output file
  bool output_waits;      // the output file may stall (a FIFO): ours, made non-blocking
  nowait_fd stdout_sink;  // standard output, never blocked on unless a regular file
  logsock *log;           // the syslog connection, when use_syslog
  file_writer write_file = write;
  bool stamp = false;  // -d: each line to the file or stdout behind its time
};

// One row of a syslog keyword table; a table ends with {nullptr, -1}.
struct syslog_code {
  const char *keyword;
  int code;
};

extern const syslog_code facility_table[];
extern const syslog_code priority_table[];

// Code of the first row whose keyword equals name exactly, or -1.
int find_syslog_code(const char *name, const syslog_code *table);

// Outcome of parsing: status ST_OK, or the exit status with its message.
// A failure with no message means: print the usage text. ST_OK with a
// message (-h, --help, --version): print it on standard output, exit 0.
struct parse_result {
  int status;
  const char *message;
};

// Fills cfg from the argument vector without printing or exiting.
// Resets getopt, so it may be called more than once in a process.
parse_result parse_args(int argc, char **argv, run_config *cfg);

// parse_args for main: prints the message or usage text and exits on failure.
run_config parse_command_line(int argc, char **argv);

// Writes the usage text to standard error in one write and exits 1.
[[noreturn]] void print_usage();

// A line goes out in pieces of at most LBUF_SIZE - 1 bytes.
constexpr size_t LBUF_SIZE = 4096;
// One read takes up to the pipe's capacity, which the supervisor sets to
// this size, behind a partial line held from the read before.
constexpr size_t READ_SIZE = 262144;
constexpr size_t RELAY_BUF_SIZE = READ_SIZE + LBUF_SIZE;

// The sinks, in the order each chunk goes to them.
enum { SINK_SYSLOG, SINK_FILE, SINK_STDOUT, SINKS };

// A sink's failure streak is told once. A failure that gives up the rest
// of a line leaves the sink torn: it gets a newline before anything else.
struct sink_state {
  bool failing;
  bool mid_line;  // the last byte it took was not a newline
  bool torn;
};

// "2026-12-09T10:15:02.123Z ": UTC, RFC 3339 with milliseconds, a space.
constexpr size_t STAMP_LEN = 25;

// Where a chunk, base[start, end), is on its way through the sinks: the
// sink at hand still has base[at, end) to take, the sinks after it all.
// base is the relay's buffer, or the record line's.
struct chunk_cursor {
  const char *base;
  int sink;
  size_t start, at, end;
  size_t line_start;  // the start of the line at is in
  size_t progress;    // syslog: what a stream socket took of the message at at
  bool lines;         // complete lines: one message, and one NUL cut, each
  bool starts_line;   // start is where a line starts, not a piece's continuation
  // -d: a line starting before fresh_from has stamps[0], later stamps[1];
  // a run of stamped lines is staged for one write: staged bytes, of
  // which staged_at are written, standing for base[at, staged_to).
  size_t fresh_from;
  const char *stamps[2];
  size_t staged, staged_at, staged_to;
};

// The relay's whole state, passed to each of its functions.
struct relay {
  char *buf = nullptr;    // RELAY_BUF_SIZE bytes
  size_t held = 0;        // data bytes at the start of buf
  size_t sent = 0;        // buf[0, sent) has reached every sink
  size_t high_water = 0;  // how far reads filled buf since its pages went back
  size_t last_read = 0;   // what the last read took
  bool owing = false;     // a sink that must not block could not take all of owed
  chunk_cursor owed = {};
  sink_state sinks[SINKS] = {};
  bool line_open = false;            // the last chunk passed on ended inside a line
  size_t fresh_from = 0;             // -d: where the last read's bytes begin in buf
  char held_stamp[STAMP_LEN] = {};   // the time of the read that began the held line
  char fresh_stamp[STAMP_LEN] = {};  // the time of the last read
  size_t records = 0;                // bytes of record lines waiting, in relay_records
  bool ended = false;                // the output ended: the partial line goes once nothing is owed
  size_t stage_high_water = 0;       // -d: how far runs filled the stage since its pages went back
};

// A buffer for a relay's buf. It lies in .bss past the program's own small
// variables, which then share their pages, not pages beyond it.
char *relay_storage();

// Reads once from fd, at most *budget bytes (taken off it) unless budget is
// null, and passes on the lines it completed: a regular output file gets
// all of them in one write (a line longer than LBUF_SIZE - 1 bytes cut
// into pieces, each its own write), a sink that may stall writes of at
// most LBUF_SIZE - 1 bytes, syslog one message per line. Returns
// LISTEN_MORE while the output goes on, LISTEN_ENDED once it has ended.
// Must not be called while the relay owes output (relay_sink_fd).
enum { LISTEN_ENDED = 0, LISTEN_MORE = 1 };
int listen_child(relay *r, int fd, const logpar *lp, size_t *budget);

// The sink that could not take a chunk without blocking and must be
// waited for (POLLOUT) before the pipe is read again, or -1.
int relay_sink_fd(const relay *r, const logpar *lp);

// Sends on what a waiting sink is owed; true once nothing is owed.
bool relay_resume(relay *r, const logpar *lp);

// Passes on a partial line still held, so no byte read is ever dropped.
void flush_held_output(relay *r, const logpar *lp);

// Queues a record line (line, with its newline, at most RECORD_MAX bytes)
// behind everything read before it, stamped for the file and stdout with
// stamp, and sends it on at once if no sink is owed anything. A sink in the
// middle of a line gets a newline first. False (dropped) when the queue is
// full, which takes the few events that can come while a sink stalls.
constexpr size_t RECORD_MAX = 256;
bool relay_record(relay *r, const logpar *lp, const char *stamp, const char *line, size_t len);

// True while the relay holds bytes some sink has not had: a partial line
// or a record line.
bool relay_holds_output(const relay *r);

// The time now as a stamp, STAMP_LEN bytes at out.
void relay_stamp_now(char *out);

// The output file was reopened: a new file has no torn line to end.
void relay_new_output_file(relay *r);

// True while a flood's pages of the buffer are still resident; after a
// quiet moment relay_give_back_memory returns them, keeping the first page.
bool relay_holds_memory(const relay *r);
void relay_give_back_memory(relay *r);
