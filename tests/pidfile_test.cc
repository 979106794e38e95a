// The pid-file layer: locks across fork, holder reporting, safe removal.
#include "pidfile.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

// Returns "<missing>" when the file cannot be opened, so a test can tell an absent file from an
// empty one. Otherwise it reads 256-byte pieces until read returns 0 or an error.
std::string read_file(const std::string &path) {
  std::string s;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd == -1) return "<missing>";
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
  close(fd);
  return s;
}

// Uses lstat, so a symlink counts as present even when its target is gone, and it is never
// followed.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Each test gets a fresh mkdtemp directory under /tmp, with path naming test.pid inside it.
// TearDown deletes the whole tree and fails the test if that deletion reports an error.
class Pidfile : public ::testing::Test {
 protected:
  std::string dir;
  std::string path;
  void SetUp() override {
    char tmpl[] = "/tmp/tavrun-pidfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/test.pid";
  }
  void TearDown() override {
    std::error_code failed;
    std::filesystem::remove_all(dir, failed);
    EXPECT_FALSE(failed) << dir;
  }
};

TEST_F(Pidfile, WriteRecordsThePidAndRemoveDeletes) {
  pidfh h;
  pid_t holder = 0;
  ASSERT_EQ(pidfile_open(&h, path.c_str(), 0600, &holder), 0);
  // Opening creates the file empty; the pid appears only after pidfile_write.
  EXPECT_EQ(read_file(path), "");
  ASSERT_EQ(pidfile_write(&h), 0);
  EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");
  ASSERT_EQ(pidfile_remove(&h), 0);
  EXPECT_FALSE(exists(path));
  // Removal also resets the handle's descriptor to -1.
  EXPECT_EQ(h.fd, -1);
}

TEST_F(Pidfile, NoneIsANoOp) {
  pidfh h = no_pidfh;
  EXPECT_EQ(pidfile_write(&h), 0);
  EXPECT_EQ(pidfile_remove(&h), 0);
}

