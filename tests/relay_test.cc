// The relay in-process, on real pipes. The output file is one end of a
// SOCK_SEQPACKET pair, so every write() the relay makes is one record.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tavrun.h"

namespace {

// Waits for a forked child that is about to end; its exit code, or -1.
int exit_code_of(pid_t pid) {
  int status = 0;
  for (int tries = 0; tries < 1000; tries++) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(10000);
  }
  if (pid > 1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return -1;
}

char buffer[RELAY_BUF_SIZE];

// What a relay holds, as its partial line: a chunk once the output ends.
void flush(relay *r, const std::string &data, const logpar *lp) {
  memcpy(r->buf, data.data(), data.size());
  r->held = data.size();
  flush_held_output(r, lp);
}

class Relay : public ::testing::Test {
 protected:
  int pipe_fds[2] = {-1, -1};
  int sink[2] = {-1, -1};  // sink[0] is the relay's output file
  logpar lp = {0, 5, 0, -1, false, {1, NOWAIT_PLAIN}, nullptr};
  relay r = {buffer};
  std::vector<std::string> chunks;

  void SetUp() override {
    open_pipe();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sink), 0);
    ASSERT_EQ(fcntl(sink[1], F_SETFL, O_NONBLOCK), 0);
    int room = 1 << 20;  // a read's records, drained after it
    ASSERT_EQ(setsockopt(sink[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room), 0);
    lp.output_fd = sink[0];
  }
  void TearDown() override {
    for (int fd : {pipe_fds[0], pipe_fds[1], sink[0], sink[1]})
      if (fd != -1) close(fd);
  }

  // As large as one read, as the supervisor makes it, so one feed can fill a read.
  void open_pipe() {
    ASSERT_EQ(pipe(pipe_fds), 0);
    ASSERT_EQ(fcntl(pipe_fds[0], F_SETPIPE_SZ, (int)READ_SIZE), (int)READ_SIZE);
  }
  void drain_sink() {
    static char buf[RELAY_BUF_SIZE];
    for (;;) {
      ssize_t n = recv(sink[1], buf, sizeof buf, 0);
      if (n < 0) break;
      chunks.emplace_back(buf, (size_t)n);
    }
  }
  // One write into the pipe, then listen_child until the pipe is empty.
  void feed(const std::string &data) {
    ASSERT_EQ(write(pipe_fds[1], data.data(), data.size()), (ssize_t)data.size());
    int pending = 0;
    do {
      ASSERT_NE(listen_child(&r, pipe_fds[0], &lp, nullptr), 0);
      drain_sink();
      ASSERT_EQ(ioctl(pipe_fds[0], FIONREAD, &pending), 0);
    } while (pending > 0);
  }
  int end_of_output() {
    close(pipe_fds[1]);
    pipe_fds[1] = -1;
    int result = listen_child(&r, pipe_fds[0], &lp, nullptr);
    drain_sink();
    return result;
  }
};

TEST_F(Relay, FinalLineWithoutNewlineGoesOutAtEndOfFile) {
  feed("xyz");
  EXPECT_EQ(end_of_output(), 0);
  EXPECT_EQ(chunks, (std::vector<std::string>{"xyz"}));
  EXPECT_EQ(r.held, 0u);
}

TEST_F(Relay, NoOutputNoChunk) {
  EXPECT_EQ(end_of_output(), 0);
  EXPECT_TRUE(chunks.empty());
}

// One read of many lines: complete lines go out together; a line too long
// for one chunk splits the run and is cut into pieces, each its own write.
TEST_F(Relay, LongLinesAreCutAt4095BytesWithinOneRead) {
  std::string lines;
  for (int i = 0; i < 1000; i++) lines += "line " + std::to_string(i) + "\n";
  std::string a4094 = std::string(4094, 'a') + "\n";
  std::string b4095 = std::string(4095, 'b');
  std::string c5000 = std::string(5000, 'c') + "\n";
  std::string partial(3000, 'p');
  std::string data = lines + a4094 + "x\n" + b4095 + "\n" + c5000 + lines + partial;
  ASSERT_LE(data.size(), READ_SIZE);
  feed(data);
  std::vector<std::string> expected = {lines + a4094 + "x\n", b4095, "\n", std::string(4095, 'c'),
                                       std::string(905, 'c') + "\n" + lines};
  EXPECT_EQ(chunks, expected);
  EXPECT_EQ(r.held, partial.size());

  // The partial line, held across a full read, goes out with its end.
  chunks.clear();
  std::string more = std::string(1094, 'p') + "\n" + std::string(READ_SIZE - 1095, 'm');
  feed(more);
  ASSERT_GE(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], std::string(4094, 'p') + "\n");
}

