// The syslog sink with real datagrams. A helper process gets a private
// mount namespace with a tmpfs on /dev, where the test's own datagram
// socket is bound as /dev/log; tavrun runs there. The host's /dev/log is
// never touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>

#include "harness.h"

namespace {

constexpr int SETUP_FAILED = 100;
constexpr size_t STAMP_CHARS = 25;  // "2026-12-09T10:15:02.123Z "

struct message {
  int pri;
  std::string tag;
  pid_t pid;
  std::string text;
  std::string shape;  // the whole datagram, but STAMP and PID for the time and pid
};

// "<PRI>Mmm dd hh:mm:ss TAG[PID]: MSG"
bool parse(const std::string &dgram, message *m) {
  const char *p = dgram.c_str();
  int stamp = 0;
  if (sscanf(p, "<%d>%*3[A-Za-z] %*2[ 0-9] %*2d:%*2d:%*2d %n", &m->pri, &stamp) != 1 || stamp == 0)
    return false;
  size_t open = dgram.find('[', (size_t)stamp);
  size_t close = dgram.find("]: ", open);
  if (open == std::string::npos || close == std::string::npos) return false;
  m->tag = dgram.substr((size_t)stamp, open - (size_t)stamp);
  m->pid = atoi(dgram.c_str() + open + 1);
  m->text = dgram.substr(close + 3);
  m->shape = dgram.substr(0, dgram.find('>') + 1) + "STAMP " +
             dgram.substr((size_t)stamp, open + 1 - (size_t)stamp) + "PID" + dgram.substr(close);
  return dgram.size() > 20 && dgram[stamp - 1] == ' ';
}

// "2026-12-09T10:15:02.123Z " at the start of line.
bool is_stamped(const std::string &line) {
  const char shape[] = "dddd-dd-ddTdd:dd:dd.dddZ ";
  if (line.size() < STAMP_CHARS) return false;
  for (size_t i = 0; i < STAMP_CHARS; i++)
    if (shape[i] == 'd' ? !isdigit((unsigned char)line[i]) : line[i] != shape[i]) return false;
  return true;
}

// A record line with its pids as P and its durations (seconds with a
// decimal) as T.
std::string masked(std::string line) {
  for (const char *word : {"pid ", "after "}) {
    bool duration = word[0] == 'a';
    for (size_t at = line.find(word); at != std::string::npos; at = line.find(word, at + 1)) {
      size_t from = at + strlen(word),
             to = std::min(line.find_first_not_of("0123456789.", from), line.size());
      bool decimal = line.substr(from, to - from).find('.') != std::string::npos;
      if (to != from && decimal == duration) line.replace(from, to - from, duration ? "T" : "P");
    }
  }
  return line;
}

class Syslog : public ::testing::Test {
 protected:
  scratch s;
  int sock = -1;
  pid_t supervisor = -1;
  invocation inv;

  void SetUp() override {
    sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_NE(sock, -1);
  }
  void TearDown() override {
    close(sock);
  }

  // Runs tavrun in the helper, ignoring SIGHUP, SIGTERM and SIGCHLD the
  // way nohup style wrappers and some runtimes start it, and with an OOM
  // score of 500, if asked;
  // returns false if the namespace could not be made.
  // first runs in the helper, in its namespace, before tavrun.
  bool run(std::vector<std::string> args, bool like_nohup = false,
           const std::function<void()> &first = nullptr) {
    args.insert(args.begin(), tavrun_bin());
    pid_t helper = fork();
    if (helper == 0) {
      if (!private_dev_log(sock)) _exit(SETUP_FAILED);
      if (first) first();
      if (like_nohup) {
        signal(SIGHUP, SIG_IGN);
        signal(SIGTERM, SIG_IGN);
        signal(SIGCHLD, SIG_IGN);
        int oom = open("/proc/self/oom_score_adj", O_WRONLY);
        if (oom == -1 || write(oom, "500", 3) != 3) _exit(SETUP_FAILED + 3);
        close(oom);
      }
      std::vector<char *> argv;
      for (std::string &a : args) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      int out = open(s.path("invoker.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(s.path("invoker.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out == -1 || err == -1 || chdir(s.dir.c_str()) == -1) _exit(SETUP_FAILED + 1);
      dup2(out, 1);
      dup2(err, 2);
      close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      execv(argv[0], argv.data());
      _exit(SETUP_FAILED + 2);
    }
    int code = exit_code(wait_exit(helper));
    if (code == SETUP_FAILED) return false;
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(wait_until([&] { return (supervisor = detached_child()) > 0; }));
    inv.out_path = s.path("invoker.out");
    inv.err_path = s.path("invoker.err");
    return true;
  }

  // Datagrams until count arrived or the timeout passed.
  std::vector<message> receive(size_t count, int timeout_ms = DEADLINE_MS) {
    std::vector<message> got;
    while (got.size() < count) {
      struct pollfd p = {sock, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) <= 0) break;
      char buf[8192];
      ssize_t n = recv(sock, buf, sizeof buf, 0);
      if (n <= 0) break;
      message m;
      EXPECT_TRUE(parse(std::string(buf, (size_t)n), &m)) << std::string(buf, (size_t)n);
      got.push_back(m);
    }
    return got;
  }

