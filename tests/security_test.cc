// What tavrun refuses: planted symlinks, empty names, descriptors of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace {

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

// The service user may own the log's directory while the supervisor keeps
// root's credentials: an output file planted as a link, to a file or
// dangling into a place only root may write, is refused at the start and
// at a -H reopen, which keeps the old file. A link no one else could have
// planted is followed: /dev/stdout, and one of root's in a tree that only
// root may write (a private tmpfs on /mnt), but no other.
TEST(Security, OutputFileLinkIsFollowedOnlyWhereNoOneElseCouldPlantIt) {
  scratch s;
  for (const char *out : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
    invocation inv = s.run({"-o", out, "sh", "-c", "echo relayed"});
    EXPECT_EQ(exit_code(inv.status), 0) << out << ": " << inv.err;
    EXPECT_EQ(wait_detached_exit(), 1) << out;
    s.refresh(&inv);
    EXPECT_EQ(inv.out, "relayed\n") << out;
  }
  struct planted {
    const char *setup;  // in /mnt/logs, where the link out.log points to /mnt/target
    int status;
  };
  const planted links[] = {
      {"", 0}, {"chown -h nobody out.log", 7}, {"chmod g+w .", 7}, {"chown nobody .", 7}};
  for (const planted &p : links) {
    if (geteuid() != 0) break;  // a mount namespace needs root
    std::string script =
        "mount -t tmpfs -o mode=0755 tavrun-test /mnt && mkdir /mnt/logs && "
        "cd /mnt/logs && ln -s /mnt/target out.log && " +
        std::string(p.setup) + (p.setup[0] ? " && " : "") + tavrun_bin() +
        " -F -o out.log sh -c 'echo followed' 2>/dev/null; echo \\$? > " + s.path("status") +
        "; cat /mnt/target > " + s.path("target") + " 2>/dev/null";
    run_shell("unshare --mount sh -c \"" + script + "\"");
    EXPECT_EQ(read_file(s.path("status")), std::to_string(p.status) + "\n") << p.setup;
    EXPECT_EQ(read_file(s.path("target")), p.status == 0 ? "followed\n" : "") << p.setup;
  }
  write_file(s.path("victim"), "precious\n");
  ASSERT_EQ(mkdir(s.path("logs").c_str(), 0755), 0);
  for (const char *target : {"victim", "nowhere"}) {
    std::string link = s.path("logs/out.log");
    unlink(link.c_str());
    ASSERT_EQ(symlink(s.path(target).c_str(), link.c_str()), 0);
    invocation inv = s.run({"-o", "logs/out.log", "true"});
    EXPECT_EQ(exit_code(inv.status), 7) << target;
    EXPECT_EQ(inv.err, "tavrun: open: Too many levels of symbolic links\n") << target;
  }
  unlink(s.path("logs/out.log").c_str());
  invocation inv = s.run({"-P", "s.pid", "-H", "-o", "logs/out.log", "sh", "-c",
                          "while :; do echo x; sleep 0.01; done"});
  ASSERT_EQ(exit_code(inv.status), 0) << inv.err;
  pid_t supervisor = wait_pid_in(s.path("s.pid"));
  std::string old_log = s.path("logs/old.log");
  ASSERT_EQ(rename(s.path("logs/out.log").c_str(), old_log.c_str()), 0);
  ASSERT_EQ(symlink(s.path("victim").c_str(), s.path("logs/out.log").c_str()), 0);
  signal_started(supervisor, SIGHUP);
  EXPECT_TRUE(wait_until([&] {
    s.refresh(&inv);
    return inv.err == "tavrun: open logs/out.log: Too many levels of symbolic links\n";
  })) << inv.err;
  off_t size = file_size(old_log);
  EXPECT_TRUE(wait_until([&] { return file_size(old_log) > size; }));
  signal_started(supervisor, SIGTERM);
  EXPECT_EQ(exit_code(wait_exit(supervisor)), 1);
  EXPECT_EQ(read_file(s.path("victim")), "precious\n");
  EXPECT_FALSE(file_exists(s.path("nowhere")));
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
      {{"-o", "out.log", "-p", "c.pid", "-P", "s.pid", "-r"}},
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
