// Start-up failures, reported on the invoker's standard error before detaching.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace {

int exit_code(const invocation &inv) {
  return ::exit_code(inv.status);
}

TEST(Startup, OutputFileFailureComesFirstWithStatus7) {
  scratch s;
  invocation inv =
      s.run({"-o", s.path("nodir/out.log"), "-p", s.path("c.pid"), "-P", s.path("s.pid"), "true"});
  EXPECT_EQ(exit_code(inv), 7);
  EXPECT_EQ(inv.err, "tavrun: open: No such file or directory\n");
  EXPECT_FALSE(file_exists(s.path("c.pid")));
  EXPECT_FALSE(file_exists(s.path("s.pid")));
  EXPECT_TRUE(children_of_test().empty());
}

TEST(Startup, UnopenablePidFilesGiveStatus2) {
  scratch s;
  invocation child = s.run({"-p", "nodir/c.pid", "true"});
  EXPECT_EQ(exit_code(child), 2);
  EXPECT_EQ(child.err, "tavrun: pidfile ``nodir/c.pid'': No such file or directory\n");

  invocation sup = s.run({"-o", "out.log", "-p", "c.pid", "-P", "nodir/s.pid", "true"});
  EXPECT_EQ(exit_code(sup), 2);
  EXPECT_EQ(sup.err, "tavrun: ppidfile ``nodir/s.pid'': No such file or directory\n");
  EXPECT_FALSE(file_exists(s.path("c.pid")));
  EXPECT_TRUE(file_exists(s.path("out.log")));  // created before, stays
  EXPECT_TRUE(children_of_test().empty());
}

bool nothing_left_running() {
  return wait_until([] {
    for (pid_t pid : children_of_test())
      if (pid_alive(pid)) return false;
    return true;
  });
}

// A private tmpfs with no room left: pid files can be created, not written.
bool mount_full_tmpfs(const std::string &dir) {
  if (geteuid() != 0 || unshare(CLONE_NEWNS) == -1) return false;
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1) return false;
  if (mkdir(dir.c_str(), 0755) == -1 || mount("tavrun-full", dir.c_str(), "tmpfs", 0, "size=4k"))
    return false;
  write_file(dir + "/filler", std::string(4096, 'x'));
  return true;
}

// A start that cannot succeed is told to the person who started it, and
// leaves nothing behind.
TEST(Startup, FailingStartsAreReportedByTheInvoker) {
  struct failing_start {
    std::vector<std::string> args;
    int status;
    const char *err;
    const char *log;  // out.log afterwards, or nullptr when there is none
    const char *how;  // "", "SIGCHLD ignored" by the invoker, "2>&1", or a moment of inject.cc
  };
  const char *missing = "tavrun: /nonexistent/cmd: No such file or directory\n";
  const std::vector<std::string> logged = {"-P",      "s.pid",           "-p", "c.pid", "-o",
                                           "out.log", "/nonexistent/cmd"};
  const failing_start cases[] = {
      {{"-f", "/nonexistent/cmd"}, 1, missing, nullptr, ""},
      {logged, 1, missing, missing, ""},
      // The kernel must not reap the failed child behind the supervisor's back.
      {logged, 1, missing, missing, "SIGCHLD ignored"},
      {{"-f", "-o", "out.log", "-m", "1", "/nonexistent/cmd"}, 1, missing, "", ""},
      // Where the relayed copy would meet the report, it is told once.
      {{"-P", "s.pid", "/nonexistent/cmd", ">both"}, 1, missing, nullptr, "2>&1"},
      {{"-u", "no_such_user_here", "true"},
       1,
       "tavrun: unknown user: no_such_user_here\n",
       nullptr,
       ""},
      {{"-f", "-p", "c.pid", "-u", "no_such_user_here", "true"},
       1,
       "tavrun: unknown user: no_such_user_here\n",
       nullptr,
       ""},
      {{"-u", "", "true"}, 1, "tavrun: unknown user: \n", nullptr, ""},
      {{""}, 1, "tavrun: : No such file or directory\n", nullptr, ""},
      {{"-P", "full/s.pid", "-p", "full/c.pid", "sleep", "100"},
       2,
       "tavrun: ppidfile ``full/s.pid'': No space left on device\n",
       nullptr,
       ""},
      {{"-r", "-p", "full/c.pid", "sleep", "100"},
       2,
       "tavrun: pidfile ``full/c.pid'': No space left on device\n",
       nullptr,
       ""},
      // Killed before its exec, the first child never ran the command.
      {{"-P", "s.pid", "-p", "c.pid", "sleep", "100"},
       1,
       "tavrun: the command did not start\n",
       nullptr,
       "die-before-exec"},
  };
  for (const failing_start &c : cases) {
    scratch s;
    std::string shown;
    bool on_full_fs = false;
    for (const std::string &a : c.args) {
      shown += a + " ";
      on_full_fs = on_full_fs || a.compare(0, 5, "full/") == 0;
    }
    if (on_full_fs && !mount_full_tmpfs(s.path("full"))) {
      ADD_FAILURE() << "cannot mount a private tmpfs for: " << shown;
      continue;
    }
    shown += c.how;
    sigset_t ignored;
    sigemptyset(&ignored);
    if (strcmp(c.how, "SIGCHLD ignored") == 0) sigaddset(&ignored, SIGCHLD);
    invocation inv;
    {
      injected moment(strchr(c.how, ' ') == nullptr ? c.how : "");
      if (strcmp(c.how, "2>&1") != 0) inv = s.run(c.args, nullptr, false, &ignored);
    }
    if (strcmp(c.how, "2>&1") == 0) {
      inv.status = run_shell("cd " + s.dir + " && exec " + tavrun_bin() + " " + shown);
      inv.err = read_file(s.path("both"));
    }
    EXPECT_EQ(exit_code(inv), c.status) << shown;
    EXPECT_EQ(inv.err, c.err) << shown;
    EXPECT_TRUE(nothing_left_running()) << shown;
    for (const char *name : {"s.pid", "c.pid", "full/s.pid", "full/c.pid"})
      EXPECT_FALSE(file_exists(s.path(name))) << shown << name;
    if (c.log != nullptr) {
      EXPECT_EQ(read_file(s.path("out.log")), c.log) << shown;
    }
  }
}