  // The log is read meanwhile: one nobody reads holds the stop, as a full
  // sink should (a sanitizer's words on a command's stderr fill it).
  void expect_end() {
    int status = -1;
    EXPECT_TRUE(wait_until([&] {
      while (recv(sock, nullptr, 0, MSG_DONTWAIT | MSG_TRUNC) >= 0) {  // each drops a message
      }
      return waitpid(supervisor, &status, WNOHANG) == supervisor;
    }));
    EXPECT_EQ(exit_code(status), 1);
    s.refresh(&inv);
  }
};

#define RUN_OR_SKIP(...) \
  if (!run(__VA_ARGS__)) GTEST_SKIP() << "cannot make a private mount namespace here"

// Our own socket sends what glibc's syslog(3) sends for the same lines,
// byte for byte but the time and the pid: each line a message, cut at a
// NUL, the newline kept; a long line's pieces and a last open line too;
// by default as daemon.notice, tagged tavrun, with the supervisor's pid.
// The output file gets every byte, standard output nothing.
TEST_F(Syslog, MessagesAreTheBytesGlibcSends) {
  const std::string lines[] = {"one\n", "\n", std::string("a\0b\n", 4), std::string(4095, 'z'),
                               "\n",    "end"};
  std::string all;
  for (const std::string &line : lines) all += line;
  write_file(s.path("out"), all);
  RUN_OR_SKIP({"-S", "-o", "out.log", "cat", "out"}, false, [&] {
    openlog("tavrun", LOG_PID, LOG_DAEMON);
    for (const std::string &line : lines)
      syslog(LOG_NOTICE, "%.*s", (int)line.size(), line.c_str());
    closelog();
  });
  const size_t count = sizeof lines / sizeof lines[0];
  std::vector<message> m = receive(2 * count);
  expect_end();
  ASSERT_EQ(m.size(), 2 * count);
  for (size_t i = 0; i < count; i++) {
    EXPECT_EQ(m[count + i].shape, m[i].shape) << "line " << i;
    EXPECT_EQ(m[count + i].shape.substr(0, 23), "<29>STAMP tavrun[PID]: ") << "line " << i;
    EXPECT_EQ(m[count + i].pid, supervisor);
  }
  EXPECT_EQ(read_file(s.path("out.log")), all);
  EXPECT_EQ(inv.out, "");
}

TEST_F(Syslog, PriorityNoneIsPassedUnchanged) {
  RUN_OR_SKIP({"-s", "none", "-l", "local7", "sh", "-c", "echo x"});
  std::vector<message> m = receive(1);
  expect_end();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].pri, 16);
}

TEST_F(Syslog, TagSurvivesRestarts) {
  RUN_OR_SKIP({"-r", "-T", "svc", "-p", "c.pid", "sh", "-c", "echo $$"});
  std::vector<message> m = receive(3);
  signal_started(supervisor, SIGTERM);
  expect_end();
  ASSERT_EQ(m.size(), 3u);
  for (const message &one : m) {
    EXPECT_EQ(one.tag, "svc");
    EXPECT_EQ(one.pid, supervisor);
  }
  EXPECT_NE(m[0].text, m[2].text);  // three different children
}

// A restarted child is forked once the supervisor holds everything it
// will hold (the signalfd, the -H directory, the syslog socket, its OOM
// protection): it must get none of it, and the invoker's ignored signals.
TEST_F(Syslog, RestartedChildGetsTheInvokersSettingsAndNoneOfOurs) {
  std::string report = s.path("r");
  RUN_OR_SKIP({"-H", "-r", "-S", "-o", "out.log", "-p", "c.pid", probe_bin(), "report", report},
              true);
  pid_t first = wait_pid_in(s.path("c.pid"));
  std::string r;
  ASSERT_TRUE(wait_until([&] {
    r = read_file(report);
    std::string pid = report_value(r, "pid");
    return pid != "<none>" && pid != std::to_string(first);
  })) << "no restarted child";
  EXPECT_EQ(report_value(r, "fds"), "0,1,2");
  unsigned long long ignored = strtoull(proc_status(getpid(), "SigIgn").c_str(), nullptr, 16);
  ignored |= 1ULL << (SIGHUP - 1) | 1ULL << (SIGTERM - 1) | 1ULL << (SIGCHLD - 1);
  char sigign[32];
  snprintf(sigign, sizeof sigign, "%016llx", ignored);
  EXPECT_EQ(report_value(r, "sigign"), sigign);
  EXPECT_EQ(report_value(r, "oom"), "500");
  // The protection is the supervisor's alone: 0, or -1000 where allowed.
  EXPECT_LE(atoi(read_file("/proc/" + std::to_string(supervisor) + "/oom_score_adj").c_str()), 0);
  signal_started(supervisor, SIGTERM);
  expect_end();
}

