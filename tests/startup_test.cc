// Start-up failures, reported on the invoker's standard error before detaching.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace {

int exit_code(const invocation &inv) {
  return ::exit_code(inv.status);
}

// Holds a pid file the way a running tavrun would: locked, with a pid in it.
struct held_pidfile {
  int fd;
  explicit held_pidfile(const std::string &path, const std::string &content) {
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), (ssize_t)content.size());
  }
  ~held_pidfile() {
    close(fd);
  }
};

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

TEST(Startup, HeldChildPidFileGivesStatus3AndStaysIntact) {
  scratch s;
  held_pidfile held(s.path("c.pid"), "12345\n");
  invocation inv = s.run({"-p", "c.pid", "true"});
  EXPECT_EQ(exit_code(inv), 3);
  EXPECT_EQ(inv.err, "tavrun: process already running, pid: 12345\n");
  EXPECT_EQ(read_file(s.path("c.pid")), "12345\n");
  EXPECT_TRUE(children_of_test().empty());
}

TEST(Startup, HeldSupervisorPidFileGivesStatus3AndRemovesTheNewChildPidFile) {
  scratch s;
  held_pidfile held(s.path("s.pid"), "777\n");
  invocation inv = s.run({"-p", "c.pid", "-P", "s.pid", "true"});
  EXPECT_EQ(exit_code(inv), 3);
  EXPECT_EQ(inv.err, "tavrun: process already running, pid: 777\n");
  EXPECT_EQ(read_file(s.path("s.pid")), "777\n");
  EXPECT_FALSE(file_exists(s.path("c.pid")));
}

}  // namespace
