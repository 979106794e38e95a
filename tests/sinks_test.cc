// The layers that write without blocking: nowait on descriptors shared
// with others, logsock on a socket of its own to the system log.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syslog.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "logsock.h"
#include "nowait.h"

namespace {

// A pipe gets a description of its own and a socket is sent to: neither
// blocks once full, nor is the shared description touched.
TEST(NoWait, FullPipeOrSocketNeverBlocksNorChangesTheSharedFlags) {
  int pipe_fds[2], pair[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  char page[4096] = {};
  for (int fd : {pipe_fds[1], pair[0]}) {
    nowait_fd w = nowait_open(fd);
    EXPECT_EQ(w.how, fd == pair[0] ? NOWAIT_SEND : NOWAIT_OWN);
    while (nowait_write(w, page, sizeof page) > 0) {
    }
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  }
  for (int fd : {pipe_fds[0], pipe_fds[1], pair[0], pair[1]}) close(fd);
}

int bound(const std::string &path, int type) {
  unlink(path.c_str());
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  EXPECT_EQ(bind(fd, (struct sockaddr *)&addr, sizeof addr), 0);
  if (type == SOCK_STREAM) listen(fd, 1);
  return fd;
}

// The log daemon gone fails a message, and one started again at the same
// path is found with the next; on a stream each message ends with a NUL.
TEST(LogSock, ADaemonStartedAgainIsFoundAndAStreamGetsNuls) {
  std::string path = "/tmp/tavrun-logsock-" + std::to_string(getpid());
  int daemon = bound(path, SOCK_DGRAM);
  logsock ls;
  logsock_open(&ls, path.c_str(), "tag", LOG_LOCAL3);
  size_t progress = 0;
  close(daemon);
  unlink(path.c_str());
  EXPECT_EQ(logsock_send(&ls, LOG_NOTICE, "lost", 4, &progress), LOGSOCK_FAILED);
  EXPECT_EQ(errno, ENOENT);
  daemon = bound(path, SOCK_STREAM);
  EXPECT_EQ(logsock_send(&ls, LOG_NOTICE, "s\n", 2, &progress), LOGSOCK_SENT);
  int conn = accept(daemon, nullptr, nullptr);
  char buf[256];
  ssize_t n = recv(conn, buf, sizeof buf, 0);
  std::string got(buf, n > 0 ? (size_t)n : 0);
  EXPECT_EQ(got.substr(0, 5), "<157>");
  EXPECT_EQ(got.substr(got.find(" tag[") + 1), "tag[" + std::to_string(getpid()) + "]: s\n" + '\0');
  for (int fd : {conn, daemon, ls.fd}) close(fd);
  unlink(path.c_str());
}

}  // namespace