// -d: a line bears the time of the read that brought its first byte, once
// however it is cut. A record line waits behind what a stalled sink is
// owed and behind the partial line the output ended with, which it ends.
TEST_F(Relay, StampsAndRecordLinesKeepTheirPlace) {
  lp.stamp = true;
  feed("par");
  char between[STAMP_LEN + 1] = {};
  usleep(2000);
  relay_stamp_now(between);
  usleep(2000);
  feed("tial\nnext\n" + std::string(4100, 'x') + "\n");
  ASSERT_EQ(chunks.size(), 3u);
  std::string held = chunks[0].substr(0, STAMP_LEN), fresh = chunks[0].substr(33, STAMP_LEN);
  EXPECT_TRUE(held < between && between < fresh) << held << between << fresh;
  EXPECT_EQ(chunks[0], held + "partial\n" + fresh + "next\n");
  EXPECT_EQ(chunks[1], fresh + std::string(4095, 'x'));
  EXPECT_EQ(chunks[2], "xxxxx\n");

  chunks.clear();
  lp.output_waits = true;
  int small = 4096;
  ASSERT_EQ(setsockopt(sink[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  ASSERT_EQ(fcntl(sink[0], F_SETFL, O_NONBLOCK), 0);
  std::string lines;
  for (int i = 0; i < 2000; i++) lines += "line\n";
  ASSERT_EQ(write(pipe_fds[1], (lines + "tail").data(), lines.size() + 4),
            (ssize_t)lines.size() + 4);
  ASSERT_NE(listen_child(&r, pipe_fds[0], &lp, nullptr), 0);
  ASSERT_NE(relay_sink_fd(&r, &lp), -1) << "the sink never filled";
  ASSERT_TRUE(relay_record(&r, &lp, between, "rec\n", 4));
  flush_held_output(&r, &lp);  // the output has ended
  for (int i = 0; i < 10000 && relay_sink_fd(&r, &lp) != -1; i++) {
    drain_sink();
    relay_resume(&r, &lp);
  }
  drain_sink();
  std::string all;
  for (const std::string &c : chunks) all += c;
  EXPECT_EQ(all.size(), 2000 * (STAMP_LEN + 5) + STAMP_LEN + 5 + STAMP_LEN + 4);
  EXPECT_EQ(all.substr(all.size() - 9 - STAMP_LEN), "tail\n" + std::string(between) + "rec\n");
  EXPECT_FALSE(relay_holds_output(&r));
}

TEST_F(Relay, InterruptedReadKeepsListeningAndEmitsNothing) {
  struct sigaction sa = {};
  sa.sa_handler = [](int) {};
  struct sigaction old;
  ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
  feed("held");
  struct itimerval tv = {{0, 0}, {0, 20000}};
  setitimer(ITIMER_REAL, &tv, nullptr);
  EXPECT_NE(listen_child(&r, pipe_fds[0], &lp, nullptr), 0);  // blocks until the alarm
  sigaction(SIGALRM, &old, nullptr);
  drain_sink();
  EXPECT_TRUE(chunks.empty());
  EXPECT_EQ(r.held, 4u);
}

TEST_F(Relay, ReadErrorPassesHeldBytesOnAndEndsOutput) {
  feed("partial");
  int dir = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_NE(dir, -1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(listen_child(&r, dir, &lp, nullptr), 0);
  std::string err = testing::internal::GetCapturedStderr();
  close(dir);
  drain_sink();
  EXPECT_NE(err.find(": read: Is a directory"), std::string::npos) << err;
  EXPECT_EQ(chunks, (std::vector<std::string>{"partial"}));
  EXPECT_EQ(r.held, 0u);
}

TEST_F(Relay, FileGetsEveryByteWhileStdoutStopsAtNul) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  fflush(stdout);
  int saved_stdout = dup(1);
  dup2(out[1], 1);

  feed(std::string("a\0b\n", 4));  // output file set: nothing on stdout
  logpar stdout_only = lp;         // text: each line stops at its NUL
  stdout_only.output_fd = -1;
  stdout_only.keep_stdio = 1;
  ASSERT_EQ(write(pipe_fds[1], "c\0d\ne\n", 6), 6);
  ASSERT_EQ(listen_child(&r, pipe_fds[0], &stdout_only, nullptr), LISTEN_MORE);
  logpar dropped = stdout_only;  // -f without sinks: read and dropped
  dropped.keep_stdio = 0;
  flush(&r, "zz\n", &dropped);

  fflush(stdout);
  dup2(saved_stdout, 1);
  close(saved_stdout);
  close(out[1]);
  char buf[64];
  ssize_t n = read(out[0], buf, sizeof buf);
  close(out[0]);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], std::string("a\0b\n", 4));
  EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), "ce\n");
}