TEST_F(Pidfile, ModeIsLessTheUmaskAndDescriptorsAreCloseOnExec) {
  // With umask 022, a requested mode of 0666 becomes 0644 while 0600 stays 0600, which the two
  // stat checks below confirm.
  mode_t old = umask(022);
  pidfh a, b;
  pid_t holder;
  ASSERT_EQ(pidfile_open(&a, path.c_str(), 0600, &holder), 0);
  ASSERT_EQ(pidfile_open(&b, (dir + "/wide.pid").c_str(), 0666, &holder), 0);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((dir + "/wide.pid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Both the pid file descriptor and the directory descriptor must carry FD_CLOEXEC, so neither is
  // inherited across exec.
  EXPECT_TRUE(fcntl(a.fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(a.dir_fd, F_GETFD) & FD_CLOEXEC);
  pidfile_remove(&a);
  pidfile_remove(&b);
}

TEST_F(Pidfile, SecondOpenFailsWithTheHolderPidAndLeavesTheFileIntact) {
  pidfh h;
  pid_t holder;
  ASSERT_EQ(pidfile_open(&h, path.c_str(), 0600, &holder), 0);
  ASSERT_EQ(pidfile_write(&h), 0);
  pidfh second;
  // errno is cleared first so the EEXIST check can only reflect this open.
  errno = 0;
  EXPECT_EQ(pidfile_open(&second, path.c_str(), 0600, &holder), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(holder, getpid());
  EXPECT_EQ(second.fd, -1);
  // The failed second open must neither truncate nor rewrite the holder's pid line.
  EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");
  pidfile_remove(&h);
}

// A child that records its pid after delay_us and then holds h; our own
// copy of the handle is closed, so only the child keeps the lock. Killed
// and reaped when it goes out of scope, whatever the test's outcome.
struct lock_holder {
  pid_t pid;
  // fork runs in the initializer. The child sleeps delay_us, writes its pid through the inherited
  // handle, then pauses until killed. The parent closes its own copies, so only the child's open
  // file keeps the lock.
  lock_holder(pidfh *h, useconds_t delay_us) : pid(fork()) {
    if (pid == 0) {
      usleep(delay_us);
      pidfile_write(h);
      pause();
      _exit(0);
    }
    close(h->fd);
    close(h->dir_fd);
  }
  void end() {
    // Only a real child pid is killed and reaped. Setting pid to -1 makes the destructor do
    // nothing after an explicit end().
    if (pid > 1) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
  }
  ~lock_holder() {
    end();
  }
};

// The lock belongs to the open file: a forked child keeps it after the parent closes.
TEST_F(Pidfile, LockSurvivesForkAndLastsWhileAnyHolderLives) {
  pidfh h;
  pid_t holder;
  ASSERT_EQ(pidfile_open(&h, path.c_str(), 0600, &holder), 0);
  lock_holder child(&h, 0);
  ASSERT_GT(child.pid, 1);
  pidfh second;
  EXPECT_EQ(pidfile_open(&second, path.c_str(), 0600, &holder), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(holder, child.pid);
  // Once the child is killed and reaped, no holder remains, so the next open takes the lock.
  child.end();
  EXPECT_EQ(pidfile_open(&second, path.c_str(), 0600, &holder), 0);
  EXPECT_EQ(read_file(path), "");  // truncated once the lock was ours
  pidfile_remove(&second);
}

// A loser that finds the file locked but still empty waits for the pid.
TEST_F(Pidfile, LoserWaitsBrieflyForTheHolderToRecordItsPid) {
  pidfh h;
  pid_t holder;
  ASSERT_EQ(pidfile_open(&h, path.c_str(), 0600, &holder), 0);
  // The child waits 200 ms (200 * 1000 µs) before writing. The second open therefore finds the
  // file locked but empty, and must still report the child's pid.
  lock_holder child(&h, 200 * 1000);
  ASSERT_GT(child.pid, 1);
  pidfh second;
  EXPECT_EQ(pidfile_open(&second, path.c_str(), 0600, &holder), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(holder, child.pid);
}

// The current directory changes between open and remove. Removal must still find files opened by
// relative paths, including one in a subdirectory.
TEST_F(Pidfile, RelativePathIsRemovedAfterChdir) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  ASSERT_EQ(mkdir("sub", 0700), 0);
  pidfh a, b;
  pid_t holder;
  ASSERT_EQ(pidfile_open(&a, "rel.pid", 0600, &holder), 0);
  ASSERT_EQ(pidfile_open(&b, "sub/nested.pid", 0600, &holder), 0);
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(pidfile_remove(&a), 0);
  EXPECT_EQ(pidfile_remove(&b), 0);
  EXPECT_FALSE(exists(dir + "/rel.pid"));
  EXPECT_FALSE(exists(dir + "/sub/nested.pid"));
  ASSERT_EQ(chdir(cwd), 0);
}

TEST_F(Pidfile, DirectoriesAreWalkedLikeThePathSays) {
  ASSERT_EQ(mkdir((dir + "/a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir + "/b").c_str(), 0700), 0);
  // link points at b. The path below goes dir, then a, back up through "..", then through link
  // into b, so x.pid lands in b.
  ASSERT_EQ(symlink((dir + "/b").c_str(), (dir + "/link").c_str()), 0);
  pidfh h;
  pid_t holder;
  // Doubled slashes, "..", and a symlinked directory (only the last component may not be one).
  ASSERT_EQ(pidfile_open(&h, (dir + "//a/../link/x.pid").c_str(), 0600, &holder), 0);
  EXPECT_TRUE(exists(dir + "/b/x.pid"));
  pidfile_remove(&h);
  EXPECT_FALSE(exists(dir + "/b/x.pid"));
  // A 300-byte component is longer than Linux's 255-byte name limit. The open fails with
  // ENAMETOOLONG even though that directory does not exist either.
  EXPECT_EQ(
      pidfile_open(&h, (dir + "/a/" + std::string(300, 'n') + "/x.pid").c_str(), 0600, &holder),
      -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(pidfile_open(&h, (dir + "/a/missing/x.pid").c_str(), 0600, &holder), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(Pidfile, RemoveLeavesAFileThatReplacedOurs) {
  pidfh h;
  pid_t holder;
  ASSERT_EQ(pidfile_open(&h, path.c_str(), 0600, &holder), 0);
  std::string other = dir + "/other";
  int fd = open(other.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(write(fd, "42\n", 3), 3);
  close(fd);
  // rename puts a different file in place of ours before removal. Remove must leave that file and
  // its "42\n" in place.
  ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
  pidfile_remove(&h);
  EXPECT_EQ(read_file(path), "42\n");
}

TEST_F(Pidfile, FailuresCarryTheSystemError) {
  pidfh h;
  pid_t holder;
  EXPECT_EQ(pidfile_open(&h, (dir + "/missing/x.pid").c_str(), 0600, &holder), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(h.fd, -1);
  // Opening the directory itself as the pid file fails with EISDIR.
  EXPECT_EQ(pidfile_open(&h, dir.c_str(), 0600, &holder), -1);
  EXPECT_EQ(errno, EISDIR);
}

TEST_F(Pidfile, SymlinkIsRefusedAndItsTargetUntouched) {
  std::string victim = dir + "/victim";
  int fd = open(victim.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(write(fd, "precious\n", 9), 9);
  close(fd);
  // path is a symlink to victim. Opening it fails with ELOOP, and the victim's content must stay
  // untouched.
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  pidfh h;
  pid_t holder;
  EXPECT_EQ(pidfile_open(&h, path.c_str(), 0600, &holder), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(read_file(victim), "precious\n");
  // A dangling one is not followed to create its target either.
  std::string dangling = dir + "/dangling.pid";
  // The dangling link's target must not come into existence through the open.
  ASSERT_EQ(symlink((dir + "/created").c_str(), dangling.c_str()), 0);
  EXPECT_EQ(pidfile_open(&h, dangling.c_str(), 0600, &holder), -1);
  EXPECT_FALSE(exists(dir + "/created"));
}

}  // namespace
