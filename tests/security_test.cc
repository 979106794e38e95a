// What tavrun gives away and what it refuses: users, file modes, symlinks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace {

mode_t mode_of(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A root-only file and a directory nobody may write its report in.
struct as_nobody {
  struct passwd *pw;
  std::string secret;
  explicit as_nobody(scratch &s) : pw(s.give_to("nobody")), secret(s.path("secret")) {
    write_file(secret, "root only\n");
    chmod(secret.c_str(), 0600);
  }
};

TEST(Security, CommandAsNobodyCannotRegainRootInEitherMode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  scratch s;
  as_nobody who(s);
  ASSERT_NE(who.pw, nullptr);
  invocation in_place = s.run({"-u", "nobody", probe_bin(), "escalate", who.secret});
  ASSERT_EQ(exit_code(in_place.status), 0);
  EXPECT_EQ(wait_detached_exit(), 0);
  s.refresh(&in_place);
  EXPECT_EQ(in_place.out, "regained=0 wrote=0\n");

  invocation supervised =
      s.run({"-u", "nobody", "-o", "out.log", probe_bin(), "escalate", who.secret});
  ASSERT_EQ(exit_code(supervised.status), 0);
  EXPECT_TRUE(wait_until([&] { return read_file(s.path("out.log")).size() > 0; }));
  EXPECT_EQ(read_file(s.path("out.log")), "regained=0 wrote=0\n");
  EXPECT_EQ(read_file(who.secret), "root only\n");
}

TEST(Security, FilesAreCreated0600AndALoserTruncatesNothing) {
  scratch s;
  invocation first = s.run(
      {"-o", "out.log", "-p", "c.pid", "-P", "s.pid", "sh", "-c", "echo first; exec sleep 1000"});
  ASSERT_EQ(exit_code(first.status), 0);
  pid_t supervisor = wait_pid_in(s.path("s.pid"));
  pid_t child = wait_pid_in(s.path("c.pid"));
  ASSERT_TRUE(wait_until([&] { return read_file(s.path("out.log")) == "first\n"; }));
  for (const char *name : {"out.log", "c.pid", "s.pid"})
    EXPECT_EQ(mode_of(s.path(name)), 0600u) << name;

  invocation loser = s.run({"-o", "out.log", "-p", "c.pid", "-P", "s.pid", "true"});
  EXPECT_EQ(exit_code(loser.status), 3);
  EXPECT_EQ(read_file(s.path("out.log")), "first\n");
  EXPECT_EQ(read_file(s.path("c.pid")), std::to_string(child) + "\n");
  EXPECT_EQ(read_file(s.path("s.pid")), std::to_string(supervisor) + "\n");
  kill(supervisor, SIGTERM);
  EXPECT_EQ(exit_code(wait_exit(supervisor)), 1);
}

TEST(Security, PidFileSymlinkInASharedDirectoryIsRefused) {
  scratch s;
  std::string shared = s.path("shared");
  ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  write_file(s.path("victim"), "precious\n");
  ASSERT_EQ(symlink(s.path("victim").c_str(), (shared + "/app.pid").c_str()), 0);

  invocation child = s.run({"-p", "shared/app.pid", "true"});
  EXPECT_EQ(exit_code(child.status), 2);
  EXPECT_EQ(child.err, "tavrun: pidfile ``shared/app.pid'': Too many levels of symbolic links\n");
  invocation sup = s.run({"-P", "shared/app.pid", "true"});
  EXPECT_EQ(exit_code(sup.status), 2);
  EXPECT_EQ(sup.err, "tavrun: ppidfile ``shared/app.pid'': Too many levels of symbolic links\n");
  EXPECT_EQ(read_file(s.path("victim")), "precious\n");
  EXPECT_TRUE(children_of_test().empty());
}

TEST(Security, EmptyStringsGetTheirOwnMessages) {
  scratch s;
  invocation pid = s.run({"-p", "", "true"});
  EXPECT_EQ(exit_code(pid.status), 2);
  EXPECT_EQ(pid.err, "tavrun: pidfile ``'': No such file or directory\n");
  invocation out = s.run({"-o", "", "true"});
  EXPECT_EQ(exit_code(out.status), 7);
  EXPECT_EQ(out.err, "tavrun: open: No such file or directory\n");
}

// The command sees exactly the standard streams and what the invoker passed.
TEST(Security, CommandInheritsNoDescriptorOfOurs) {
  struct mode_case {
    std::vector<std::string> options;
  };
  const mode_case cases[] = {
      {{}},
      {{"-f", "-c"}},
      {{"-o", "out.log", "-p", "c.pid", "-P", "s.pid", "-S", "-r"}},
      {{"-m", "0", "-p", "c.pid"}},
      {{"-f", "-o", "out.log", "-m", "1"}},
  };
  for (const mode_case &c : cases) {
    scratch s;
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {probe_bin(), "report", s.path("r"), "hold"});
    invocation inv = s.run(args, nullptr, true);
    ASSERT_EQ(exit_code(inv.status), 0) << inv.err;
    ASSERT_TRUE(wait_until([&] { return file_exists(s.path("r")); }));
    std::string shown;
    for (const std::string &o : c.options) shown += o + " ";
    EXPECT_EQ(report_value(read_file(s.path("r")), "fds"), "0,1,2,7") << shown;
  }
}

}  // namespace