// A reopen swaps the file between two reads: nothing read before it goes
// to the new file, and a held partial line goes, whole, with what follows.
TEST_F(Relay, NewFileBetweenReadsGetsTheHeldPartialLine) {
  feed("old\npar");
  int next[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, next), 0);
  ASSERT_EQ(fcntl(next[1], F_SETFL, O_NONBLOCK), 0);
  std::swap(sink, next);
  lp.output_fd = sink[0];
  std::vector<std::string> before = chunks;
  chunks.clear();
  feed("tial\nnew\n");
  EXPECT_EQ(before, std::vector<std::string>{"old\n"});
  std::string after;
  for (const std::string &c : chunks) after += c;
  EXPECT_EQ(after, "partial\nnew\n");
  EXPECT_EQ(chunks.front().substr(0, 8), "partial\n");
  close(next[0]);
  close(next[1]);
}

// Pages a full read touched go back, a held partial line stays intact.
TEST_F(Relay, FloodPagesAreGivenBackKeepingThePartialLine) {
  std::string lines;
  while (lines.size() < READ_SIZE - 4200) lines += std::string(99, 'f') + "\n";
  std::string partial(LBUF_SIZE - 2, 'p');  // most likely past the first page
  feed(lines + partial);
  ASSERT_TRUE(relay_holds_memory(&r));
  relay_give_back_memory(&r);
  EXPECT_FALSE(relay_holds_memory(&r));
  uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
  uintptr_t from = ((uintptr_t)r.buf + partial.size() + page - 1) & ~(page - 1);
  uintptr_t last = ((uintptr_t)r.buf + RELAY_BUF_SIZE) & ~(page - 1);
  std::vector<unsigned char> resident((last - from) / page);
  ASSERT_EQ(mincore((void *)from, last - from, resident.data()), 0);
  EXPECT_EQ(std::count(resident.begin(), resident.end(), 1), 0);
  chunks.clear();
  feed("\n");
  EXPECT_EQ(chunks, std::vector<std::string>{partial + "\n"});
}

// A write cut short by a full file is continued; the rest fails and is
// reported, once for the whole failure streak. The torn line is ended
// before the next chunk, so no later line is glued onto it.
TEST(RelayWrite, ShortWriteIsContinuedAndATornLineIsEnded) {
  char path[] = "/tmp/tavrun-relay-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_NE(fd, -1);
  unlink(path);
  int err_pipe[2];
  ASSERT_EQ(pipe(err_pipe), 0);
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  if (pid == 0) {
    dup2(err_pipe[1], 2);
    signal(SIGXFSZ, SIG_IGN);
    relay r = {buffer};
    struct rlimit lim = {10, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &lim);
    logpar lp = {0, 5, 0, fd, false, {1, NOWAIT_PLAIN}, nullptr};
    flush(&r, std::string(20, 'q'), &lp);  // 10 bytes fit
    flush(&r, "lost\n", &lp);              // the disk is still full
    lim.rlim_cur = RLIM_INFINITY;
    setrlimit(RLIMIT_FSIZE, &lim);
    flush(&r, "next\n", &lp);
    _exit(0);
  }
  close(err_pipe[1]);
  EXPECT_EQ(exit_code_of(pid), 0);
  char buf[256];
  ssize_t n = read(err_pipe[0], buf, sizeof buf);
  close(err_pipe[0]);
  std::string err(buf, n > 0 ? (size_t)n : 0);
  char file[64] = {};
  EXPECT_EQ(pread(fd, file, sizeof file - 1, 0), 16);
  close(fd);
  EXPECT_STREQ(file, "qqqqqqqqqq\nnext\n");
  EXPECT_EQ(err, std::string(program_invocation_short_name) + ": write: File too large\n");
}

