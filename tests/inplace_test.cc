// Exec-in-place mode: the detached process becomes the command.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace {

// Runs the probe in place; returns its report once written.
std::string run_probe(scratch &s, std::vector<std::string> options, invocation *inv = nullptr,
                      const sigset_t *blocked = nullptr) {
  // Each call numbers its own report file (report1, report2, ...), so a second run in the same
  // scratch directory, as in the signal mask test, never finds and reads the first run's report.
  static int runs;
  std::string report = s.path("report" + std::to_string(++runs));
  // Options come first and the probe's path starts the command, so the probe sees "report" as its
  // first argument and the report path as its second.
  options.insert(options.end(), {s.probe, "report", report, "hold"});
  // run waits only for the invoking process, while the report is written later by the detached
  // probe; hence the wait_until below.
  invocation local = s.run(options, blocked);
  // Copied before the checks, so a caller still gets the status and output when an expectation
  // here fails.
  if (inv) *inv = local;
  EXPECT_EQ(exit_code(local.status), 0) << local.err;
  EXPECT_TRUE(wait_until([&] { return file_exists(report); })) << "no report";
  return read_file(report);
}

TEST(InPlace, DetachedProcessBecomesTheCommand) {
  scratch s;
  std::string r = run_probe(s, {});
  // An absent pid key gives an empty string, and std::stoi then throws, which gtest reports as a
  // failure of this test.
  pid_t pid = std::stoi(report_value(r, "pid"));
  // A new session led by the same process that then executed the command.
  EXPECT_EQ(report_value(r, "sid"), std::to_string(pid));
  // Exactly one child: run has reaped the invoker, and the detached process turned into the probe
  // itself instead of forking it, so no other pid is left below the subreaper test.
  EXPECT_EQ(children_of_test(), std::vector<pid_t>{pid});
  EXPECT_EQ(report_value(r, "cwd"), s.dir);
  EXPECT_EQ(report_value(r, "fd0"), "/dev/null");
  // Standard output and error are kept by default, so the command writes to the invoker's own
  // files.
  EXPECT_EQ(report_value(r, "fd1"), s.path("invoker.out"));
  EXPECT_EQ(report_value(r, "fd2"), s.path("invoker.err"));
  EXPECT_EQ(report_value(r, "arg1"), "report");
  EXPECT_TRUE(pid_alive(pid));
}

TEST(InPlace, DashCMovesToRootAndDashFSilencesTheStreams) {
  scratch s;
  std::string r = run_probe(s, {"-cf"});
  EXPECT_EQ(report_value(r, "cwd"), "/");
  for (const char *fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(report_value(r, fd), "/dev/null") << fd;
}

TEST(InPlace, TitleAndMaskAloneDoNotAskForSupervision) {
  scratch s;
  // Neither -t nor -m asks for supervision: the probe still leads its own session and still owns
  // the invoker's output file.
  std::string r = run_probe(s, {"-t", "title", "-m", "1"});
  pid_t pid = std::stoi(report_value(r, "pid"));
  EXPECT_EQ(report_value(r, "sid"), std::to_string(pid));
  EXPECT_EQ(report_value(r, "fd1"), s.path("invoker.out"));
}

TEST(InPlace, CommandGetsTheSignalMaskTavrunWasStartedWith) {
  scratch s;
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  std::string r = run_probe(s, {}, nullptr, &blocked);
  // SigBlk is a hex mask where signal n is bit n-1; SIGUSR1 is signal 10 on Linux, giving bit 9,
  // 0x200.
  EXPECT_EQ(report_value(r, "sigblk"), "0000000000000200");
  sigemptyset(&blocked);
  // The second run, with nothing blocked, shows that no mask is left over from the first run.
  std::string plain = run_probe(s, {"-c"}, nullptr, &blocked);
  EXPECT_EQ(report_value(plain, "sigblk"), "0000000000000000");
}

TEST(InPlace, AsNobodyWithALoginEnvironment) {
  // Switching to another user needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  scratch s;
  struct passwd *pw = s.give_to("nobody");  // nobody writes its report there
  ASSERT_NE(pw, nullptr);
  std::string r = run_probe(s, {"-u", "nobody"});
  std::string uid = std::to_string(pw->pw_uid), gid = std::to_string(pw->pw_gid);
  // All four ids must be the user's, so no id is left at root.
  EXPECT_EQ(report_value(r, "uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
  EXPECT_EQ(report_value(r, "gid"), gid + "\t" + gid + "\t" + gid + "\t" + gid);
  EXPECT_EQ(report_value(r, "regained"), "0");
  // Only the primary group is left, so root's supplementary groups do not follow the command.
  EXPECT_EQ(report_value(r, "groups"), gid);
  EXPECT_EQ(report_value(r, "HOME"), pw->pw_dir);
  EXPECT_EQ(report_value(r, "SHELL"), pw->pw_shell);
  EXPECT_EQ(report_value(r, "USER"), "nobody");
  EXPECT_EQ(report_value(r, "LOGNAME"), "nobody");
  // The same 022 that run starts tavrun with.
  EXPECT_EQ(report_value(r, "umask"), "0022");
  EXPECT_NE(report_value(r, "PATH").find("/usr/bin"), std::string::npos);
  // A PATH with /usr/bin but no sbin directory, as an ordinary user's login gets.
  EXPECT_EQ(report_value(r, "PATH").find("sbin"), std::string::npos);
}

}  // namespace
