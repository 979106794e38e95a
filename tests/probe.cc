// A command for the end-to-end tests to run under tavrun.
//   probe report FILE [hold] [ignore-term]
//       write what this process sees to FILE, then maybe wait forever
//   probe args FILE ARG...     append the arguments, tab-separated, as one line to FILE
//   probe storm SEED           numbered records of mixed lengths in random-sized writes
//   probe flood MS MAX         numbered lines as fast as possible for MS ms or MAX lines
//   probe mark FILE MS         append our pid to FILE, then live MS ms (-1: until killed;
//                              -2: no time if we are the first in FILE, else until killed)
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

std::string status_line(const char *key) {
  FILE *f = fopen("/proc/self/status", "r");
  if (f == nullptr) return "";
  char line[512];
  std::string value;
  size_t klen = strlen(key);
  while (fgets(line, sizeof line, f))
    if (strncmp(line, key, klen) == 0 && line[klen] == ':') {
      char *v = line + klen + 1;
      v += strspn(v, " \t");
      size_t len = strcspn(v, "\n");
      while (len > 0 && (v[len - 1] == ' ' || v[len - 1] == '\t')) len--;
      v[len] = '\0';
      value = v;
    }
  fclose(f);
  return value;
}

std::string link_target(const std::string &path) {
  char buf[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "?" : std::string(buf, (size_t)n);
}

// Descriptors open in this process, the one reading /proc/self/fd left out.
std::string open_fds(int *count) {
  std::string list;
  DIR *d = opendir("/proc/self/fd");
  int self = dirfd(d);
  *count = 0;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] == '.' || atoi(e->d_name) == self) continue;
    list += (list.empty() ? "" : ",") + std::string(e->d_name);
    ++*count;
  }
  closedir(d);
  return list;
}

std::string env(const char *name) {
  const char *v = getenv(name);
  return v ? v : "<unset>";
}

int report(const char *file, int argc, char **argv) {
  std::string r;
  auto put = [&r](const std::string &k, const std::string &v) { r += k + "=" + v + "\n"; };
  char cwd[PATH_MAX];
  put("pid", std::to_string(getpid()));
  put("ppid", std::to_string(getppid()));
  put("sid", std::to_string(getsid(0)));
  put("cwd", getcwd(cwd, sizeof cwd) ? cwd : "?");
  put("uid", status_line("Uid"));
  put("gid", status_line("Gid"));
  put("groups", status_line("Groups"));
  put("umask", status_line("Umask"));
  put("sigblk", status_line("SigBlk"));
  put("sigign", status_line("SigIgn"));
  std::string oom = "?";
  if (FILE *f = fopen("/proc/self/oom_score_adj", "r")) {
    char value[32];
    if (fgets(value, sizeof value, f)) oom = std::string(value, strcspn(value, "\n"));
    fclose(f);
  }
  put("oom", oom);
  put("regained", setuid(0) == 0 || seteuid(0) == 0 ? "1" : "0");
  int count;
  put("fds", open_fds(&count));
  for (int fd = 0; fd < 3; fd++)
    put("fd" + std::to_string(fd), link_target("/proc/self/fd/" + std::to_string(fd)));
  for (const char *name : {"HOME", "SHELL", "USER", "LOGNAME", "PATH", "NOTIFY_SOCKET"})
    put(name, env(name));
  put("pgid", std::to_string(getpgrp()));
  for (int i = 0; i < argc; i++) put("arg" + std::to_string(i), argv[i]);
  std::string tmp = std::string(file) + ".tmp";
  FILE *f = fopen(tmp.c_str(), "w");
  if (f == nullptr) return 1;
  fputs(r.c_str(), f);
  fclose(f);
  return rename(tmp.c_str(), file) == 0 ? 0 : 1;
}

bool has_flag(int argc, char **argv, const char *flag) {
  for (int i = 3; i < argc; i++)
    if (strcmp(argv[i], flag) == 0) return true;
  return false;
}