// -e: each run's start and end, the stop and the give-up, as lines of
// their own in their place among the command's, in every sink: the output
// file, syslog (a message each), standard output, and standard error
// where nothing is relayed (-m 0). With -d the file and standard output
// stamp every line, relayed or recorded; syslog and standard error do not.
TEST_F(Syslog, RecordOfEachRunInEverySink) {
  struct scenario {
    std::vector<std::string> options;
    const char *command;
    const char *stop_at;  // SIGTERM once the sink (or with -m 0 stdout) holds this; nullptr: none
    bool time_flies;
    std::vector<std::string> lines;  // P: a pid, T: seconds
    std::string err;                 // what standard error has besides
  };
  const std::string gave_up = "tavrun: gave up after 2 runs shorter than 10 s";
  const scenario scenarios[] = {
      {{"-R", "1", "-n", "2"},
       "ulimit -c 0; echo out; kill -SEGV $$",
       nullptr,
       true,
       {"tavrun: run 1: pid P started", "out",
        "tavrun: run 1: pid P killed by SIGSEGV after T s; restart in 1 s",
        "tavrun: run 2: pid P started", "out", "tavrun: run 2: pid P killed by SIGSEGV after T s",
        gave_up},
       gave_up + "\n"},
      {{"-d", "-k", "3600"},
       "trap '' TERM; echo up; while :; do sleep 0.05; done",
       "up",
       true,
       {"tavrun: run 1: pid P started", "up", "tavrun: stop: SIGTERM sent to pid P",
        "tavrun: stop: SIGKILL sent after 3600 s",
        "tavrun: run 1: pid P killed by SIGKILL after T s"},
       "tavrun: stop timed out after 3600 s, sent SIGKILL\n"},
      {{"-d", "-R", "3600"},
       "printf partial; exit 3",
       "restart in",
       false,
       {"tavrun: run 1: pid P started", "partial",
        "tavrun: run 1: pid P exited with status 3 after T s; restart in 3600 s", "tavrun: stop"},
       ""},
  };
  enum { FILE_SINK, SYSLOG, STDOUT, STDERR };
  const std::vector<std::string> sinks[] = {{"-o", "out.log"}, {"-S"}, {}, {"-m", "0"}};
  for (const scenario &sc : scenarios)
    for (int sink = FILE_SINK; sink <= STDERR; sink++) {
      std::string row = std::string(sc.command) + ", sink " + std::to_string(sink);
      bool stamped = (sink == FILE_SINK || sink == STDOUT) &&
                     std::find(sc.options.begin(), sc.options.end(), "-d") != sc.options.end();
      std::string logged;
      // The sink's lines so far, stamps checked and taken off, pids and times as P and T.
      auto lines = [&] {
        char buf[8192];
        ssize_t n;
        while ((n = recv(sock, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
          message m;
          if (parse(std::string(buf, (size_t)n), &m))
            logged += m.text.back() == '\n' ? m.text : m.text + "\n";  // a message is a line
        }
        std::string text = sink == SYSLOG   ? logged
                           : sink == STDOUT ? read_file(s.path("invoker.out"))
                           : sink == STDERR ? read_file(s.path("invoker.err"))
                                            : read_file(s.path("out.log"));
        std::vector<std::string> got;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
          EXPECT_EQ(is_stamped(line), stamped) << row << ": " << line;
          got.push_back(masked(stamped ? line.substr(STAMP_CHARS) : line));
        }
        return got;
      };
      close(sock);
      sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      unlink(s.path("out.log").c_str());
      std::vector<std::string> args = {"-e"};
      args.insert(args.end(), sc.options.begin(), sc.options.end());
      args.insert(args.end(), sinks[sink].begin(), sinks[sink].end());
      args.insert(args.end(), {"sh", "-c", sc.command});
      {
        injected moment(sc.time_flies ? "time-flies" : "");
        RUN_OR_SKIP(args);
      }
      std::vector<std::string> want = sc.lines;
      if (sink == STDERR) {  // the records alone, the warnings among them
        want.erase(std::remove_if(want.begin(), want.end(),
                                  [](const std::string &l) { return l.rfind("tavrun: ", 0) != 0; }),
                   want.end());
        if (!sc.err.empty() && sc.err != gave_up + "\n")
          want.insert(want.end() - 2, sc.err.substr(0, sc.err.size() - 1));
      }
      if (sc.stop_at != nullptr) {
        EXPECT_TRUE(wait_until([&] {
          for (const std::string &l : lines())
            if (l.find(sc.stop_at) != std::string::npos) return true;
          return sink == STDERR && read_file(s.path("invoker.out")) == "up\n";  // not relayed
        })) << row;
        signal_started(supervisor, SIGTERM);
      }
      int status = -1;
      EXPECT_TRUE(wait_until([&] {
        lines();
        return waitpid(supervisor, &status, WNOHANG) == supervisor;
      })) << row;
      EXPECT_EQ(exit_code(status), 1) << row;
      EXPECT_EQ(lines(), want) << row;
      if (sink != STDERR) {
        EXPECT_EQ(read_file(s.path("invoker.err")), sc.err) << row;
      }
    }
}

}  // namespace
