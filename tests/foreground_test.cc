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
// is the command's: an exit code, or 128 + the signal that ended it.
TEST(Foreground, SamePidAndTheCommandsStatus) {
  struct row {
    std::vector<std::string> args;
    int sig;  // sent once the command runs, or 0
    int status;
  };
  const row rows[] = {
      {{"-P", "s.pid", "true"}, 0, 0},
      {{"-P", "s.pid", "sh", "-c", "exit 3"}, 0, 3},
      {{"-P", "s.pid", "sh", "-c", "kill -9 $$"}, 0, 128 + 9},
      {{"sh", "-c", "exit 3"}, 0, 3},  // in place: it is the command
      {{"-P", "s.pid", "/nonexistent/cmd"}, 0, 1},
      {{"-P", "s.pid", "-r", "-p", "c.pid", "sh", "-c", up_and_waiting}, SIGTERM, 128 + 15},
      {{"-P", "s.pid", "-r", "-p", "c.pid", "sh", "-c", up_and_waiting}, SIGINT, 128 + 2},
  };
  for (const row &r : rows) {
    scratch s;
    std::vector<std::string> words = {tavrun_bin(), "-F"};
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

TEST(Foreground, HangupAndUserSignalsReachTheCommandAndChangeNothing) {
  scratch s;
  pid_t pid = s.start({tavrun_bin(), "-F", "-o", "log", "-p", "c.pid", "sh", "-c", up_and_waiting});
  ASSERT_TRUE(wait_until([&] { return read_file(s.path("log")) == "up\n"; }));
  signal_started(pid, SIGHUP);
  ASSERT_TRUE(wait_until([&] { return read_file(s.path("log")) == "up\nhup\n"; }));
  signal_started(pid, SIGUSR1);
  ASSERT_TRUE(wait_until([&] { return read_file(s.path("log")) == "up\nhup\nusr1\n"; }));
  EXPECT_TRUE(pid_alive(pid));
  signal_started(pid, SIGTERM);
  EXPECT_EQ(status_code(wait_exit(pid)), 128 + 15);
}

// As a pid namespace's first process: orphans are reaped, a SIGTERM from
// outside stops the service, and a helper that needs a second after its
// SIGTERM gets it before the namespace ends, though it holds no pipe.
TEST(Foreground, AsPidOneItReapsEveryoneAndLetsTheServiceFinish) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  scratch s;
  const char *service =
      "for i in 1 2 3; do (sh -c 'exit 0' &); done; "
      "(trap 'sleep 1; echo done > helper; exit 0' TERM; : > helper; while :; do sleep 0.1; done) "
      ">/dev/null 2>&1 & "
      "echo up; exec sleep 1000";
  pid_t ns = s.start({"unshare", "--pid", "--fork", "--mount-proc", "--kill-child", tavrun_bin(),
                      "-F", "-o", "log", "sh", "-c", service});
  // Up, and the helper's trap is set. Its children are short: one forked
  // as the SIGTERM goes out may miss it (a shell's child before exec).
  ASSERT_TRUE(wait_until(
      [&] { return read_file(s.path("log")) == "up\n" && file_exists(s.path("helper")); }));
  pid_t init = -1;
  ASSERT_TRUE(wait_until([&] {  // tavrun as seen from here: unshare's only child
    init =
        atoi(read_file("/proc/" + std::to_string(ns) + "/task/" + std::to_string(ns) + "/children")
                 .c_str());
    return init > 1;
  }));
  // Three orphans ended; none may stay a zombie.
  EXPECT_TRUE(wait_until([&] {
    std::string kids =
        read_file("/proc/" + std::to_string(init) + "/task/" + std::to_string(init) + "/children");
    int zombies = 0;
    for (size_t at = 0; at < kids.size();) {
      pid_t kid = atoi(kids.c_str() + at);
      zombies += proc_status(kid, "State")[0] == 'Z';
      at = kids.find(' ', at);
      if (at != std::string::npos) at++;
    }
    return zombies == 0;
  })) << "orphans left unreaped";
  signal_started(init, SIGTERM);
  EXPECT_EQ(status_code(wait_exit(ns)), 128 + 15);
  EXPECT_EQ(read_file(s.path("log")), "up\n");
  EXPECT_EQ(read_file(s.path("helper")), "done\n");  // it held no pipe, and was waited for
}

// systemd's readiness protocol: READY=1 once the command was exec'd,
// STOPPING=1 at a stop, and the command never sees the socket.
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
  close(sock);
}

// In a terminal, Ctrl-C goes to the command's group alone: the command
// gets it once, and supervision ends with it.
TEST(Foreground, CtrlCInATerminalReachesTheCommandOnce) {
  scratch s;
  int master = -1;
  std::string script =
      "trap 'echo int >> ints; trap - INT; kill -INT $$' INT; touch ready; "
      "while :; do sleep 0.01; done";
  std::vector<std::string> words = {tavrun_bin(), "-F", "-r", "-p", "c.pid", "sh", "-c", script};
  std::vector<char *> argv;
  for (std::string &w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    if (chdir(s.dir.c_str()) == -1) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ASSERT_GT(pid, 1);
  ASSERT_TRUE(wait_until([&] { return file_exists(s.path("ready")); }));
  pid_t child = wait_pid_in(s.path("c.pid"));
  EXPECT_EQ(tcgetpgrp(master), child);  // the command's group has the terminal
  ASSERT_EQ(write(master, "\x03", 1), 1);
  EXPECT_EQ(status_code(wait_exit(pid)), 128 + 2);
  EXPECT_EQ(read_file(s.path("ints")), "int\n");
  close(master);
}

}  // namespace
