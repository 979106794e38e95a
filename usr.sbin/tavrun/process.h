// Process control, stage by stage, in the order a run goes through them:
// start-up, the report of the first launch, the child's launch, the
// signals, the sinks, the restart policy, one run, what the service's
// life tells, and supervision. Each stage owns its state; what one needs
// of another crosses here.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include "tavrun.h"

// As a pid namespace's first process we are its init: what is left when
// the service ends is ours to end, and we relay and reap until it is gone.
inline bool is_init() {
  return getpid() == 1;
}

// -1 means closed.
inline void close_fd(int *fd) {
  close(*fd);
  *fd = -1;
}

// startup.cc: the pid files, the detach or the foreground.

// Started from cron or with <&-, descriptors 0 to 2 may be closed: they
// are opened on /dev/null, so nothing we open lands there.
void open_standard_descriptors();
// The output file, then the pid files; exits 7, 3 or 2 on failure.
void acquire_resources(const run_config *cfg);
// Forks; the invoker waits for the first launch and never returns. In
// the process that goes on: ST_OK, or the status to end with.
int detach(const run_config *cfg);
// -F: no fork. ST_OK, or the status to end with.
int stay_in_foreground(const run_config *cfg);
int write_supervisor_pidfile();
// 0, or -1 with errno set.
int write_child_pidfile();
const char *child_pidfile_path();
// Child pid file first, then the supervisor's; results ignored.
void remove_pid_files();
// The supervisor's preparation before its first fork: SIGCHLD, the signal
// door (returned, or -1 when it failed, warned), the manager's socket, the
// warning stream, the sinks. *has_terminal: -F in a terminal's foreground.
int prepare_supervisor(const run_config *cfg, bool *has_terminal);

// report.cc: how the first launch's outcome reaches whoever waits for it.

// From now on the outcome goes to waiter: the invoker's readiness pipe
// (a status byte, then the message), or under -F a copy of our standard
// error (the message; the status is ours to exit with).
void report_to(int waiter, bool foreground);
// The invoking process: returns once the first launch is settled, with
// the status and message that launch reported, if any.
[[noreturn]] void await_first_launch(int fd);
// Someone waits for the first launch, and has not been released.
bool launch_awaited();
// The first launch is settled: the invoker may return, and a service
// manager may count the service as started.
void release_waiters();
// Our own failure: to whoever waits for the first launch, else stderr.
[[gnu::format(printf, 3, 4)]] void report_failure(int status, int errnum, const char *fmt, ...);
// The relay writes standard output, and that is the very file standard
// error is: a failed start's report needs no relayed copy.
void report_relay_meets_stderr(bool meets);

// The first child reports through a pipe of its own: a marker byte just
// before its exec, a failure record instead if it failed.
int open_first_launch_report();  // 0, or -1 with errno set
void close_first_launch_report();
// In the supervisor, after the fork: waits until the first child has
// exec'd (ST_OK) or says why it could not (the status; the message goes
// into message, of REPORT_MAX bytes). Closes the pipe.
constexpr size_t REPORT_MAX = 1024;
int first_launch_outcome(char *message, size_t *len);
// Tells the waiter the outcome the supervisor settled on.
void report_outcome(int status, const char *message, size_t len);

// Where a process on its way to the command stands, for its report.
enum class launcher {
  in_place,     // the detached process itself: the waiter hears it
  first_child,  // the supervisor hears it through the report pipe
  later_child,  // only its standard error hears it
};
// In a process on its way to the command: reports and ends it, never
// flushing the stdio buffers it shares with the supervisor.
[[noreturn, gnu::format(printf, 5, 6)]] void launch_failed(launcher who, bool stderr_in_pipe,
                                                           int status, int errnum, const char *fmt,
                                                           ...);
// Just before the exec: the first child tells it is about to run.
void report_about_to_exec(launcher who);

// launch.cc: everything a child does before it becomes the command.

// What a forked child is given.
struct child_plan {
  int pipe[2];         // the output pipe; the child keeps the write end
  int32_t mask;        // the streams that go into it (output_mask bits)
  pid_t group;         // the process group to join, 0: a new one
  bool take_terminal;  // make that group the terminal's foreground group
  launcher who;
};
// plan null: in place. Does not return.
[[noreturn]] void launch_child(const run_config *cfg, const child_plan *plan);

// signals.cc: the signal sets and whom a stop may reach.

// Blocks the signals the supervisor holds for its whole life, saving the
// invoker's mask. False (warned) on failure.
bool hold_signals(const run_config *cfg);
// SIGCHLD's default action, before the first fork. False (warned) on failure.
bool take_sigchld();
// The signalfd our signals are read from; -1 (warned) on failure.
int open_signal_door(const run_config *cfg, bool has_terminal);
// The invoker's mask and SIGCHLD action back, for the command. 0 or -1.
int give_signals_back();
// A group is the service's only while one of our unreaped children is
// in it (see signals.cc for the whole rule).
bool group_pinned(pid_t group);
void signal_and_continue(pid_t target, int sig);
// What the service left behind gets sig: as init every other process of
// the namespace, otherwise the group if it is pinned.
void end_leftovers(pid_t group, int sig);

