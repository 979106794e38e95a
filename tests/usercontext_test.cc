// The login-context layer: login defaults and the switch to another user.
#include "usercontext.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Creates a unique file from the mkstemp template, writes text to it and returns its path; the
// caller must unlink it. Failures are only recorded as expectations, so a path is returned even
// then.
std::string write_temp(const std::string &text) {
  char path[] = "/tmp/tavrun-logindefs-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_NE(fd, -1);
  EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
  close(fd);
  return path;
}

TEST(LoginDefaults, PathForRootAndOthersAndUmask) {
  // The file mixes tabs, leading and trailing spaces, a PATH= prefix on one value and a key the
  // reader has no use for.
  std::string file = write_temp(
      "# comment\n"
      "ENV_SUPATH\tPATH=/root/bin:/sbin\n"
      "  ENV_PATH   /user/bin:/bin  \n"
      "UMASK\t\t027\n"
      "MAIL_DIR /var/mail\n");
  login_defaults d;
  // Uid 0 takes ENV_SUPATH with its PATH= prefix dropped; 1000 takes ENV_PATH trimmed, and the
  // umask reads as octal.
  read_login_defaults(file.c_str(), 0, &d);
  EXPECT_STREQ(d.path, "/root/bin:/sbin");
  EXPECT_EQ(d.umask, 027u);
  read_login_defaults(file.c_str(), 1000, &d);
  EXPECT_STREQ(d.path, "/user/bin:/bin");
  unlink(file.c_str());
}

TEST(LoginDefaults, MissingFileOrKeysGiveDefaults) {
  login_defaults d;
  // With no file, the defaults hold: the root PATH here and umask 022.
  read_login_defaults("/nonexistent/login.defs", 0, &d);
  EXPECT_STREQ(d.path, "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_EQ(d.umask, 022u);
  // A non-numeric UMASK and a valueless ENV_PATH each fall back to the default, here the non-root
  // PATH.
  std::string file = write_temp("UMASK bogus\nENV_PATH\n");
  read_login_defaults(file.c_str(), 1000, &d);
  EXPECT_STREQ(d.path, "/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(d.umask, 022u);
  unlink(file.c_str());
}

// Runs set_user_context for nobody in a child and reports what it became.
TEST(UserContext, NobodyGetsItsIdsGroupsAndEnvironmentForGood) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd *pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  std::string defs = write_temp("ENV_PATH PATH=/only/this\nUMASK 077\n");
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  ASSERT_NE(child, -1);
  // The switch happens in a child so the test process keeps its own ids; the child reports one
  // line through the pipe.
  if (child == 0) {
    // Set to /root so the report shows it replaced by the user's home directory.
    setenv("HOME", "/root", 1);
    int failed = set_user_context(pw, defs.c_str()) != 0;
    gid_t groups[64];
    int n = getgroups(64, groups);
    // umask returns the previous mask, the one set_user_context installed.
    mode_t mask = umask(0);
    char line[1024];
    int len =
        snprintf(line, sizeof line, "%d %d %d %d %d %d %d %d %s %s %s %s %s %o %d", failed,
                 (int)getuid(), (int)geteuid(), (int)getgid(), (int)getegid(), n,
                 n > 0 ? (int)groups[0] : -1, setuid(0) == 0, getenv("HOME"), getenv("SHELL"),
                 getenv("USER"), getenv("LOGNAME"), getenv("PATH"), (unsigned)mask, setgid(0) == 0);
    if (write(report[1], line, (size_t)len) != len) _exit(2);
    _exit(0);
  }
  close(report[1]);
  char buf[1024];
  ssize_t n = read(report[0], buf, sizeof buf - 1);
  close(report[0]);
  waitpid(child, nullptr, 0);
  unlink(defs.c_str());
  ASSERT_GT(n, 0);
  buf[n] = '\0';
  char expected[1024];
  // Fields in order: success, uid and euid, gid and egid, exactly one group (the user's gid),
  // setuid(0) failing, HOME and SHELL from passwd, USER and LOGNAME, PATH without its prefix,
  // umask 077 in octal, setgid(0) failing; the two failures show root cannot be regained.
  snprintf(expected, sizeof expected, "0 %d %d %d %d 1 %d 0 %s %s nobody nobody /only/this 77 0",
           (int)pw->pw_uid, (int)pw->pw_uid, (int)pw->pw_gid, (int)pw->pw_gid, (int)pw->pw_gid,
           pw->pw_dir, pw->pw_shell);
  EXPECT_STREQ(buf, expected);
}

}  // namespace
