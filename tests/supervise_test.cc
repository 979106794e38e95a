// Supervised mode end to end: relay, pid files, SIGTERM, restarts.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <sstream>

#include "harness.h"

namespace {

struct supervised {
  invocation inv;
  pid_t supervisor = -1;
};

// Starts tavrun with -P s.pid; the supervisor is the test's detached child.
supervised start(scratch &s, std::vector<std::string> args, const sigset_t *ignored = nullptr) {
  supervised run;
  args.insert(args.begin(), {"-P", s.path("s.pid")});
  run.inv = s.run(args, nullptr, false, ignored);
  EXPECT_EQ(exit_code(run.inv.status), 0) << run.inv.err;
  // The invoker returns once the first launch is settled: it is there.
  run.supervisor = detached_child();
  EXPECT_GT(run.supervisor, 0);
  return run;
}

// The supervisor always ends with status 1 and removes its pid files.
void expect_clean_end(scratch &s, const supervised &run) {
  EXPECT_EQ(exit_code(wait_exit(run.supervisor)), 1);
  EXPECT_FALSE(file_exists(s.path("s.pid")));
  EXPECT_FALSE(file_exists(s.path("c.pid")));
}

TEST(Supervised, OutputMaskSelectsTheStreamsThatReachTheFile) {
  struct mask_case {
    const char *mask;
    const char *file;
    const char *invoker_out;
    const char *invoker_err;
  };
  const mask_case cases[] = {{"3", "out\nerr\n", "", ""},
                             {"1", "out\n", "", "err\n"},
                             {"2", "err\n", "out\n", ""},
                             {"0", "", "out\n", "err\n"}};
  for (const mask_case &c : cases) {
    scratch s;
    supervised run =
        start(s, {"-o", "out.log", "-m", c.mask, "sh", "-c", "echo out; sleep 0.05; echo err >&2"});
    expect_clean_end(s, run);
    s.refresh(&run.inv);
    EXPECT_EQ(read_file(s.path("out.log")), c.file) << "-m " << c.mask;
    EXPECT_EQ(run.inv.out, c.invoker_out) << "-m " << c.mask;
    EXPECT_EQ(run.inv.err, c.invoker_err) << "-m " << c.mask;
  }
}

TEST(Supervised, StandardOutputSinkOnlyWithoutOtherSinksOrDashF) {
  scratch s;
  supervised run = start(s, {"sh", "-c", "printf 'a\\nb\\n'; printf tail"});
  expect_clean_end(s, run);
  s.refresh(&run.inv);
  EXPECT_EQ(run.inv.out, "a\nb\ntail");

  scratch t;
  supervised quiet = start(t, {"-f", "sh", "-c", "echo dropped"});
  expect_clean_end(t, quiet);
  t.refresh(&quiet.inv);
  EXPECT_EQ(quiet.inv.out, "");
  EXPECT_EQ(quiet.inv.err, "");

  // A pty's master side too, which opened again would be a new pty.
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct termios raw;
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
  std::string cmd = "cd " + s.dir + " && " + tavrun_bin() + " -P s.pid sh -c 'echo a; echo b' >&" +
                    std::to_string(master);
  ASSERT_EQ(run_shell(cmd), 0);
  ASSERT_EQ(fcntl(slave, F_SETFL, O_NONBLOCK), 0);
  std::string got;
  EXPECT_TRUE(wait_until([&] {
    char buf[64];
    ssize_t n = read(slave, buf, sizeof buf);
    if (n > 0) got.append(buf, (size_t)n);
    return got == "a\nb\n";
  })) << got;
  EXPECT_EQ(wait_detached_exit(), 1);
  close(master);
  close(slave);
}

// A process of no concern to tavrun holding number as its pid, group and
// session, made with ns_last_pid; -1 where that cannot be done.
pid_t stranger_with(pid_t number) {
  for (int attempt = 0; attempt < 20; attempt++) {
    FILE *last = fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (last == nullptr) return -1;
    fprintf(last, "%d", number - 1);
    if (fclose(last) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      setsid();
      execlp("sleep", "sleep", "1000", (char *)nullptr);
      _exit(127);
    }
    if (pid == number) return pid;
    signal_started(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return -1;
}

std::set<int> pids_in(const std::string &path) {
  std::istringstream in(read_file(path));
  return {std::istream_iterator<int>(in), {}};
}

// A stop in each phase, detached, with -F and with -F as a pid namespace's
// first process: the status, no pid file left, every run's leftovers told
// to end (and waited for as pid 1), and nothing else touched: a sibling in
// the invoker's group, a child tavrun inherited, a daemon in a session of
// its own, a stranger that took a freed number for its group.
TEST(Stop, ReachesExactlyTheServiceInEachPhaseAndMode) {
  enum { RUNNING, DRAINING, RESTART_DELAY, FAILED_FORK, DEAF };
  const char *const phases[] = {"running", "draining a stalled FIFO", "restart delay",
                                "after a failed first fork", "deaf to SIGTERM, -k"};
  const char *const modes[] = {"detached", "-F", "-F as pid 1"};
  // -F is stopped with SIGINT, the others with SIGTERM; -k's SIGKILL ends
  // the deaf command.
  const int statuses[3][5] = {
      {1, 1, 1, 1, 1}, {130, 130, 130, 130, 137}, {143, 143, 143, 143, 137}};
  // L leaves a process behind; w N waits until N of them have set their trap.
  const std::string functions =
      "L() { sh left.sh >/dev/null 2>&1 & }; "
      "w() { until [ \"$(cat left 2>/dev/null | wc -l)\" -ge $1 ]; do sleep 0.01; done; }; ";
  const std::string scripts[] = {
      // Two runs; the second, stopped, leaves a stopped process and a
      // daemon that holds the pipe.
      "if [ -e again ]; then L; w 2; setsid sh -c 'echo $$ > daemon; exec sleep 1000' & "
      "until [ -s daemon ]; do sleep 0.01; done; L; w 3; "
      "kill -STOP $!; printf 'up\\npartial'; : > ready; kill -STOP $$; fi; : > again; L; w 1",
      "exec yes", "L; w 1", "exit 0",
      // The command and what it leaves ignore SIGTERM.
      "trap '' INT TERM; sh -c 'echo $$ >> left; exec sleep 1000' >/dev/null 2>&1 & w 1; "
      ": > ready; while :; do sleep 0.05; done"};
  const std::vector<std::string> options[] = {
      {"-r"}, {"-o", "out.fifo"}, {"-R", "3600"}, {"-R", "3600"}, {"-k", "3600", "-r"}};
  for (int mode = 0; mode < 3; mode++) {
    if (mode == 2 && geteuid() != 0) continue;  // a pid namespace needs root
    for (int phase = RUNNING; phase <= DEAF; phase++) {
      std::string row = std::string(modes[mode]) + ", " + phases[phase];
      scratch s;
      auto outer = [&](pid_t pid) { return mode == 2 ? seen_from_here(pid) : pid; };
      write_file(s.path("left.sh"),
                 "trap 'sleep 0.2; echo $$ >> ended; exit 0' TERM; "
                 "echo $$ >> left; while :; do sleep 0.05; done");
      std::vector<std::string> words = {
          "sh", "-c",
          "sleep 1000 & echo $! > inherited; (sleep 1000 & echo $! > sibling); exec \"$@\"", "sh"};
      if (mode == 2)
        words.insert(words.end(), {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child"});
      words.insert(words.end(),
                   {tavrun_bin(), mode == 0 ? "-c" : "-F", "-P", "s.pid", "-p", "c.pid"});
      words.insert(words.end(), options[phase].begin(), options[phase].end());
      words.insert(words.end(), {"sh", "-c", "cd " + s.dir + "; " + functions + scripts[phase]});
      int reader = -1;
      if (phase == DRAINING) {
        ASSERT_EQ(mkfifo(s.path("out.fifo").c_str(), 0600), 0);
        reader = open(s.path("out.fifo").c_str(), O_RDONLY | O_NONBLOCK);
      }
      pid_t top;
      {
        injected moment(phase == FAILED_FORK ? "vfork-fails-once"
                        : phase == DEAF      ? "time-flies"
                                             : "");
        top = s.start(words);
      }
      pid_t tavrun = outer(wait_pid_in(s.path("s.pid")));
      ASSERT_GT(tavrun, 1) << row;
      if (mode == 0) {
        EXPECT_EQ(exit_code(wait_exit(top)), 0) << row;
      }
      pid_t command = -1, stranger = -1;
      if (phase == RUNNING) {
        ASSERT_TRUE(wait_until([&] { return file_exists(s.path("ready")); })) << row;
        command = outer(wait_pid_in(s.path("c.pid")));
        EXPECT_TRUE(wait_until([&] { return proc_status(command, "State")[0] == 'T'; })) << row;
        // Relayed at once to standard output, but for a partial line; as
        // pid 1 with no -o the command writes there itself.
        std::string shown = mode == 2 ? "up\npartial" : "up\n";
        EXPECT_TRUE(wait_until([&] { return read_file(s.path("invoker.out")) == shown; })) << row;
      } else if (phase == DRAINING) {
        // Full: what it holds stops changing (how much depends on the writes).
        int queued = 0, last = -1, same = 0;
        ASSERT_TRUE(wait_until([&] {
          same = ioctl(reader, FIONREAD, &queued) == 0 && queued == last ? same + 1 : 0;
          last = queued;
          return queued > 0 && same >= 50;
        })) << row;
        command = outer(wait_pid_in(s.path("c.pid")));
      } else if (phase == RESTART_DELAY) {
        command = outer(wait_pid_in(s.path("c.pid")));
        ASSERT_TRUE(wait_until([&] { return !file_exists("/proc/" + std::to_string(command)); }));
        signal_started(tavrun, SIGCHLD);  // a spurious one says nothing
      } else if (phase == FAILED_FORK) {
        ASSERT_TRUE(wait_until([&] { return file_size(s.path("invoker.err")) > 0; })) << row;
      } else {
        ASSERT_TRUE(wait_until([&] { return file_exists(s.path("ready")); })) << row;
      }
      signal_started(tavrun, mode == 1 ? SIGINT : SIGTERM);
      if (phase == DRAINING) {
        // Held by the stalled sink, the command reaped: its number, free
        // now, goes to a stranger. Then the sink reads again.
        EXPECT_TRUE(wait_until([&] { return !file_exists("/proc/" + std::to_string(command)); }));
        if (mode != 2) stranger = stranger_with(command);
        char buf[65536];
        EXPECT_TRUE(wait_until([&] { return read(reader, buf, sizeof buf) == 0; })) << row;
        close(reader);
      }
      EXPECT_EQ(exit_code(wait_exit(mode == 0 ? tavrun : top)), statuses[mode][phase]) << row;
      EXPECT_FALSE(file_exists(s.path("s.pid")) || file_exists(s.path("c.pid"))) << row;
      EXPECT_EQ(read_file(s.path("invoker.out")), phase == RUNNING ? "up\npartial" : "") << row;
      if (phase == DEAF) {  // killed, never ended by themselves
        EXPECT_TRUE(file_exists(s.path("left")) && !file_exists(s.path("ended"))) << row;
        for (int left : pids_in(s.path("left")))
          EXPECT_FALSE(pid_alive(outer(left))) << row << ": a leftover";
      }
      if (phase != DEAF) {
        wait_until([&] { return pids_in(s.path("ended")) == pids_in(s.path("left")); });
        EXPECT_EQ(pids_in(s.path("ended")), pids_in(s.path("left"))) << row << ": leftovers ended";
      }
      for (const char *name : {"sibling", "inherited", "daemon"})
        if (file_exists(s.path(name)) && !(mode == 2 && name[0] == 'd')) {
          EXPECT_TRUE(pid_alive(wait_pid_in(s.path(name)))) << row << ": the " << name;
        }
      if (stranger > 0) {
        EXPECT_TRUE(pid_alive(stranger)) << row << ": the stranger";
      }
      const char *err = phase == FAILED_FORK ? "tavrun: fork: Resource temporarily unavailable\n"
                        : phase == DEAF      ? "tavrun: stop timed out after 3600 s, sent SIGKILL\n"
                                             : "";
      EXPECT_EQ(read_file(s.path("invoker.err")), err) << row;
    }
  }
}

// A stop waits for the command's shutdown and keeps its last words; the
// pid files name it until it has ended, and no restart follows.
TEST(Supervised, StopIsGraceful) {
  scratch s;
  supervised run = start(s, {"-r", "-p", "c.pid", "-o", "out.log", "sh", "-c",
                             "trap 'echo stopping; sleep 0.3; echo stopped; touch marker; exit 0' "
                             "TERM; echo up; while :; do sleep 0.05; done"});
  pid_t child = wait_pid_in(s.path("c.pid"));
  ASSERT_TRUE(wait_until([&] { return read_file(s.path("out.log")) == "up\n"; }));
  signal_started(run.supervisor, SIGTERM);
  ASSERT_TRUE(wait_until([&] { return read_file(s.path("out.log")) == "up\nstopping\n"; }));
  // Still shutting down, so still named.
  EXPECT_EQ(read_file(s.path("c.pid")), std::to_string(child) + "\n");
  EXPECT_TRUE(file_exists(s.path("s.pid")));
  expect_clean_end(s, run);
  EXPECT_EQ(read_file(s.path("out.log")), "up\nstopping\nstopped\n");
  EXPECT_TRUE(file_exists(s.path("marker")));
}

// Deaf to SIGTERM, the command keeps the supervisor and the pid files, and
// every SIGTERM is forwarded, until a SIGKILL through the child pid file;
// with -k the second SIGTERM sends that SIGKILL at once.
TEST(Supervised, CommandDeafToSigtermKeepsThePidFilesUntilKilled) {
  for (bool timeout : {false, true}) {
    scratch s;
    std::vector<std::string> args = {
        "-r",      "-p", "c.pid", "-o",
        "out.log", "sh", "-c",    "trap 'echo deaf' TERM; echo up; while :; do sleep 0.05; done"};
    if (timeout) args.insert(args.begin(), {"-k", "3600"});
    supervised run = start(s, args);
    pid_t child = wait_pid_in(s.path("c.pid"));
    ASSERT_TRUE(wait_until([&] { return read_file(s.path("out.log")) == "up\n"; }));
    signal_started(run.supervisor, SIGTERM);
    ASSERT_TRUE(wait_until([&] { return read_file(s.path("out.log")) == "up\ndeaf\n"; }));
    signal_started(run.supervisor, SIGTERM);
    if (!timeout) {
      ASSERT_TRUE(wait_until([&] { return read_file(s.path("out.log")) == "up\ndeaf\ndeaf\n"; }));
      EXPECT_TRUE(pid_alive(run.supervisor));
      EXPECT_EQ(read_file(s.path("c.pid")), std::to_string(child) + "\n");
      signal_started(wait_pid_in(s.path("c.pid")), SIGKILL);
    }
    expect_clean_end(s, run);
    EXPECT_EQ(read_file(s.path("out.log")), timeout ? "up\ndeaf\n" : "up\ndeaf\ndeaf\n");
  }
}

const char *const chatter[] = {"sh", "-c", "while :; do echo x; sleep 0.01; done"};

// A failed write is a warning; the supervisor lives on and stops cleanly.
void expect_write_warning_then_clean_stop(scratch &s, supervised &run, const char *error) {
  std::string warning = std::string("tavrun: write: ") + error + "\n";
  EXPECT_TRUE(wait_until([&] {
    s.refresh(&run.inv);
    return run.inv.err.find(warning) != std::string::npos;
  })) << run.inv.err;
  EXPECT_TRUE(pid_alive(run.supervisor));
  signal_started(run.supervisor, SIGTERM);
  expect_clean_end(s, run);
}

TEST(Supervised, SinkFailuresNeverKillTheSupervisor) {
  {  // a FIFO whose reader leaves
    scratch s;
    ASSERT_EQ(mkfifo(s.path("out.fifo").c_str(), 0600), 0);
    int reader = open(s.path("out.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    supervised run = start(s, {"-o", "out.fifo", chatter[0], chatter[1], chatter[2]});
    char line[2];
    ASSERT_TRUE(wait_until([&] { return read(reader, line, sizeof line) == 2; }));
    close(reader);
    expect_write_warning_then_clean_stop(s, run, "Broken pipe");
  }
  {  // a file-size limit
    scratch s;
    struct rlimit old_limit, limit;
    getrlimit(RLIMIT_FSIZE, &old_limit);
    limit = old_limit;
    limit.rlim_cur = 100;
    setrlimit(RLIMIT_FSIZE, &limit);
    supervised run = start(s, {"-o", "out.log", chatter[0], chatter[1], chatter[2]});
    setrlimit(RLIMIT_FSIZE, &old_limit);
    expect_write_warning_then_clean_stop(s, run, "File too large");
    std::string full;
    while (full.size() < 100) full += "x\n";
    EXPECT_EQ(read_file(s.path("out.log")), full);
  }
  {  // standard output into a pipe that closes
    scratch s;
    std::string cmd = "cd " + s.dir + " && " + tavrun_bin() + " -P s.pid " + chatter[0] + " " +
                      chatter[1] + " '" + chatter[2] + "' 2>invoker.err | head -n 3 >/dev/null";
    ASSERT_EQ(run_shell(cmd), 0);
    supervised run;
    run.inv.err_path = s.path("invoker.err");
    run.inv.out_path = s.path("none");
    run.supervisor = wait_pid_in(s.path("s.pid"));
    expect_write_warning_then_clean_stop(s, run, "Broken pipe");
  }
}

// Rename-and-HUP rotation under a writer that never pauses, with a
// relative -o and -c: every numbered line exactly once, whole, in order,
// and the newest file holds the end. The first round is also a reload
// with no rename, which must keep what the file holds and append.
TEST(Supervised, RotationWithSighupLosesNothing) {
  scratch s;
  ASSERT_EQ(mkdir(s.path("logs").c_str(), 0755), 0);
  supervised run =
      start(s, {"-c", "-H", "-o", "logs/out.log", "seq", "-f", "%010.0f", "1", "1000000000"});
  const int rotations = 24;
  const off_t rotated_size = 400000, last_size = 4096;
  for (int r = 0; r < rotations; r++) {
    std::string live = s.path("logs/out.log");
    if (r == 0) {
      ASSERT_TRUE(wait_until([&] { return file_size(live) >= rotated_size / 2; }));
      signal_started(run.supervisor, SIGHUP);
    }
    ASSERT_TRUE(wait_until([&] { return file_size(live) >= rotated_size; })) << "rotation " << r;
    ASSERT_EQ(rename(live.c_str(), (live + "." + std::to_string(r)).c_str()), 0);
    signal_started(run.supervisor, SIGHUP);
    ASSERT_TRUE(wait_until([&] { return file_exists(live); })) << "rotation " << r;
  }
  ASSERT_TRUE(wait_until([&] { return file_size(s.path("logs/out.log")) >= last_size; }));
  signal_started(run.supervisor, SIGTERM);
  EXPECT_EQ(exit_code(wait_exit(run.supervisor)), 1);
  std::string all;
  for (int r = 0; r <= rotations; r++) {
    std::string name = r < rotations ? "logs/out.log." + std::to_string(r) : "logs/out.log";
    std::string part = read_file(s.path(name));
    ASSERT_FALSE(part.empty()) << name;
    // Only the very end, cut by the stop, may lack its newline.
    if (r < rotations) {
      ASSERT_EQ(part.back(), '\n') << name << " ends inside a line";
    }
    all += part;
  }
  char expected[16];
  size_t at = 0, number = 0;
  for (; at + 11 <= all.size(); at += 11) {
    snprintf(expected, sizeof expected, "%010zu\n", ++number);
    ASSERT_EQ(all.compare(at, 11, expected), 0) << "line " << number << " at " << at;
  }
  snprintf(expected, sizeof expected, "%010zu\n", ++number);
  EXPECT_EQ(all.substr(at), std::string(expected).substr(0, all.size() - at));
  // Each rotated file had reached its size before it was renamed.
  EXPECT_GE(all.size(), (size_t)(rotations * rotated_size + last_size));
}

// A reopen that fails keeps the old file and tries again at the next SIGHUP.
TEST(Supervised, FailedReopenKeepsWritingTheOldFile) {
  scratch s;
  ASSERT_EQ(mkdir(s.path("logs").c_str(), 0755), 0);
  supervised run = start(s, {"-c", "-H", "-o", "logs/out.log", chatter[0], chatter[1], chatter[2]});
  ASSERT_TRUE(wait_until([&] { return file_size(s.path("logs/out.log")) > 0; }));
  ASSERT_EQ(rename(s.path("logs").c_str(), s.path("gone").c_str()), 0);
  signal_started(run.supervisor, SIGHUP);
  EXPECT_TRUE(wait_until([&] {
    s.refresh(&run.inv);
    return run.inv.err == "tavrun: open logs/out.log: No such file or directory\n";
  })) << run.inv.err;
  off_t size = file_size(s.path("gone/out.log"));
  EXPECT_TRUE(wait_until([&] { return file_size(s.path("gone/out.log")) > size; }));
  ASSERT_EQ(mkdir(s.path("logs").c_str(), 0755), 0);
  signal_started(run.supervisor, SIGHUP);
  EXPECT_TRUE(wait_until([&] { return file_size(s.path("logs/out.log")) > 0; }));
  signal_started(run.supervisor, SIGTERM);
  expect_clean_end(s, run);
}

TEST(Supervised, TitleAndArgumentsStayExactAcrossRestarts) {
  scratch s;
  std::string args_file = s.path("args");
  supervised run = start(s, {"-R", "1", "-t", "svc title", "-p", "c.pid", probe_bin(), "args",
                             args_file, "a b", "", "-c", "\xc3\xa9"});
  pid_t pid = wait_pid_in(s.path("c.pid"));
  for (int restart = 0; restart < 3; restart++) {
    ASSERT_TRUE(wait_until([&] {
      return proc_title(run.supervisor) == "svc title[" + std::to_string(pid) + "]";
    })) << proc_title(run.supervisor);
    pid = wait_new_pid_in(s.path("c.pid"), pid);
    ASSERT_GT(pid, 0);
  }
  signal_started(run.supervisor, SIGTERM);
  expect_clean_end(s, run);
  std::string lines = read_file(args_file);
  std::string one = "a b\t\t-c\t\xc3\xa9\n";
  ASSERT_GE(lines.size(), 3 * one.size());
  for (size_t at = 0; at < lines.size(); at += one.size())
    EXPECT_EQ(lines.substr(at, one.size()), one);
}

TEST(Supervised, ChildThatClosesItsOutputIsStillWaitedFor) {
  scratch s;
  supervised run =
      start(s, {"-p", "c.pid", "-o", "out.log", "sh", "-c", "echo bye; exec sleep 1000 >&- 2>&-"});
  pid_t child = wait_pid_in(s.path("c.pid"));
  ASSERT_TRUE(wait_until([&] { return read_file(s.path("out.log")) == "bye\n"; }));
  // Output ended; the supervisor must stay until the child is gone.
  ASSERT_TRUE(wait_until(
      [&] { return read_file("/proc/" + std::to_string(child) + "/comm") == "sleep\n"; }));
  EXPECT_TRUE(pid_alive(run.supervisor));
  signal_started(child, SIGKILL);
  expect_clean_end(s, run);
}

// Without a stop, a background process holding the pipe keeps the cycle
// open; a stop ends it, and what the command left in its process group
// gets the SIGTERM too.
TEST(Supervised, GrandchildHoldingThePipeKeepsTheCycleOpenUntilAStop) {
  scratch s;
  supervised run = start(s, {"-p", "c.pid", "-o", "out.log", "sh", "-c",
                             "sleep 1000 & echo $! > gc.pid; echo parent done"});
  pid_t grandchild = wait_pid_in(s.path("gc.pid"));
  pid_t child = wait_pid_in(s.path("c.pid"));
  ASSERT_TRUE(wait_until([&] { return !pid_alive(child); }));
  EXPECT_TRUE(pid_alive(run.supervisor));
  EXPECT_TRUE(file_exists(s.path("s.pid")));
  signal_started(run.supervisor, SIGTERM);
  expect_clean_end(s, run);
  EXPECT_EQ(read_file(s.path("out.log")), "parent done\n");
  EXPECT_TRUE(wait_until([&] { return !pid_alive(grandchild); }));
}

// A sink that stops reading holds back no signal: the SIGTERM reaches the
// command at once, and once the sink reads again everything arrives and
// the supervisor leaves, pid files removed; also where there is no /proc
// to open standard output again through. A full readiness socket only
// loses the messages it cannot take, each with a warning.
TEST(Supervised, StalledSinkHoldsBackNoSignal) {
  enum { FILE_FIFO, STDOUT_FIFO, STDOUT_PTY, STOPPED_PTY, NO_PROC, SYSLOG, NOTIFY };
  const char *const rows[] = {"-o FIFO",
                              "standard output FIFO",
                              "standard output pty",
                              "pty stopped by Ctrl-S",
                              "pty stopped by Ctrl-S, no /proc",
                              "syslog",
                              "full NOTIFY_SOCKET"};
  for (int row = FILE_FIFO; row <= NOTIFY; row++) {
    scratch s;
    std::string how = rows[row], tavrun = "exec " + tavrun_bin() + " -P s.pid -p c.pid ";
    int reader = -1, terminal = -1;
    if (row <= STDOUT_FIFO) {
      ASSERT_EQ(mkfifo(s.path("out.fifo").c_str(), 0600), 0);
      reader = open(s.path("out.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    } else if (row <= NO_PROC) {
      ASSERT_EQ(openpty(&reader, &terminal, nullptr, nullptr, nullptr), 0);
      ASSERT_EQ(fcntl(reader, F_SETFL, O_NONBLOCK), 0);
      if (row == STOPPED_PTY || row == NO_PROC) {
        ASSERT_EQ(write(reader, "\x13", 1), 1);  // Ctrl-S
      }
    } else {
      reader = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    if (row == NOTIFY) {  // filled before tavrun starts
      struct sockaddr_un addr = {};
      addr.sun_family = AF_UNIX;
      strcpy(addr.sun_path, s.path("notify").c_str());
      ASSERT_EQ(bind(reader, (struct sockaddr *)&addr, sizeof addr), 0);
      int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      while (sendto(filler, "x", 1, 0, (struct sockaddr *)&addr, sizeof addr) == 1) {
      }
      close(filler);
    }
    std::string command = tavrun + (row == FILE_FIFO     ? "-o out.fifo yes"
                                    : row == STDOUT_FIFO ? "yes >out.fifo"
                                    : row == SYSLOG      ? "-S yes"
                                    : row == NOTIFY      ? "-F sleep 1000"
                                                    : "yes >" + std::string(ttyname(terminal)));
    if (row == NOTIFY) command = "NOTIFY_SOCKET=" + s.path("notify") + " " + command;
    pid_t top = fork();
    if (top == 0) {
      if (row == SYSLOG && !private_dev_log(reader)) _exit(77);
      if (row == NO_PROC && !private_mount("/proc")) _exit(77);
      if (chdir(s.dir.c_str()) == 0)
        execl("/bin/sh", "sh", "-c", (command + " 2>invoker.err").c_str(), nullptr);
      _exit(127);
    }
    if (terminal != -1) close(terminal);
    if (row != NOTIFY) {
      int code = exit_code(wait_exit(top));
      if (code == 77) continue;  // no private mount namespace here
      ASSERT_EQ(code, 0) << how << ": " << read_file(s.path("invoker.err"));
    }
    pid_t supervisor = wait_pid_in(s.path("s.pid")), child = wait_pid_in(s.path("c.pid"));
    // Held: the command waits on its full pipe (or a notification was lost).
    int same = 0;
    ASSERT_TRUE(wait_until([&] {
      if (row == NOTIFY) return file_size(s.path("invoker.err")) > 0;
      std::string wchan = read_file("/proc/" + std::to_string(child) + "/wchan");
      same = wchan.find("pipe_write") != std::string::npos ? same + 1 : 0;
      return same >= 50;
    })) << how;
    char buf[65536];
    if (row == NOTIFY) {  // the next message is still tried
      while (recv(reader, buf, sizeof buf, 0) > 0) {
      }
    }
    signal_started(supervisor, SIGTERM);
    EXPECT_TRUE(wait_until([&] { return !pid_alive(child); })) << how << ": SIGTERM held back";
    if (row != NOTIFY) {
      EXPECT_TRUE(pid_alive(supervisor)) << how;  // held by its sink
    }
    if (row == STOPPED_PTY || row == NO_PROC) {
      ASSERT_EQ(write(reader, "\x11", 1), 1);  // Ctrl-Q
    }
    std::string got;
    EXPECT_TRUE(wait_until([&] {
      struct pollfd ready = {reader, POLLIN, 0};
      ssize_t n = 1;
      while (poll(&ready, 1, 50) == 1 && (n = read(reader, buf, sizeof buf)) > 0)
        got += row == SYSLOG ? std::string(buf + n - 2, 2) : std::string(buf, (size_t)n);
      return n == 0 || (n == -1 && errno == EIO) || !pid_alive(supervisor);
    })) << how;
    close(reader);
    EXPECT_EQ(exit_code(wait_exit(supervisor)), row == NOTIFY ? 143 : 1) << how;
    EXPECT_FALSE(file_exists(s.path("s.pid")) || file_exists(s.path("c.pid"))) << how;
    if (row == NOTIFY) {
      EXPECT_EQ(got, "STOPPING=1") << how;
      EXPECT_EQ(read_file(s.path("invoker.err")),
                "tavrun: notify: Resource temporarily unavailable\n");
      continue;
    }
    got.erase(std::remove(got.begin(), got.end(), '\r'), got.end());  // a terminal's ONLCR
    EXPECT_GT(got.size(), 1000u) << how;
    EXPECT_EQ(got.find_first_not_of("y\n"), std::string::npos) << how;
    EXPECT_EQ(got.find("yy"), std::string::npos) << how;
    EXPECT_EQ(got.back(), '\n') << how;
  }
}

TEST(Supervised, AsNobodyTheChildSwitchesAndTheSupervisorKeepsRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  scratch s;
  struct passwd *pw = s.give_to("nobody");
  ASSERT_NE(pw, nullptr);
  supervised run =
      start(s, {"-r", "-u", "nobody", "-p", "c.pid", s.probe, "report", s.path("r"), "hold"});
  pid_t child = wait_pid_in(s.path("c.pid"));
  ASSERT_TRUE(wait_until([&] { return file_exists(s.path("r")); }));
  std::string r = read_file(s.path("r"));
  std::string uid = std::to_string(pw->pw_uid);
  EXPECT_EQ(report_value(r, "uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(report_value(r, "regained"), "0");
  EXPECT_EQ(report_value(r, "pid"), std::to_string(child));
  EXPECT_EQ(proc_status(run.supervisor, "Uid"), "0\t0\t0\t0");
  // The pid files were made by root and stay root's.
  struct stat st;
  ASSERT_EQ(stat(s.path("c.pid").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  signal_started(run.supervisor, SIGTERM);
  expect_clean_end(s, run);
}

// A child that fails before exec must not flush the supervisor's stdout buffer.
TEST(Supervised, FailedChildrenNeverWriteBufferedOutputAgain) {
  scratch s;
  write_file(s.path("cmd"), "#!/bin/sh\necho line\n");
  ASSERT_EQ(chmod(s.path("cmd").c_str(), 0755), 0);
  supervised run = start(s, {"-r", "-m", "1", "-p", "c.pid", "./cmd"});
  pid_t first = wait_pid_in(s.path("c.pid"));
  ASSERT_TRUE(wait_until([&] { return !pid_alive(first); }));
  unlink(s.path("cmd").c_str());
  // Two failed children later, stop.
  ASSERT_TRUE(wait_until([&] {
    s.refresh(&run.inv);
    return run.inv.err.find("No such file or directory\n") !=
           run.inv.err.rfind("No such file or directory\n");
  }));
  signal_started(run.supervisor, SIGTERM);
  expect_clean_end(s, run);
  s.refresh(&run.inv);
  EXPECT_EQ(run.inv.out, "line\n");
}

// A second start against running holders: status 3 with the holder's
// pid, and it truncates nothing, neither pid files nor the output file,
// all created 0600.
TEST(Supervised, SecondRunAgainstHeldPidFilesGetsTheHoldersPids) {
  scratch s;
  supervised run =
      start(s, {"-p", "c.pid", "-o", "out.log", "sh", "-c", "echo first; exec sleep 1000"});
  pid_t child = wait_pid_in(s.path("c.pid"));
  ASSERT_TRUE(wait_until([&] { return read_file(s.path("out.log")) == "first\n"; }));
  for (const char *name : {"out.log", "c.pid", "s.pid"}) {
    struct stat st;
    ASSERT_EQ(stat(s.path(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  invocation again = s.run({"-o", "out.log", "-p", "c.pid", "true"});
  EXPECT_EQ(exit_code(again.status), 3);
  EXPECT_EQ(again.err, "tavrun: process already running, pid: " + std::to_string(child) + "\n");
  invocation sup = s.run({"-o", "out.log", "-p", "other.pid", "-P", "s.pid", "true"});
  EXPECT_EQ(exit_code(sup.status), 3);
  EXPECT_EQ(sup.err,
            "tavrun: process already running, pid: " + std::to_string(run.supervisor) + "\n");
  EXPECT_FALSE(file_exists(s.path("other.pid")));
  EXPECT_EQ(read_file(s.path("c.pid")), std::to_string(child) + "\n");
  EXPECT_EQ(read_file(s.path("s.pid")), std::to_string(run.supervisor) + "\n");
  EXPECT_EQ(read_file(s.path("out.log")), "first\n");
  signal_started(run.supervisor, SIGTERM);
  expect_clean_end(s, run);
}

TEST(Supervised, StartedWithSigtermAndSigchldBlockedItStillReactsToBoth) {
  scratch s;
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGCHLD);
  invocation inv =
      s.run({"-P", "s.pid", "-p", "c.pid", "-r", probe_bin(), "report", s.path("r")}, &blocked);
  ASSERT_EQ(exit_code(inv.status), 0);
  pid_t supervisor = -1;
  ASSERT_TRUE(wait_until([&] { return (supervisor = detached_child()) > 0; }));
  // The child's exit is noticed: a restart brings a new child.
  pid_t first = wait_pid_in(s.path("c.pid"));
  EXPECT_GT(wait_new_pid_in(s.path("c.pid"), first), 0);
  // The command gets the mask tavrun was started with.
  EXPECT_EQ(report_value(read_file(s.path("r")), "sigblk"), "0000000000014000");
  signal_started(supervisor, SIGTERM);
  EXPECT_EQ(exit_code(wait_exit(supervisor)), 1);
  EXPECT_FALSE(file_exists(s.path("s.pid")));
}

// Race windows opened on purpose by a preloaded library (inject.cc).
TEST(Supervised, SignalsInRaceWindowsAreNeverLost) {
  enum then_what {
    ENDS_BY_ITSELF,  // the injected signal alone ends the run
    THREE_RUNS,      // three runs in out.log, then SIGTERM
    FLOOD,           // out.log grows without pause, then SIGTERM
    FLOOD_ROTATED,   // the same, renamed and reopened with SIGHUP first
  };
  struct race {
    const char *moment;
    std::vector<std::string> args;
    then_what then;
    const char *log;    // out.log once the run has ended, or nullptr
    const char *err;    // the supervisor's standard error
    bool chld_ignored;  // by the invoker, as some service managers leave it
  };
  // Restarted whatever its status.
  const std::vector<std::string> run_again = {"-r",      "-p", "c.pid", "-o",
                                              "out.log", "sh", "-c",    "echo run; exit 3"};
  const race races[] = {
      {"term-after-pidfile", {"-p", "c.pid", "sleep", "1000"}, ENDS_BY_ITSELF, nullptr, "", false},
      // Deaf to TERM, the command ends by itself; the stop still holds.
      {"term-before-read",
       {"-r", "-p", "c.pid", "-o", "out.log", "sh", "-c",
        "trap '' TERM; echo hi; sleep 0.3; echo bye"},
       ENDS_BY_ITSELF,
       "hi\nbye\n",
       "",
       false},
      // Its exit is noticed all the same, so restarts follow, even when
      // the invoker left SIGCHLD ignored.
      {"zombie-at-fork", run_again, THREE_RUNS, nullptr, "", false},
      {"zombie-at-fork", run_again, THREE_RUNS, nullptr, "", true},
      // A delay past what a poll's timeout can hold still ends.
      {"time-flies",
       {"-R", "2147484", "-p", "c.pid", "-o", "out.log", "sh", "-c", "echo run"},
       THREE_RUNS,
       nullptr,
       "",
       false},
      // A transient failure is reported and retried after the delay.
      {"fork-fails-once", run_again, THREE_RUNS, nullptr,
       "tavrun: fork: Resource temporarily unavailable\n", false},
      // A pipe that is never empty holds back neither a SIGTERM nor a SIGHUP.
      {"slow-reads", {"-o", "out.log", "yes"}, FLOOD, nullptr, "", false},
      {"slow-reads", {"-H", "-o", "out.log", "yes"}, FLOOD_ROTATED, nullptr, "", false},
  };
  for (const race &r : races) {
    scratch s;
    sigset_t ignored;
    sigemptyset(&ignored);
    if (r.chld_ignored) sigaddset(&ignored, SIGCHLD);
    supervised run;
    {
      injected moment(r.moment);
      run = start(s, r.args, &ignored);
    }
    std::string log = s.path("out.log");
    if (r.then == THREE_RUNS) {
      EXPECT_TRUE(wait_until([&] { return read_file(log) == "run\nrun\nrun\n"; })) << r.moment;
    } else if (r.then != ENDS_BY_ITSELF) {
      EXPECT_TRUE(wait_until([&] { return file_size(log) > 100000; })) << r.moment;
    }
    if (r.then == FLOOD_ROTATED) {
      ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
      signal_started(run.supervisor, SIGHUP);
      EXPECT_TRUE(wait_until([&] { return file_size(log) > 0; })) << "SIGHUP held back";
    }
    if (r.then != ENDS_BY_ITSELF) signal_started(run.supervisor, SIGTERM);
    int status = wait_exit(run.supervisor);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << r.moment << ": " << status;
    EXPECT_FALSE(file_exists(s.path("s.pid"))) << r.moment;
    EXPECT_FALSE(file_exists(s.path("c.pid"))) << r.moment;
    if (r.log != nullptr) {
      EXPECT_EQ(read_file(log), r.log) << r.moment;
    }
    s.refresh(&run.inv);
    EXPECT_EQ(run.inv.err, r.err) << r.moment;
  }
}

}  // namespace
