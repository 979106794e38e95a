// The real binary under load: restart storms, SIGTERM at every phase,
// concurrent starts, stalled and slow sinks. Sizes scale with
// TAVRUN_STRESS_SCALE (1 by default); every count reached is printed.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <sstream>

#include "harness.h"

namespace {

// Multiplies n by TAVRUN_STRESS_SCALE, read with atof, or by 1 when it is unset; the result is
// truncated and kept at least 1. For example, 300 at a scale of 0.001 gives 0.3, then 0, then 1; a
// value atof cannot read gives 0 and so also 1.
int scaled(int n) {
  const char *env = getenv("TAVRUN_STRESS_SCALE");
  double scale = env ? atof(env) : 1.0;
  return std::max(1, (int)(n * scale));
}

// Flushed at once so that each count reaches the output in order, even when stdout is a pipe or
// file and would otherwise be buffered.
void report_count(const char *what, long n) {
  printf("[ COUNT    ] %s: %ld\n", what, n);
  fflush(stdout);
}

// Splits ms into seconds and nanoseconds, so 1500 becomes {1, 500000000}. A sleep cut short by a
// signal is not resumed, since no remainder is asked for.
void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// What the process's descriptors point at, sorted, pipes counted apart.
struct fd_sample {
  // Readlink targets of every descriptor that is not a pipe, sorted so they can be compared whole
  // with an expected list.
  std::vector<std::string> others;
  // Pipes are only counted, because each new pipe's target names a different inode.
  int pipes = 0;
};

// An empty sample comes back when /proc/<pid>/fd cannot be opened, for example after the process
// is gone. Link targets are taken by length, with no terminating NUL.
fd_sample sample_fds(pid_t pid) {
  fd_sample sample;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d)) {
      char target[512];
      ssize_t n = readlinkat(dirfd(d), e->d_name, target, sizeof target - 1);
      if (e->d_name[0] == '.' || n <= 0) continue;  // closed since the listing
      std::string t(target, (size_t)n);
      // A Linux pipe's link reads "pipe:[inode]".
      if (t.compare(0, 5, "pipe:") == 0)
        sample.pipes++;
      else
        sample.others.push_back(t);
    }
    closedir(d);
  }
  std::sort(sample.others.begin(), sample.others.end());
  return sample;
}

// Counts the storm's completed children in a growing log, reading only
// what was added since the last call.
struct end_counter {
  std::string path;
  // Bytes of the file already scanned; each call reads on from here.
  off_t offset = 0;
  std::string carry;  // the end of the last read, in case a record mark straddles it
  // Total ":E:" marks found so far; it is kept across calls.
  long ends = 0;
  // Reopens the file on every call and reads from offset to the end with pread. The last two bytes
  // are carried into the next read, so a mark split as ":E" and ":" is still found. A whole
  // three-byte mark never fits in the carry, so no mark is counted twice. A file that cannot be
  // opened yet leaves the total as it was.
  long count() {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) return ends;
    char buf[65536];
    for (ssize_t n; (n = pread(fd, buf, sizeof buf, offset)) > 0; offset += n) {
      std::string text = carry + std::string(buf, (size_t)n);
      for (size_t p = text.find(":E:"); p != std::string::npos; p = text.find(":E:", p + 1)) ends++;
      carry = text.substr(text.size() >= 2 ? text.size() - 2 : 0);
    }
    close(fd);
    return ends;
  }
};

// One child's records as parsed from the output file.
struct child_block {
  pid_t pid;
  int records = 0;
  bool complete = false;  // ended with its E record
};