int append_args(const char *file, int argc, char **argv) {
  std::string line;
  for (int i = 3; i < argc; i++) line += std::string(i > 3 ? "\t" : "") + argv[i];
  line += "\n";
  FILE *f = fopen(file, "a");
  if (f == nullptr) return 1;
  fputs(line.c_str(), f);
  return fclose(f) == 0 ? 0 : 1;
}

// Writes all of data in pieces of random sizes.
void write_in_pieces(const std::string &data, unsigned *rng) {
  size_t at = 0;
  while (at < data.size()) {
    size_t piece = 1 + rand_r(rng) % 6000;
    if (piece > data.size() - at) piece = data.size() - at;
    ssize_t n = write(1, data.data() + at, piece);
    if (n <= 0) _exit(3);
    at += (size_t)n;
  }
}

// Record: "PID:SEQ:LEN:F:" then LEN payload bytes, then a newline if F is N.
// The last record has F = E and no newline.
std::string storm_record(int seq, size_t total, bool last) {
  std::string head = std::to_string(getpid()) + ":" + std::to_string(seq) + ":";
  size_t fixed = head.size() + 3 + (last ? 0 : 1);  // ":F:" and the newline
  size_t len = 1;
  for (int round = 0; round < 3; round++) {
    size_t used = fixed + std::to_string(len).size();
    len = total > used ? total - used : 1;
  }
  std::string r = head + std::to_string(len) + ":" + (last ? "E" : "N") + ":";
  for (size_t i = 0; i < len; i++) r += (char)('a' + (seq + i) % 26);
  if (!last) r += '\n';
  return r;
}

int storm(unsigned seed) {
  unsigned rng = seed ^ (unsigned)getpid();
  static const size_t lengths[] = {10, 40, 4094, 4095, 4096, 9000, 200, 17000};
  std::string out;
  int lines = 5 + rand_r(&rng) % 20;
  for (int seq = 0; seq < lines; seq++) out += storm_record(seq, lengths[rand_r(&rng) % 8], false);
  out += storm_record(lines, 30, true);
  write_in_pieces(out, &rng);
  return 0;
}

long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

int flood(long ms, long max_lines) {
  long end = now_ms() + ms;
  char line[64];
  long seq = 0;
  for (; seq < max_lines && (ms <= 0 || (seq % 256 != 0 || now_ms() < end)); seq++) {
    int len = snprintf(line, sizeof line, "%ld %.*s\n", seq, (int)(seq % 40),
                       "........................................");
    if (write(1, line, (size_t)len) != len) return 3;
  }
  int len = snprintf(line, sizeof line, "END %ld\n", seq);
  return write(1, line, (size_t)len) == len ? 0 : 3;
}

int mark(const char *file, long ms) {
  if (ms == -2) ms = access(file, F_OK) == 0 ? -1 : 0;
  int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  std::string pid = std::to_string(getpid()) + "\n";
  if (fd == -1 || write(fd, pid.data(), pid.size()) != (ssize_t)pid.size()) return 1;
  close(fd);
  if (ms < 0)
    for (;;) pause();
  usleep((useconds_t)ms * 1000);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "storm") == 0) return storm((unsigned)atoi(argv[2]));
  if (argc == 4 && strcmp(argv[1], "flood") == 0) return flood(atol(argv[2]), atol(argv[3]));
  if (argc == 4 && strcmp(argv[1], "mark") == 0) return mark(argv[2], atol(argv[3]));
  if (argc >= 3 && strcmp(argv[1], "report") == 0) {
    if (has_flag(argc, argv, "ignore-term")) signal(SIGTERM, SIG_IGN);
    if (report(argv[2], argc, argv) != 0) return 1;
    if (has_flag(argc, argv, "hold"))
      for (;;) pause();
    return 0;
  }
  if (argc >= 3 && strcmp(argv[1], "args") == 0) return append_args(argv[2], argc, argv);
  fprintf(stderr, "probe: unknown mode\n");
  return 2;
}
