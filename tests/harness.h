// Running the real binary in a temporary directory and watching what it
// leaves: files, processes in /proc. The test process is a child
// subreaper, so detached processes come back to it and can be reaped.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

constexpr int DEADLINE_MS = 10000;
constexpr int EXTRA_FD = 7;

// Polls cond every few milliseconds until it holds or timeout_ms passes.
bool wait_until(const std::function<bool()> &cond, int timeout_ms = DEADLINE_MS);

std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
void write_file(const std::string &path, const std::string &text);

// Live and not a zombie.
bool pid_alive(pid_t pid);
// True if pid is this test process's descendant: something it started
// (the test is a subreaper, so detached processes and orphans stay below it).
bool started_by_test(pid_t pid);
// The only way tests signal a process: refuses (a test failure) any pid
// not above 1 or not started by the test, since a failed lookup's -1
// would signal every process on the machine. Returns kill's result, or -1.
int signal_started(pid_t pid, int sig);
// Runs cmd with sh -c; returns its wait status, or -1 (after killing the
// shell) if it has not ended within timeout_ms.
int run_shell(const std::string &cmd, int timeout_ms = DEADLINE_MS);
// Size of a file, or -1: waits on a growing file look at this, not its content.
off_t file_size(const std::string &path);
// Children of this process, from /proc.
std::vector<pid_t> children_of_test();
// The detached process among the test's children: the one leading its own
// session (zombies included, so one that already ended is found too).
pid_t detached_child();
// Waits for any child of the test to end, as the detached process does
// once the invoker is gone; returns its exit code, or -1.
int wait_detached_exit();
// Waits for pid (a child of the test) to end; returns its wait status or -1.
int wait_exit(pid_t pid, int timeout_ms = DEADLINE_MS);
// SIGKILLs and reaps every process the test started.
void end_all_children();
// A line of /proc/PID/status ("Uid", "SigBlk", ...), value only.
std::string proc_status(pid_t pid, const std::string &key);
// Waits until path holds a pid; returns it, or -1.
pid_t wait_pid_in(const std::string &path, int timeout_ms = DEADLINE_MS);
// Waits until path holds a pid other than old; returns it, or -1.
pid_t wait_new_pid_in(const std::string &path, pid_t old, int timeout_ms = DEADLINE_MS);
// The process title as ps shows it: the command line, NULs as spaces, trimmed.
std::string proc_title(pid_t pid);
// The pid this test sees for the process of its own that a nested pid
// namespace knows as inner; -1 once it is gone.
pid_t seen_from_here(pid_t inner);
// Exit code of a wait status, or -1 if it did not exit normally.
int exit_code(int status);
// Reads key=value lines written by the probe.
std::string report_value(const std::string &report, const std::string &key);

struct invocation {
  int status = -1;  // wait status of the invoking process
  std::string out;  // what the invoker's standard output received so far
  std::string err;  // and its standard error
  std::string out_path;
  std::string err_path;
};

// A scratch directory, removed at the end of each test, with the binary's helpers.
class scratch {
 public:
  scratch();
  ~scratch();
  std::string dir;
  std::string probe;  // probe_bin(), or the copy give_to made
  std::string path(const std::string &name) const {
    return dir + "/" + name;
  }

  // Runs tavrun with args in dir, in a process group of its own, standard
  // input the null device, standard output and error to files, umask 022,
  // no other descriptor (but an extra one on the null device as EXTRA_FD
  // if asked); waits for the invoking process only.
  // Signals in ignored start ignored, as some service managers leave them.
  invocation run(const std::vector<std::string> &args, const sigset_t *blocked = nullptr,
                 bool pass_extra_fd = false, const sigset_t *ignored = nullptr);
  // Starts words (a command and its arguments) the way run starts tavrun,
  // without waiting; returns its pid, a child of the test.
  pid_t start(std::vector<std::string> words, const sigset_t *blocked = nullptr,
              bool pass_extra_fd = false, const sigset_t *ignored = nullptr) const;
  // Looks the user up and gives it the directory, so a command running as
  // that user can write its reports there, with a copy of the probe it can
  // run wherever the build is; nullptr if any of that fails.
  struct passwd *give_to(const char *user);
  // Re-reads the invoker's output files (detached processes may add to them).
  void refresh(invocation *inv) const;
};

// While it lives, tavrun runs with inject.cc preloaded, acting at moment.
class injected {
 public:
  explicit injected(const char *moment);
  ~injected();

 private:
  std::string asan_options_;
};

// In a process of the test's (a forked helper): a private mount namespace
// whose /dev holds only /dev/null and sock, bound as /dev/log. False
// where that cannot be made (no root).
bool private_dev_log(int sock);
// The same, with an empty directory of its own on path.
bool private_mount(const char *path);

std::string tavrun_bin();
std::string probe_bin();
std::string usage_text();