// sinks.cc: the output file, syslog and standard output, for the relay.

void open_output_file(const run_config *cfg);  // exits 7 on failure
void prepare_sinks(const run_config *cfg);
// The stdout sink is in use and is the file standard error is.
bool sinks_meet_stderr();
void ask_reopen();  // SIGHUP with -H: reopen between two chunks
// Between two chunks, once no sink is owed anything: a reopen asked for,
// and once the output has ended the partial line held.
void sinks_between_chunks(bool output_ended);
// The descriptor of a sink that is owed output (wait for POLLOUT), or -1.
int sinks_owed_fd();
void sinks_resume();
// A record line (with its newline) for every sink, behind what they are owed.
void sinks_record(const char *line, size_t len);
// True while the relay holds bytes the sinks have not had.
bool sinks_hold_bytes();
// One read of the command's pipe, at most *budget bytes unless budget is
// null, passed on; a read that finds the pipe full grows it. LISTEN_MORE
// or LISTEN_ENDED.
int sinks_relay(int fd, size_t *budget, size_t *pipe_room);
bool sinks_hold_memory();
void sinks_give_back_memory();
// Passes on what is held; no byte read is ever dropped.
void flush_output();

// restart.cc: what follows a run that ended with no stop.

void plan_restarts(const run_config *cfg);
// A run shorter than this many seconds is short.
long long short_run_secs();
// The delay in seconds before the next run, given how long the last one
// lasted, or GIVE_UP after the limit of short runs in a row.
constexpr long long GIVE_UP = -1;
long long delay_after(long long run_ms);

// run.cc: one run of the command, from its fork to its reap.

// The current run: one child and the pipe its output comes through.
struct cycle {
  pid_t child = -1;          // -1: none, or reaped
  int pipe[2] = {-1, -1};    // -1 when closed
  bool output_open = false;  // the pipe has not ended
  size_t drain_left = 0;     // after a stop: bytes of the pipe still to relay
  size_t pipe_room = 0;      // the pipe's capacity
  int failed_with = ST_OK;   // a first launch that failed: its status stands for the run's
  long started_ms = 0;       // monotonic, at the fork
  long lasted_ms = 0;        // from the fork to the command's end
  long number = 0;           // the run's, from 1
  pid_t pid = -1;            // the command's, kept past the reap for the record
  int end_code = 0;          // how it ended: CLD_EXITED, CLD_KILLED or CLD_DUMPED,
  int end_status = 0;        // and the exit status or the signal
  bool told = false;         // a child was forked for it, and its end is not told yet
};

enum class start_result {
  started,           // the command runs, or its failed launch is retried later
  pid_file_refused,  // the first launch could not write the child pid file
  fork_failed,
  no_pipe,
};
// Forks the next run. *group is the process group the service's processes
// share, -1 when none is pinned; the run joins it or makes it. errno is
// set for fork_failed and no_pipe.
start_result start_run(cycle *run, const run_config *cfg, pid_t *group, bool has_terminal);
long monotonic_ms();
// The command's end, from its siginfo, and its status: its exit code or
// 128 + the signal that ended it, unless its launch failed with a status
// of its own.
int run_ended(cycle *run, const siginfo_t *end);
// The streams that go into the pipe: as pid 1 with nothing to relay, none.
int32_t output_mask(const run_config *cfg);
void reap_command(cycle *run);
// What the pipe holds now; the output counts as ended when that is nothing.
void drain_what_is_held(cycle *run);
// In a terminal: the terminal back from the command's group once it ended,
// and a Ctrl-Z of the command passed on to the shell.
void take_terminal_back(const cycle *run);
void follow_job_control(const cycle *run);

// record.cc: what the service's life tells a service manager and, with
// -e, the service's own output.

// Takes the manager's socket from NOTIFY_SOCKET (warned if unusable).
void take_notify_socket();
// Where the record lines go: the sinks, or stderr where nothing is relayed.
void plan_records(const run_config *cfg, bool relayed);
// "READY=1", "STOPPING=1": one datagram, never waited for.
void tell_manager(const char *state);
// "run N: pid P started".
void record_run_started(const cycle *run);
// "run N: pid P exited with status S after T s" (or killed by a signal),
// with "; restart in D s" when delay is not -1; and the manager's STATUS=
// line then, status being what -F would exit with.
void record_run_ended(const cycle *run, int status, long long delay);
// "stop: SIGTERM sent to pid P", or "stop" with no command (pid -1).
void record_stop(int sig, pid_t pid);
void record_stop_killed(long long after_secs);
// "gave up after N runs shorter than W s", on stderr and with -e in the output.
void record_gave_up(int limit, long long window_secs);

// supervise.cc: the runs, the stop, the wait point.

// Returns the status to end with once the service is over.
int run_supervisor(const run_config *cfg);
