/*
 * Helpers for end-to-end tests of tavrun: each scratch gives a run its own temporary directory,
 * standard output and error captured to files, and a start as a process group of its own. At
 * start-up the test process becomes a child subreaper, and a gtest listener arms a watchdog
 * deadline for each test. Waits poll with wait_until instead of blocking, so a hang becomes a
 * failed expectation. Signals go only to descendants of this process, found by following PPid
 * through /proc. The scratch destructor and the watchdog both call end_all_children, which kills
 * and reaps until no child is left.
 */
#include "harness.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

namespace {
// Detached processes are reparented to us, not to init.
struct become_subreaper {
  become_subreaper() {
    // Orphans of tavrun's detached processes then become our children, which children_of_test,
    // detached_child and wait_detached_exit depend on.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
} subreaper;

// A test that hangs is ended here, before ctest's timeout would kill this
// process with what it started still running: the watchdog kills those,
// by pid, and fails the test. Its state is never destroyed, so the exit
// of the process does not wait for its thread.
struct watchdog_state {
  std::mutex lock;
  std::condition_variable changed;
  // time_point::max() means disarmed, so watch waits without end.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::string test;

  void watch() {
    std::unique_lock<std::mutex> hold(lock);
    while (std::chrono::steady_clock::now() < deadline) changed.wait_until(hold, deadline);
    fprintf(stderr, "watchdog: %s still running after %d s; ending what it started\n", test.c_str(),
            WATCHDOG_SECONDS);
    // Runs on the watchdog thread with the lock held; _exit skips destructors and atexit handlers,
    // so the main thread, still inside the hung test, is never waited for.
    end_all_children();
    _exit(1);
  }
  void arm(std::chrono::steady_clock::time_point when, const std::string &name) {
    std::lock_guard<std::mutex> hold(lock);
    deadline = when;
    test = name;
    changed.notify_one();
  }
};

class watchdog : public ::testing::EmptyTestEventListener {
  watchdog_state *state_ = new watchdog_state;

 public:
  watchdog() {
    // The thread gets the raw state pointer, not the listener.
    std::thread([state = state_] { state->watch(); }).detach();
  }

 private:
  void OnTestStart(const ::testing::TestInfo &info) override {
    // Each test gets WATCHDOG_SECONDS from its own start.
    state_->arm(std::chrono::steady_clock::now() + std::chrono::seconds(WATCHDOG_SECONDS),
                std::string(info.test_suite_name()) + "." + info.name());
  }
  void OnTestEnd(const ::testing::TestInfo &) override {
    // Disarmed between tests, so gtest's own work is never timed.
    state_->arm(std::chrono::steady_clock::time_point::max(), "");
  }
};

struct install_watchdog {
  install_watchdog() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new watchdog);
  }
} watchdog_installed;

long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Monotonic milliseconds, so wall-clock changes cannot move a deadline.
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}
}  // namespace

injected::injected(const char *moment) {
  const char *asan = getenv("ASAN_OPTIONS");
  // An unset ASAN_OPTIONS is saved as an empty string, which the destructor then sets.
  asan_options_ = asan != nullptr ? asan : "";
  // These variables pass to every process started while the object lives, as with
  // foreground_test's scoped block around s.start.
  setenv("LD_PRELOAD", INJECT_LIB, 1);
  setenv("TAVRUN_INJECT", moment, 1);
  // The sanitizer runtime need not come first once the library is ours.
  setenv("ASAN_OPTIONS", (asan_options_ + ":verify_asan_link_order=0").c_str(), 1);
}

injected::~injected() {
  unsetenv("LD_PRELOAD");
  unsetenv("TAVRUN_INJECT");
  setenv("ASAN_OPTIONS", asan_options_.c_str(), 1);
}

std::string tavrun_bin() {
  return TAVRUN_BIN;
}
std::string probe_bin() {
  return PROBE_BIN;
}

std::string usage_text() {
  return "usage: tavrun [-cdefFHrS] [-p child_pidfile] [-P supervisor_pidfile]\n"
         "              [-u user] [-o output_file] [-t title]\n"
         "              [-l syslog_facility] [-s syslog_priority]\n"
         "              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
         "              [-B max_delay_secs] [-n restart_limit] [-k stop_timeout_secs]\n"
         "command arguments ...\n";
}

bool wait_until(const std::function<bool()> &cond, int timeout_ms) {
  // The condition is tested before the deadline, so one already true succeeds even with no time
  // left; otherwise it is polled every 2 ms.
  long deadline = now_ms() + timeout_ms;
  for (;;) {
    if (cond()) return true;
    if (now_ms() > deadline) return false;
    usleep(2000);
  }
}

std::string read_file(const std::string &path) {
  std::string s;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing or unreadable file reads as empty, just like an empty one; pollers rely on that to
  // keep waiting.
  if (fd == -1) return s;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
  close(fd);
  return s;
}