// Parses the storm records of probe.cc; fails on anything out of place.
// The last block may be a prefix: SIGTERM ends supervision mid-output.
::testing::AssertionResult parse_storm(const std::string &log, std::vector<child_block> *blocks) {
  // A record is "PID:SEQ:LEN:F" plus one more byte, then LEN payload bytes. Records other than E
  // records are followed by a newline.
  size_t at = 0;
  while (at < log.size()) {
    size_t c1 = log.find(':', at), c2 = log.find(':', c1 + 1), c3 = log.find(':', c2 + 1);
    // The header is incomplete here: either its third colon or the flag and the byte after it have
    // not been written yet.
    bool tail = c3 == std::string::npos || c3 + 3 > log.size();
    if (tail) {
      // After a completed block, a tail can only be a new child's first header, so more than 40
      // bytes of it counts as junk.
      if (blocks->empty() || blocks->back().complete) {
        // A new child cut off in its first record header.
        if (log.size() - at > 40) return ::testing::AssertionFailure() << "junk at " << at;
      }
      return ::testing::AssertionSuccess();
    }
    // atoi and strtoul stop at the next colon, so each field is read in place.
    pid_t pid = atoi(log.c_str() + at);
    int seq = atoi(log.c_str() + c1 + 1);
    size_t len = strtoul(log.c_str() + c2 + 1, nullptr, 10);
    char flag = log[c3 + 1];
    size_t payload = c3 + 3;
    // A change of pid starts a new block. The block before it must have ended with its E record,
    // or two children's output ran together.
    if (blocks->empty() || blocks->back().pid != pid) {
      if (!blocks->empty() && !blocks->back().complete)
        return ::testing::AssertionFailure()
               << "child " << blocks->back().pid << " merged into " << pid;
      blocks->push_back({pid, 0, false});
    }
    child_block &b = blocks->back();
    // Records must be numbered 0, 1, 2 and so on within a child, so a lost or repeated record
    // fails here.
    if (seq != b.records) return ::testing::AssertionFailure() << "pid " << pid << " seq " << seq;
    size_t available = std::min(len, log.size() - payload);
    // Payload byte i of record seq is 'a' + (seq + i) % 26. For seq 2 it reads "cdef...".
    for (size_t i = 0; i < available; i++)
      if (log[payload + i] != (char)('a' + (seq + i) % 26))
        return ::testing::AssertionFailure() << "payload of " << pid << ":" << seq << " at " << i;
    // The payload runs past the end of the log, so this is the last record.
    if (available < len) return ::testing::AssertionSuccess();  // cut by the SIGTERM
    at = payload + len;
    b.records++;
    // The E record ends the block with no newline after it. Other records need one, unless the log
    // ends exactly at that point.
    if (flag == 'E') {
      b.complete = true;
    } else {
      if (at < log.size() && log[at] != '\n')
        return ::testing::AssertionFailure() << "no newline " << pid << ":" << seq;
      at++;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(Stress, RestartStormLosesAndMergesNothing) {
  // Six supervisors run side by side, each in its own scratch directory, with -r restarts and both
  // pid files.
  const int supervisors = 6;
  const int target_children = scaled(300);
  std::vector<std::unique_ptr<scratch>> dirs;
  std::vector<pid_t> sups;
  for (int i = 0; i < supervisors; i++) {
    dirs.emplace_back(new scratch);
    scratch &s = *dirs.back();
    invocation inv = s.run({"-r", "-f", "-o", "out.log", "-p", "c.pid", "-P", "s.pid", probe_bin(),
                            "storm", std::to_string(i)});
    ASSERT_EQ(exit_code(inv.status), 0) << inv.err;
    sups.push_back(wait_pid_in(s.path("s.pid")));
    ASSERT_GT(sups.back(), 0);
  }
  // Sample the child pid files and the supervisors' descriptors while they
  // run. What a supervisor may hold is known from its command line: the
  // standard streams on /dev/null, out.log, both pid files and their
  // directory, the signalfd; and at most the current pipe's two ends.
  std::vector<std::vector<pid_t>> sampled(supervisors);
  std::vector<end_counter> ends(supervisors);
  std::vector<std::vector<std::string>> expected_fds(supervisors);
  for (int i = 0; i < supervisors; i++) {
    ends[i].path = dirs[i]->path("out.log");
    const std::string &dir = dirs[i]->dir;
    // The directory is listed twice, to match two descriptors open on it. The list is sorted
    // because sample_fds sorts its result.
    expected_fds[i] = {
        "/dev/null",    "/dev/null", "/dev/null", dir + "/out.log",       dir + "/c.pid",
        dir + "/s.pid", dir,         dir,         "anon_inode:[signalfd]"};
    std::sort(expected_fds[i].begin(), expected_fds[i].end());
  }
  for (int i = 0; i < supervisors; i++)  // its set-up may still go on after the invoker returned
    ASSERT_TRUE(wait_until([&] { return sample_fds(sups[i]).others == expected_fds[i]; }))
        << "supervisor " << i << " never held just the expected descriptors";
  long fd_samples = 0;
  // Sums the E marks over all logs. Each call reads only the bytes added since the last one.
  auto children_so_far = [&] {
    long n = 0;
    for (end_counter &e : ends) n += e.count();
    return n;
  };
  int rounds = 0;
  // Each round samples every supervisor's child pid file and descriptors. A pid file is taken only
  // when its text ends in a newline. Any EXPECT failure ends the wait through HasFailure. The logs
  // are counted only every 25th round.
  bool reached = wait_until(
      [&] {
        for (int i = 0; i < supervisors; i++) {
          std::string text = read_file(dirs[i]->path("c.pid"));
          if (!text.empty() && text.back() == '\n') sampled[i].push_back(atoi(text.c_str()));
          fd_sample fds = sample_fds(sups[i]);
          EXPECT_EQ(fds.others, expected_fds[i]) << "supervisor " << i;
          EXPECT_LE(fds.pipes, 2) << "supervisor " << i;
          fd_samples++;
        }
        rounds++;
        sleep_ms(20);
        return HasFailure() || (rounds % 25 == 0 && children_so_far() >= target_children);
      },
      60000 + target_children * 1500 / supervisors);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(reached) << children_so_far() << " of " << target_children;
  for (pid_t sup : sups) signal_started(sup, SIGTERM);

  long children = 0, records = 0, bytes = 0;
  for (int i = 0; i < supervisors; i++) {
    scratch &s = *dirs[i];
    // After SIGTERM a supervisor exits with status 1 and removes both pid files.
    EXPECT_EQ(exit_code(wait_exit(sups[i])), 1);
    EXPECT_FALSE(file_exists(s.path("c.pid")));
    EXPECT_FALSE(file_exists(s.path("s.pid")));
    std::string log = read_file(s.path("out.log"));
    bytes += (long)log.size();
    std::vector<child_block> blocks;
    ASSERT_TRUE(parse_storm(log, &blocks)) << "supervisor " << i;
    // Maps each pid to its block index. A failed emplace means the same pid appears in two blocks.
    std::map<pid_t, size_t> order;
    for (size_t b = 0; b < blocks.size(); b++) {
      EXPECT_TRUE(order.emplace(blocks[b].pid, b).second) << "pid twice " << blocks[b].pid;
      // Only the last block may be cut short by the SIGTERM.
      if (b + 1 < blocks.size()) {
        EXPECT_TRUE(blocks[b].complete) << blocks[b].pid;
      }
      records += blocks[b].records;
      children += blocks[b].complete;
    }
    // The child pid file only ever moves on to newer children.
    size_t last = 0;
    // The sampled pids must map to block indices that never decrease. Pids absent from the log are
    // skipped.
    for (pid_t pid : sampled[i]) {
      auto it = order.find(pid);
      if (it == order.end()) continue;  // the newest, killed before it wrote
      EXPECT_GE(it->second, last) << "pid file went back to " << pid;
      last = it->second;
    }
  }
  report_count("restart storm supervisors", supervisors);
  report_count("restart storm children completed", children);
  report_count("restart storm records verified", records);
  report_count("restart storm bytes verified", bytes);
  report_count("child pid file samples", (long)rounds * supervisors);
  report_count("descriptor samples, each exact", fd_samples);
}

enum phase { BEFORE_FORK, CHILD_RUNS, CHILD_EXITING, RESTART_SLEEP };

// One run: start, SIGTERM at the phase's moment, then check the aftermath.
void sigterm_run(scratch &s, phase when, std::mt19937 &rng) {
  // Files left by the previous run are removed, so their old content cannot satisfy this run's
  // waits.
  for (const char *f : {"c.pid", "s.pid", "started"}) unlink(s.path(f).c_str());
  // The probe is told a random 0 to 14 for CHILD_EXITING, -2 for RESTART_SLEEP, and -1 otherwise.
  // -R 1 restarts an ended child after a one-second delay.
  long child_ms = when == CHILD_EXITING ? (long)(rng() % 15) : when == RESTART_SLEEP ? -2 : -1;
  invocation inv = s.run({"-R", "1", "-f", "-p", "c.pid", "-P", "s.pid", probe_bin(), "mark",
                          s.path("started"), std::to_string(child_ms)});
  ASSERT_EQ(exit_code(inv.status), 0) << inv.err;
  pid_t sup = wait_pid_in(s.path("s.pid"));
  ASSERT_GT(sup, 0);
  // BEFORE_FORK sends SIGTERM as soon as s.pid is there. CHILD_RUNS first waits until the probe
  // has written to "started".
  if (when == CHILD_RUNS) {
    ASSERT_TRUE(wait_until([&] { return !read_file(s.path("started")).empty(); }));
    sleep_ms(rng() % 5);
  } else if (when == CHILD_EXITING) {
    // No wait for the child here, so the 0 to 19 ms sleep races the child's own 0 to 14 ms.
    sleep_ms(rng() % 20);
  } else if (when == RESTART_SLEEP) {
    pid_t child = wait_pid_in(s.path("c.pid"));
    ASSERT_TRUE(wait_until([&] { return !pid_alive(child); }));
    // The first child is already gone, so 0 to 599 ms falls within the one-second restart delay.
    sleep_ms(rng() % 600);
  }
  ASSERT_EQ(signal_started(sup, SIGTERM), 0);
  int status = wait_exit(sup);
  // The supervisor must exit by itself with status 1, not be killed by a signal.
  ASSERT_TRUE(WIFEXITED(status)) << "phase " << when << " status " << status;
  ASSERT_EQ(WEXITSTATUS(status), 1);
  ASSERT_FALSE(file_exists(s.path("s.pid"))) << "phase " << when;
  ASSERT_FALSE(file_exists(s.path("c.pid"))) << "phase " << when;
  // Every child of the run ends (they all die of SIGTERM) and is reaped: no
  // child started after the SIGTERM without receiving it, no zombie.
  std::istringstream started(read_file(s.path("started")));
  for (pid_t pid; started >> pid;) {
    ASSERT_TRUE(wait_until([&] {
      // Reaps this test's own exited children without blocking, because a zombie keeps its /proc
      // entry.
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      return !file_exists("/proc/" + std::to_string(pid));
    })) << "child "
        << pid << " outlived its supervisor, phase " << when;
  }
  // Also those killed before they could write: all end and are reaped.
  ASSERT_TRUE(wait_until([&] {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return children_of_test().empty();
  })) << "phase "
      << when;
}

// Both cores kept busy until it goes out of scope.
struct busy_cores {
  // Two forked children that spin until killed. A forked child never leaves the loop, so it never
  // returns into the test.
  pid_t pids[2];
  busy_cores() {
    for (pid_t &pid : pids)
      if ((pid = fork()) == 0)
        for (;;) {
        }
  }
  ~busy_cores() {
    for (pid_t pid : pids) {
      // A process is reaped only when signal_started returned 0.
      if (signal_started(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  }
};

std::string comm_of(pid_t pid) {
  // comm holds the process name with a trailing newline, so it is compared with "sleep\n". Before
  // the exec it still shows the parent's name.
  return read_file("/proc/" + std::to_string(pid) + "/comm");
}

// Read the instant tavrun returns, with no wait: a service manager's
// PIDFile= or `kill $(cat file)` must find the processes already there.
TEST(Stress, PidFilesNameTheirProcessesTheMomentTavrunReturns) {
  const int rounds = scaled(100);
  scratch s;  // declared first, so it ends what a failed round left after the busy loops
  // Both cores are busy, so the detached processes tend to lag behind the invoker's return.
  busy_cores busy;
  for (int round = 0; round < rounds; round++) {
    invocation sup = s.run({"-P", "s.pid", "-p", "c.pid", "sleep", "1000"});
    // The pid files are read before the exit status is even checked, straight after the invoker
    // returns.
    std::string supervisor_text = read_file(s.path("s.pid"));
    std::string child_text = read_file(s.path("c.pid"));
    ASSERT_EQ(exit_code(sup.status), 0) << sup.err;
    pid_t supervisor = atoi(supervisor_text.c_str()), child = atoi(child_text.c_str());
    ASSERT_TRUE(pid_alive(supervisor))
        << "round " << round << ": s.pid held '" << supervisor_text << "'";
    ASSERT_EQ(comm_of(child), "sleep\n")
        << "round " << round << ": c.pid held '" << child_text << "'";
    signal_started(supervisor, SIGTERM);
    ASSERT_EQ(exit_code(wait_exit(supervisor)), 1);

    // Without -P or -p, the command must already be exec'd when the invoker returns.
    invocation in_place = s.run({"sleep", "1000"});
    pid_t detached = detached_child();
    ASSERT_EQ(exit_code(in_place.status), 0) << in_place.err;
    ASSERT_EQ(comm_of(detached), "sleep\n") << "round " << round << ": not exec'd yet";
    signal_started(detached, SIGKILL);
    ASSERT_NE(wait_exit(detached), -1);
  }
  report_count("starts read at once, in each mode", rounds);
}

TEST(Stress, SigtermAtEveryPhaseEndsCleanly) {
  scratch s;
  // The fixed seed makes the random sleeps repeat from run to run.
  std::mt19937 rng(1208);
  const struct {
    phase when;
    int runs;
    const char *name;
  } phases[] = {{BEFORE_FORK, scaled(700), "SIGTERM runs before the first fork"},
                {CHILD_RUNS, scaled(700), "SIGTERM runs while the child runs"},
                {CHILD_EXITING, scaled(700), "SIGTERM runs while the child exits"},
                {RESTART_SLEEP, scaled(120), "SIGTERM runs during the restart sleep"}};
  long total = 0;
  for (const auto &p : phases) {
    for (int run = 0; run < p.runs; run++) {
      sigterm_run(s, p.when, rng);
      // An ASSERT inside sigterm_run returns only from that helper, so the fatal failure is
      // checked here to stop the loop.
      if (HasFatalFailure()) return;
    }
    report_count(p.name, p.runs);
    total += p.runs;
  }
  report_count("SIGTERM runs in all", total);
}

// Starts n tavrun invokers at the same moment; returns their wait statuses.
std::vector<int> start_at_once(scratch &s, int n, const std::vector<std::string> &args,
                               std::vector<std::string> *errs) {
  // Each child blocks reading the gate. The read returns 0 only when every write end is closed,
  // which releases them all together.
  int gate[2];
  EXPECT_EQ(pipe(gate), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < n; i++) {
    std::string err = s.path("err" + std::to_string(i));
    pid_t pid = fork();
    if (pid == 0) {
      // The child closes its copy of the write end, or the end of file it waits for would never
      // come.
      close(gate[1]);
      char c;
      // Any byte read means something other than the release, so the child exits with 126.
      if (read(gate[0], &c, 1) != 0) _exit(126);
      int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      if (chdir(s.dir.c_str()) == -1) _exit(126);
      std::vector<std::string> words = {tavrun_bin()};
      words.insert(words.end(), args.begin(), args.end());
      std::vector<char *> argv;
      // &w[0] gives execv the non-const char pointers it takes, and words outlives the call.
      for (std::string &w : words) argv.push_back(&w[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    pids.push_back(pid);
  }
  close(gate[0]);
  // Closing the last write end releases all n invokers at once.
  close(gate[1]);  // all go
  std::vector<int> statuses;
  for (int i = 0; i < n; i++) {
    statuses.push_back(wait_exit(pids[i]));
    // Each error file is read after its invoker has exited.
    errs->push_back(read_file(s.path("err" + std::to_string(i))));
  }
  return statuses;
}

TEST(Stress, ConcurrentStartsHaveExactlyOneWinner) {
  // Twelve invokers race for the same x.pid, with -p and then with -P.
  const int rounds = scaled(15), instances = 12;
  long losers = 0;
  for (const char *option : {"-p", "-P"}) {
    for (int round = 0; round < rounds; round++) {
      scratch s;
      std::vector<std::string> errs;
      std::vector<int> st =
          start_at_once(s, instances, {"-f", option, "x.pid", "sleep", "1000"}, &errs);
      pid_t supervisor = -1;
      ASSERT_TRUE(wait_until([&] { return (supervisor = detached_child()) > 0; }));
      std::string recorded = read_file(s.path("x.pid"));
      int winners = 0;
      for (int i = 0; i < instances; i++) {
        if (exit_code(st[i]) == 0) {
          winners++;
          continue;
        }
        EXPECT_EQ(exit_code(st[i]), 3) << errs[i];
        // The recorded file text includes its newline, which ends the loser's message.
        EXPECT_EQ(errs[i], "tavrun: process already running, pid: " + recorded);
        losers++;
      }
      EXPECT_EQ(winners, 1) << option;
      pid_t in_file = atoi(recorded.c_str());
      // With -P the file names the supervisor; with -p it names the sleep command.
      if (option[1] == 'P') {
        EXPECT_EQ(in_file, supervisor);
      } else {
        EXPECT_EQ(read_file("/proc/" + std::to_string(in_file) + "/comm"), "sleep\n");
      }
      EXPECT_EQ(read_file(s.path("x.pid")), recorded);
      signal_started(supervisor, SIGTERM);
      EXPECT_EQ(exit_code(wait_exit(supervisor)), 1);
    }
  }
  report_count("concurrent start rounds", 2L * rounds);
  report_count("concurrent losers with status 3", losers);
}

// Lines "SEQ DOTS\n" then "END N\n", as probe flood writes them.
::testing::AssertionResult check_flood(const std::string &text, long *lines) {
  std::istringstream in(text);
  std::string line;
  long seq = 0;
  while (std::getline(in, line)) {
    if (line.compare(0, 4, "END ") == 0) {
      *lines = seq;
      if (atol(line.c_str() + 4) != seq)
        return ::testing::AssertionFailure() << "END says " << line;
      // END must be the last thing in the text.
      return in.peek() == EOF ? ::testing::AssertionSuccess()
                              : ::testing::AssertionFailure() << "data after END";
    }
    std::string want = std::to_string(seq) + " " + std::string((size_t)(seq % 40), '.');
    if (line != want) return ::testing::AssertionFailure() << "line " << seq << ": " << line;
    seq++;
  }
  return ::testing::AssertionFailure() << "no END after " << seq << " lines";
}

TEST(Stress, StoppedAndContinuedSupervisorLosesNothing) {
  scratch s;
  invocation inv = s.run({"-f", "-o", "out.log", "-P", "s.pid", probe_bin(), "flood",
                          std::to_string(scaled(4000)), "1000000000"});
  ASSERT_EQ(exit_code(inv.status), 0);
  pid_t sup = wait_pid_in(s.path("s.pid"));
  long stops = 0;
  // The supervisor is stopped and continued every 15 ms until it exits. Only stops whose signal
  // was sent are counted.
  while (pid_alive(sup)) {
    if (signal_started(sup, SIGSTOP) == 0) stops++;
    sleep_ms(15);
    signal_started(sup, SIGCONT);
    sleep_ms(15);
  }
  EXPECT_EQ(exit_code(wait_exit(sup)), 1);
  long lines = 0;
  EXPECT_TRUE(check_flood(read_file(s.path("out.log")), &lines));
  report_count("lines relayed while stopped and continued", lines);
  report_count("SIGSTOP/SIGCONT pairs", stops);
}

TEST(Stress, SlowFifoSinkAppliesBackPressure) {
  scratch s;
  std::string fifo = s.path("out.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening the read end without blocking does not wait for a writer, and it gives tavrun's -o
  // open a reader to find.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_NE(reader, -1);
  invocation inv = s.run({"-f", "-o", "out.fifo", "-P", "s.pid", probe_bin(), "flood", "0",
                          std::to_string(scaled(150000))});
  ASSERT_EQ(exit_code(inv.status), 0) << inv.err;
  pid_t sup = wait_pid_in(s.path("s.pid"));
  // Reads block from here on. read returns 0 only once every writer has closed the FIFO.
  ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0);
  std::string got;
  char buf[4096];
  long reads = 0;
  for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0; reads++) {
    got.append(buf, (size_t)n);
    // A 1 ms pause every eighth read keeps the reader slower than the flood.
    if (reads % 8 == 0) sleep_ms(1);
  }
  close(reader);
  EXPECT_EQ(exit_code(wait_exit(sup)), 1);
  long lines = 0;
  EXPECT_TRUE(check_flood(got, &lines));
  report_count("lines through a slow FIFO", lines);
  report_count("slow reads of the FIFO", reads);
}

}  // namespace