// Reference chunking: cut after each newline and whenever 4095 bytes are pending.
std::vector<std::string> reference_chunks(const std::string &data) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : data) {
    cur += c;
    if (c == '\n' || cur.size() == LBUF_SIZE - 1) {
      out.push_back(cur);
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string random_output(std::mt19937 &rng) {
  std::string data;
  size_t lines = rng() % 400;
  for (size_t i = 0; i < lines; i++) {
    size_t kind = rng() % 24;
    size_t len = kind == 0 ? rng() % 10000 : kind == 1 ? 4093 + rng() % 4 : rng() % 80;
    for (size_t j = 0; j < len; j++) data += (char)('!' + rng() % 90);
    if (rng() % 8 == 0) data += '\0';
    data += '\n';
  }
  if (rng() % 2) data += std::string(rng() % 5000, 't');
  return data;
}

// Each write is whole reference chunks, and a chunk that does not end a
// line (a 4095-byte piece, the final partial line) is a write of its own.
::testing::AssertionResult writes_are_whole_chunks(const std::vector<std::string> &writes,
                                                   const std::vector<std::string> &reference) {
  size_t next = 0;
  for (size_t w = 0; w < writes.size(); w++) {
    std::string whole;
    size_t first = next;
    while (whole.size() < writes[w].size() && next < reference.size()) whole += reference[next++];
    if (whole != writes[w])
      return ::testing::AssertionFailure() << "write " << w << " is not whole chunks";
    for (size_t c = first; c < next && next - first > 1; c++)
      if (reference[c].back() != '\n')
        return ::testing::AssertionFailure() << "write " << w << " glues a piece to a line";
  }
  if (next != reference.size()) return ::testing::AssertionFailure() << "chunks left over";
  return ::testing::AssertionSuccess();
}

// Reads of any size up to a full pipe; a sink that may stall (a FIFO)
// gets the same chunks in writes a pipe takes whole, a regular file every
// line of a read in one write.
TEST_F(Relay, SameBytesInWholeLinesWhateverTheReadSizes) {
  std::mt19937 rng(20261208);
  for (int round = 0; round < 150; round++) {
    lp.output_waits = round % 2 == 1;
    std::string data = random_output(rng);
    chunks.clear();
    r = {buffer};
    size_t pos = 0;
    while (pos < data.size()) {
      // A full pipe is one read; small pieces and large ones alternate.
      size_t most = round % 3 == 0 ? 600 : READ_SIZE;
      size_t piece = std::min<size_t>(data.size() - pos, 1 + rng() % most);
      size_t writes_before = chunks.size();
      feed(data.substr(pos, piece));
      for (size_t w = writes_before; w + 1 < chunks.size(); w++)
        ASSERT_FALSE(!lp.output_waits && chunks[w].back() == '\n' && chunks[w + 1].back() == '\n')
            << "lines of one read in two writes";
      for (size_t w = writes_before; lp.output_waits && w < chunks.size(); w++)
        ASSERT_LE(chunks[w].size(), LBUF_SIZE - 1);
      pos += piece;
    }
    ASSERT_EQ(end_of_output(), 0);
    std::string joined;
    for (const std::string &c : chunks) joined += c;
    ASSERT_EQ(joined, data) << "round " << round;
    ASSERT_TRUE(writes_are_whole_chunks(chunks, reference_chunks(data))) << "round " << round;
    close(pipe_fds[0]);  // end_of_output closed the write end
    open_pipe();
  }
}

}  // namespace