bool file_exists(const std::string &path) {
  struct stat st;
  // lstat, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

void write_file(const std::string &path, const std::string &text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // An ASSERT here leaves only this function, not the calling test.
  ASSERT_NE(fd, -1) << path;
  ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
  close(fd);
}

std::string proc_status(pid_t pid, const std::string &key) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size() + 1, key + ":") == 0) {
      size_t v = line.find_first_not_of(" \t", key.size() + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
  return "";
}

bool pid_alive(pid_t pid) {
  // Zombie (Z) and dead (X) states, and a pid with no /proc entry, all count as not alive.
  std::string state = pid > 0 ? proc_status(pid, "State") : "";
  return !state.empty() && state[0] != 'Z' && state[0] != 'X';
}

bool started_by_test(pid_t pid) {
  if (pid <= 1) return false;
  // Walks up from the parent, so the test process itself does not qualify; an unreadable status
  // gives 0 and ends the walk, as does reaching pid 1.
  for (int depth = 0; pid > 1 && depth < 64; depth++) {
    pid = atoi(proc_status(pid, "PPid").c_str());
    if (pid == getpid()) return true;
  }
  return false;
}

int signal_started(pid_t pid, int sig) {
  // Guards against a pid that has ended and been reused by an unrelated process.
  if (!started_by_test(pid)) {
    ADD_FAILURE() << "refusing to send signal " << sig << " to pid " << pid
                  << ": not a process this test started";
    return -1;
  }
  return kill(pid, sig);
}

int run_shell(const std::string &cmd, int timeout_ms) {
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
    _exit(127);
  }
  int status = wait_exit(pid, timeout_ms);
  // On timeout the shell is killed and reaped, and -1 is still returned.
  if (status == -1) {
    ADD_FAILURE() << "still running after " << timeout_ms << " ms: " << cmd;
    signal_started(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return status;
}

off_t file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::vector<pid_t> children_of_test() {
  std::vector<pid_t> kids;
  std::string self = std::to_string(getpid());
  DIR *d = opendir("/proc");
  if (d == nullptr) return kids;
  while (struct dirent *e = readdir(d)) {
    // Only the numeric entries of /proc are processes.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    pid_t pid = atoi(e->d_name);
    if (proc_status(pid, "PPid") == self) kids.push_back(pid);
  }
  closedir(d);
  return kids;
}

int wait_exit(pid_t pid, int timeout_ms) {
  int status = -1;
  // waitpid with WNOHANG lets the wait time out; status stays -1 then, and a pid that is not our
  // child never matches and also times out.
  bool done = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout_ms);
  return done ? status : -1;
}

// Orphans of a killed process come back to us: repeat until none is left.
void end_all_children() {
  // Each kill can hand the killed process's orphans to us as new children, so rounds repeat, 10 ms
  // apart and at most 100 of them.
  for (int round = 0; round < 100; round++) {
    for (pid_t pid : children_of_test())
      if (started_by_test(pid)) kill(pid, SIGKILL);
    // Zombies still list us as PPid, so they must be reaped before checking for emptiness.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (children_of_test().empty()) break;
    usleep(10000);
  }
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

std::string report_value(const std::string &report, const std::string &key) {
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
  return "<none>";
}

scratch::scratch() {
  // mkdtemp creates the directory 0700; 0755 lets other users, such as one set with -u, search and
  // read it.
  char tmpl[] = "/tmp/tavrun-e2e-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) abort();
  dir = tmpl;
  chmod(dir.c_str(), 0755);
  probe = probe_bin();
}

scratch::~scratch() {
  // Processes are ended first so nothing writes into the directory while it is removed.
  end_all_children();
  std::error_code failed;
  std::filesystem::remove_all(dir, failed);
  if (failed) fprintf(stderr, "could not remove %s: %s\n", dir.c_str(), failed.message().c_str());
}

invocation scratch::run(const std::vector<std::string> &args, const sigset_t *blocked,
                        bool pass_extra_fd, const sigset_t *ignored) {
  invocation inv;
  inv.out_path = path("invoker.out");
  inv.err_path = path("invoker.err");
  std::vector<std::string> words = {tavrun_bin()};
  words.insert(words.end(), args.begin(), args.end());
  // Blocks until exit, with status -1 on timeout; the captured files are read only afterwards.
  inv.status = wait_exit(start(words, blocked, pass_extra_fd, ignored));
  refresh(&inv);
  return inv;
}

pid_t scratch::start(std::vector<std::string> words, const sigset_t *blocked, bool pass_extra_fd,
                     const sigset_t *ignored) const {
  std::string out_path = path("invoker.out"), err_path = path("invoker.err");
  std::vector<char *> argv;
  // argv points into the words copy, which lives until the exec or the return.
  for (std::string &w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // 126 marks a failed setup and 127 a failed exec, so neither can pass for tavrun's own usage
    // status 1.
    if (in == -1 || out == -1 || err == -1 || chdir(dir.c_str()) == -1) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (pass_extra_fd) dup2(in, EXTRA_FD);
    close_range(3, EXTRA_FD - 1, 0);
    // Only descriptors 0 to 2 survive, plus EXTRA_FD, a copy of /dev/null, when pass_extra_fd is
    // set.
    close_range(pass_extra_fd ? EXTRA_FD + 1 : EXTRA_FD, ~0U, 0);
    umask(022);
    setpgid(0, 0);  // a job of its own, as a shell would start it
    sigset_t mask;
    sigemptyset(&mask);
    if (blocked != nullptr) mask = *blocked;
    // The mask passes through exec, so it is always set explicitly and the test's own mask does
    // not leak in.
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    for (int sig = 1; ignored != nullptr && sig < NSIG; sig++)
      if (sigismember(ignored, sig) == 1) signal(sig, SIG_IGN);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

void scratch::refresh(invocation *inv) const {
  inv->out = read_file(inv->out_path);
  inv->err = read_file(inv->err_path);
}

pid_t wait_new_pid_in(const std::string &path, pid_t old, int timeout_ms) {
  pid_t pid = -1;
  wait_until(
      [&] {
        std::string text = read_file(path);
        // Requiring the trailing newline avoids reading a pid file mid-write, such as "12" on its
        // way to "123\n".
        if (text.empty() || text.back() != '\n') return false;
        pid = atoi(text.c_str());
        // wait_pid_in passes old as -1, so any positive pid is accepted.
        return pid > 0 && pid != old;
      },
      timeout_ms);
  return pid > 0 && pid != old ? pid : -1;
}

pid_t wait_pid_in(const std::string &path, int timeout_ms) {
  return wait_new_pid_in(path, -1, timeout_ms);
}

std::string proc_title(pid_t pid) {
  std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
  // cmdline separates arguments with NULs; they become spaces and trailing ones are trimmed.
  for (char &c : cmdline)
    if (c == '\0') c = ' ';
  while (!cmdline.empty() && cmdline.back() == ' ') cmdline.pop_back();
  return cmdline;
}

int exit_code(int status) {
  // A process killed by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t detached_child() {
  for (pid_t pid : children_of_test()) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name in stat may hold spaces or ')', so fields are read after the last ')':
    // state, ppid, pgrp, session.
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(close_paren + 2));
    std::string state, ppid, pgrp, session;
    fields >> state >> ppid >> pgrp >> session;
    // A child whose session id is its own pid is a session leader, as after setsid.
    if (session == std::to_string(pid)) return pid;
  }
  return -1;
}

int wait_detached_exit() {
  int status = -1;
  // Reaps any child, not a given pid, and returns the first one's exit code.
  bool ended = wait_until([&] { return waitpid(-1, &status, WNOHANG) > 0; });
  return ended ? exit_code(status) : -1;
}

struct passwd *scratch::give_to(const char *user) {
  struct passwd *pw = getpwnam(user);
  if (pw == nullptr || chown(dir.c_str(), pw->pw_uid, pw->pw_gid) == -1) return nullptr;
  std::error_code failed;
  std::filesystem::copy_file(probe_bin(), path("probe"), failed);
  // The copy in the directory now owned by the user replaces the built probe for this scratch.
  if (failed || chmod(path("probe").c_str(), 0755) == -1) return nullptr;
  probe = path("probe");
  return pw;
}

bool private_mount(const char *path) {
  if (unshare(CLONE_NEWNS) == -1) return false;
  // Mount events made private recursively, so the tmpfs below stays out of the parent namespace.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1) return false;
  return mount("tavrun-test", path, "tmpfs", 0, "mode=0755") == 0;
}

bool private_dev_log(int sock) {
  if (!private_mount("/dev")) return false;
  // A fresh tmpfs /dev has no null device; chmod afterwards because the umask trims mknod's mode.
  if (mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) == -1) return false;
  if (chmod("/dev/null", 0666) == -1) return false;
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  strcpy(addr.sun_path, "/dev/log");
  // Binding creates /dev/log, so syslog messages sent there reach the test's socket.
  if (bind(sock, (struct sockaddr *)&addr, sizeof addr) == -1) return false;
  return chmod("/dev/log", 0666) == 0;
}

pid_t seen_from_here(pid_t inner) {
  DIR *proc = opendir("/proc");
  pid_t found = -1;
  // Scanning stops at the first match; NSpid's last field is the pid in the innermost namespace,
  // so "4242\t1" matches inner 1 at pid 4242.
  while (struct dirent *e = proc != nullptr && found == -1 ? readdir(proc) : nullptr) {
    pid_t pid = atoi(e->d_name);
    std::string ids = proc_status(pid, "NSpid");
    size_t tab = ids.rfind('\t');
    if (pid > 1 && tab != std::string::npos && atoi(ids.c_str() + tab + 1) == inner &&
        started_by_test(pid))
      found = pid;
  }
  if (proc != nullptr) closedir(proc);
  return found;
}