// With a restart delay the service goes on retrying, so the start stands,
// but the person who typed it still sees why the first launch failed.
TEST(Startup, FailedFirstLaunchWithARestartDelayIsShownButStands) {
  scratch s;
  invocation inv = s.run({"-R", "3600", "-P", "s.pid", "-f", "/nonexistent/cmd"});
  EXPECT_EQ(exit_code(inv), 0);
  EXPECT_EQ(inv.err, "tavrun: /nonexistent/cmd: No such file or directory\n");
  pid_t supervisor = wait_pid_in(s.path("s.pid"));
  EXPECT_TRUE(pid_alive(supervisor));
  signal_started(supervisor, SIGTERM);
  EXPECT_EQ(::exit_code(wait_exit(supervisor)), 1);
}

TEST(Startup, SameFileForBothPidFilesIsRefusedAtOnce) {
  scratch s;
  invocation inv = s.run({"-p", "x.pid", "-P", "./x.pid", "true"});
  EXPECT_EQ(exit_code(inv), 2);
  EXPECT_EQ(inv.err, "tavrun: ppidfile ``./x.pid'': same file as pidfile ``x.pid''\n");
  EXPECT_FALSE(file_exists(s.path("x.pid")));
  EXPECT_TRUE(children_of_test().empty());
}

// From cron or `<&-`: what we open must not land on 0 to 2 and be lost to
// the detach's /dev/null.
TEST(Startup, ClosedStandardDescriptorsLoseNothing) {
  scratch s;
  std::string start = "cd " + s.dir + " && " + tavrun_bin() +
                      " -f -o out.log -p c.pid sh -c 'echo up; exec sleep 1000' <&- >&- 2>&-";
  ASSERT_EQ(run_shell(start), 0);
  pid_t child = wait_pid_in(s.path("c.pid"));
  ASSERT_TRUE(pid_alive(child));
  EXPECT_TRUE(wait_until([&] { return read_file(s.path("out.log")) == "up\n"; }));
  std::string again = "cd " + s.dir + " && " + tavrun_bin() + " -p c.pid true <&- >&- 2>&-";
  EXPECT_EQ(::exit_code(run_shell(again)), 3);
  signal_started(child, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return !file_exists(s.path("c.pid")); }));
}

}  // namespace
