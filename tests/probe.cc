// A command for the end-to-end tests to run under tavrun.
//   probe report FILE [hold] [ignore-term]
//       write what this process sees to FILE, then maybe wait forever
//   probe args FILE ARG...     append the arguments, tab-separated, as one line to FILE
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
  int count;
  put("fds", open_fds(&count));
  for (int fd = 0; fd < 3; fd++) put("fd" + std::to_string(fd), link_target("/proc/self/fd/" + std::to_string(fd)));
  for (const char *name : {"HOME", "SHELL", "USER", "LOGNAME", "PATH"}) put(name, env(name));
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

}  // namespace

int main(int argc, char **argv) {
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
