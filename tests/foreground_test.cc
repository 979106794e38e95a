// -F: tavrun stays in the foreground, as a container's first process, a
// systemd notify unit or another supervisor's run script would have it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace {

int status_code(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

const char *const up_and_waiting =
    "trap 'echo hup' HUP; trap 'echo usr1' USR1; echo up; while :; do sleep 0.01; done";

// The process started is the supervisor (or the command), and its status
// is the command's: an exit code, or 128 + the signal that ended it. As a
// pid namespace's first process, what the command left (here holding its
// output) gets SIGTERM at its end, and the status is still the command's.
TEST(Foreground, SamePidAndTheCommandsStatus) {
  struct row {
    std::vector<std::string> args;
    int sig;  // sent once the command runs, or 0
    int status;
    bool as_init = false;
  };
  const row rows[] = {
      {{"-P", "s.pid", "true"}, 0, 0},
      {{"-P", "s.pid", "sh", "-c", "exit 3"}, 0, 3},
      {{"-P", "s.pid", "sh", "-c", "kill -9 $$"}, 0, 128 + 9},
      {{"sh", "-c", "exit 3"}, 0, 3},  // in place: it is the command
      {{"-P", "s.pid", "/nonexistent/cmd"}, 0, 1},
      {{"-P", "s.pid", "-r", "-p", "c.pid", "sh", "-c", up_and_waiting}, SIGINT, 128 + 2},
      {{"-P", "s.pid", "-o", "out.log", "sh", "-c", "sleep 1000 & exit 3"}, 0, 3, true},
  };
  for (const row &r : rows) {
    if (r.as_init && geteuid() != 0) continue;  // a pid namespace needs root
    scratch s;
    std::vector<std::string> words = {tavrun_bin(), "-F"};
    if (r.as_init)
      words.insert(words.begin(), {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child"});
    words.insert(words.end(), r.args.begin(), r.args.end());
    std::string shown = r.args.back() + " " + std::to_string(r.sig);
    pid_t pid = s.start(words);
    if (r.sig != 0) {
      ASSERT_EQ(wait_pid_in(s.path("s.pid")), pid) << shown;
      pid_t child = wait_pid_in(s.path("c.pid"));
      ASSERT_TRUE(wait_until([&] { return read_file(s.path("invoker.out")) == "up\n"; })) << shown;
      // The command's group is its own, not the shell job's we are in.
      EXPECT_EQ(proc_status(child, "NSpgid"), std::to_string(child)) << shown;
      signal_started(pid, r.sig);
    }
    EXPECT_EQ(status_code(wait_exit(pid)), r.status)
        << shown << ": " << read_file(s.path("invoker.out"));
    EXPECT_FALSE(file_exists(s.path("s.pid"))) << shown;
  }
}

// Every signal tavrun does not act on itself reaches the command, real-time
// ones and those sent from outside that its own writes could raise too,
// and SIGHUP when -H has no file to reopen; also as pid 1, where the
// kernel drops what pid 1 does not catch. None changes anything in tavrun.
TEST(Foreground, EverySignalNotOursReachesTheCommand) {
  const int signals[] = {SIGHUP, SIGUSR1, SIGQUIT,      SIGWINCH, SIGALRM,
                         SIGPWR, SIGCONT, SIGRTMIN + 3, SIGPIPE,  SIGXFSZ};
  std::string traps = "for s in";
  for (int sig : signals) traps += " " + std::to_string(sig);
  traps += "; do trap \"echo $s\" $s; done; echo up; while :; do sleep 0.01; done";
  for (bool as_init : {false, true}) {
    if (as_init && geteuid() != 0) continue;  // a pid namespace needs root
    scratch s;
    // As pid 1 plain -F, which must supervise all the same.
    std::vector<std::string> words = {tavrun_bin(), "-F", "-H", "sh", "-c", traps};
    if (as_init)
      words.insert(words.begin(), {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child"});
    else
      words.insert(words.begin() + 3, {"-P", "s.pid"});
    pid_t top = s.start(words), tavrun = top;
    std::string expected = "up\n";
    ASSERT_TRUE(wait_until([&] {
      if (as_init) tavrun = seen_from_here(1);
      return read_file(s.path("invoker.out")) == expected && tavrun > 1;
    })) << as_init;
    for (int sig : signals) {
      signal_started(tavrun, sig);
      expected += std::to_string(sig) + "\n";
      EXPECT_TRUE(wait_until([&] { return read_file(s.path("invoker.out")) == expected; }))
          << "signal " << sig << (as_init ? " as pid 1" : "");
    }
    signal_started(tavrun, SIGTERM);
    EXPECT_EQ(status_code(wait_exit(top)), 128 + 15) << as_init;
  }
}

bool in_mask(pid_t pid, const char *key, int sig) {
  return std::stoull("0" + proc_status(pid, key), nullptr, 16) >> (sig - 1) & 1;
}

// A script's background job starts with SIGINT ignored: one that the
// invoker ignored stays ignored in tavrun and the command, and is never
// read (held), forwarded or taken for a stop, so the command's end is
// still followed by a restart.
TEST(Foreground, SignalsIgnoredAtTheStartStayIgnored) {
  scratch s;
  sigset_t ignored;
  sigemptyset(&ignored);
  for (int sig : {SIGINT, SIGUSR1}) sigaddset(&ignored, sig);
  pid_t pid = s.start(
      {tavrun_bin(), "-F", "-R", "1", "-P", "s.pid", "-p", "c.pid", "sh", "-c", up_and_waiting},
      nullptr, false, &ignored);
  ASSERT_EQ(wait_pid_in(s.path("s.pid")), pid);
  pid_t child = wait_pid_in(s.path("c.pid"));
  ASSERT_TRUE(wait_until([&] { return read_file(s.path("invoker.out")) == "up\n"; }));
  for (int sig : {SIGINT, SIGUSR1}) {
    EXPECT_TRUE(in_mask(pid, "SigIgn", sig) && in_mask(child, "SigIgn", sig)) << sig;
    EXPECT_FALSE(in_mask(pid, "SigBlk", sig)) << sig;
    signal_started(pid, sig);
  }
  signal_started(child, SIGKILL);
  EXPECT_GT(wait_new_pid_in(s.path("c.pid"), child), 0) << "SIGINT was taken for a stop";
  signal_started(pid, SIGTERM);
  EXPECT_EQ(status_code(wait_exit(pid)), 128 + 15);
}

// systemd's readiness protocol: READY=1 once the command was exec'd,
// STOPPING=1 at a stop, STATUS= at each restart, and the command never
// sees the socket.
TEST(Foreground, NotifySocketGetsReadyOnceTheCommandRunsAndStopping) {
  scratch s;
  int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string path = s.path("notify");
  strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(sock, (struct sockaddr *)&addr, sizeof addr), 0);
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  pid_t pid =
      s.start({tavrun_bin(), "-F", "-p", "c.pid", probe_bin(), "report", s.path("r"), "hold"});
  unsetenv("NOTIFY_SOCKET");
  auto next = [&] {
    struct pollfd p = {sock, POLLIN, 0};
    char buf[256];
    ssize_t n = poll(&p, 1, DEADLINE_MS) == 1 ? recv(sock, buf, sizeof buf, 0) : -1;
    return n > 0 ? std::string(buf, (size_t)n) : "<none>";
  };
  EXPECT_EQ(next(), "READY=1");
  pid_t child = atoi(read_file(s.path("c.pid")).c_str());
  EXPECT_EQ(read_file("/proc/" + std::to_string(child) + "/comm"), "probe\n");
  ASSERT_TRUE(wait_until([&] { return file_exists(s.path("r")); }));
  EXPECT_EQ(report_value(read_file(s.path("r")), "NOTIFY_SOCKET"), "<unset>");
  signal_started(pid, SIGTERM);
  EXPECT_EQ(next(), "STOPPING=1");
  EXPECT_EQ(status_code(wait_exit(pid)), 128 + 15);

  // -B and -n: each delay doubles up to the limit, and after the fifth
  // short run in a row the service ends with its last status. With -e
  // the STATUS= line names the run.
  for (bool record : {false, true}) {
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    {
      injected moment("time-flies");
      pid = s.start(
          {tavrun_bin(), "-F", record ? "-e" : "-r", "-B", "4", "-n", "5", "sh", "-c", "exit 7"});
    }
    unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(next(), "READY=1");
    int run = 0;
    for (const char *delay : {"1", "2", "4", "4"})
      EXPECT_EQ(next(), (record ? "STATUS=run " + std::to_string(++run) + ": exited with status 7"
                                : std::string("STATUS=exit status 7")) +
                            ", restart in " + delay + " s");
    EXPECT_EQ(status_code(wait_exit(pid)), 7);
    EXPECT_EQ(read_file(s.path("invoker.err")), "tavrun: gave up after 5 runs shorter than 10 s\n");
  }
  close(sock);
}

// In a terminal the command's group is the foreground group. Under a
// job-control shell, Ctrl-Z stops the command and tavrun with it, so the
// shell lists the job, and fg continues both. Where no shell could
// continue tavrun (a script's child, a session leader) the command goes on
// at once, so a Ctrl-Z never wedges the terminal. A Ctrl-C then reaches
// the command once and ends supervision with 130.
TEST(Foreground, JobControlInATerminal) {
  enum { JOB, IN_A_SCRIPT, SESSION_LEADER };
  for (int how : {JOB, IN_A_SCRIPT, SESSION_LEADER}) {
    scratch s;
    // No command in the foreground of the loop: a shell waiting for its
    // vfork child to exec cannot stop, and Ctrl-Z would stop that child.
    write_file(s.path("cmd"),
               "trap 'echo cont >> conts' CONT; "
               "trap 'echo int >> ints; trap - INT; kill -INT $$' INT; "
               "sleep 1000 & : > ready; while :; do wait; done");
    std::string tavrun = tavrun_bin() + " -F -r -P s.pid -p c.pid sh cmd";
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      if (chdir(s.dir.c_str()) == 0 && how != SESSION_LEADER)
        execl("/bin/bash", "bash", "--norc", "--noprofile", "-i", (char *)nullptr);
      execl("/bin/sh", "sh", "-c", ("exec " + tavrun).c_str(), (char *)nullptr);
      _exit(127);
    }
    ASSERT_GT(pid, 1);
    auto type = [&](const std::string &line) {
      ASSERT_EQ(write(master, line.data(), line.size()), (ssize_t)line.size());
    };
    if (how == JOB) type(tavrun + "\n");
    if (how == IN_A_SCRIPT) type("sh -c '" + tavrun + "; echo $? > status'\n");
    ASSERT_TRUE(wait_until([&] { return file_exists(s.path("ready")); })) << how;
    pid_t supervisor = wait_pid_in(s.path("s.pid")), child = wait_pid_in(s.path("c.pid"));
    EXPECT_EQ(tcgetpgrp(master), child);
    type("\x1a");  // Ctrl-Z
    auto stopped = [](pid_t p) { return proc_status(p, "State")[0] == 'T'; };
    if (how == JOB) {
      EXPECT_TRUE(wait_until([&] {
        return stopped(supervisor) && stopped(child) && tcgetpgrp(master) == pid;
      })) << "the shell has not got its terminal back";
      type("fg; echo $? > status\n");
    }
    // Continued (after fg, the shell's SIGCONT to tavrun is forwarded too).
    EXPECT_TRUE(wait_until([&] { return file_size(s.path("conts")) > 0; })) << how;
    EXPECT_FALSE(stopped(supervisor) || stopped(child)) << how;
    EXPECT_EQ(tcgetpgrp(master), child) << how;
    type("\x03");  // Ctrl-C
    if (how != SESSION_LEADER) {
      EXPECT_TRUE(wait_until([&] { return read_file(s.path("status")) == "130\n"; })) << how;
      type("exit\n");
    }
    EXPECT_EQ(status_code(wait_exit(pid)),
              how == SESSION_LEADER ? 128 + 2 : 0);  // ours, or the shell's
    EXPECT_EQ(read_file(s.path("ints")), "int\n") << how;
    close(master);
  }
}

}  // namespace
