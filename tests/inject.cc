// Preloaded into tavrun to open a race window at a chosen moment, so the
// race tests hit it every time instead of now and then. TAVRUN_INJECT
// names the moment; only the detached tavrun (a session leader) acts.
// Whatever the moment, tavrun must never signal itself.
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

const char *mode = "";

__attribute__((constructor)) void take_mode() {
  if (strcmp(program_invocation_short_name, "tavrun") != 0) return;
  if (const char *m = getenv("TAVRUN_INJECT")) mode = strdup(m);
  unsetenv("LD_PRELOAD");  // the command runs without us
}

bool in_supervisor(const char *moment) {
  return strcmp(mode, moment) == 0 && getsid(0) == getpid();
}

template <typename F>
F real(const char *name) {
  return (F)dlsym(RTLD_NEXT, name);
}

}  // namespace

// SIGTERM the moment the supervisor pid file holds our pid.
extern "C" int ftruncate(int fd, off_t length) {
  int r = real<int (*)(int, off_t)>("ftruncate")(fd, length);
  char link[64], target[256];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  target[n > 0 ? n : 0] = '\0';
  if (length > 0 && n > 6 && strcmp(target + n - 6, "/s.pid") == 0 &&
      in_supervisor("term-after-pidfile"))
    raise(SIGTERM);
  return r;
}

// SIGTERM just before the relay's first read of the child's pipe; or a
// pause before every read of a pipe, so that a command writing without
// pause keeps it full whatever the machine (a relay that drains it now and
// then would hide a signal that only a drained pipe lets in).
extern "C" ssize_t read(int fd, void *buf, size_t count) {
  static bool done;
  struct stat st;
  bool pipe = fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
  if (!done && count > 2000 && pipe && in_supervisor("term-before-read")) {
    done = true;
    raise(SIGTERM);
  }
  if (pipe && in_supervisor("slow-reads")) usleep(1000);
  return real<ssize_t (*)(int, void *, size_t)>("read")(fd, buf, count);
}

// The first forked child is killed on its way to the exec, as a SIGKILL
// during a slow user lookup would.
extern "C" int dup2(int old_fd, int new_fd) {
  if (strcmp(mode, "die-before-exec") == 0 && getsid(0) != getpid()) raise(SIGKILL);
  return real<int (*)(int, int)>("dup2")(old_fd, new_fd);
}

// A vfork is a fork here, so the moments below apply to it; a wrapper
// cannot return into a vfork's child. Or the first one fails, as a pids
// limit would have it.
extern "C" pid_t vfork() {
  static bool failed;
  if (strcmp(mode, "vfork-fails-once") == 0 && !failed) {
    failed = true;
    errno = EAGAIN;
    return -1;
  }
  return fork();
}

// The new child has already exited, unreaped, when fork returns; or the
// supervisor's second fork, its first restart, fails once for want of
// resources.
extern "C" pid_t fork() {
  static int forks;
  if (in_supervisor("fork-fails-once") && ++forks == 2) {
    errno = EAGAIN;
    return -1;
  }
  pid_t pid = real<pid_t (*)()>("fork")();
  if (pid > 0 && in_supervisor("zombie-at-fork")) {
    siginfo_t info;
    while (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) == -1 && errno == EINTR) {
    }
  }
  return pid;
}

// At every moment: a signal that would reach tavrun itself is a fault.
extern "C" int kill(pid_t pid, int sig) {
  bool self = pid == getpid() || pid == 0 || pid == -getpgrp();
  if (self && strcmp(program_invocation_short_name, "tavrun") == 0) {
    fprintf(stderr, "inject: tavrun sent signal %d to itself\n", sig);
    abort();
  }
  return real<int (*)(pid_t, int)>("kill")(pid, sig);
}

// Time flies: a poll that would wait a second or more returns at once, as
// if it had waited, and the monotonic clock moves on by its timeout.
static long long jumped_ms;

extern "C" int clock_gettime(clockid_t id, struct timespec *ts) {
  int r = real<int (*)(clockid_t, struct timespec *)>("clock_gettime")(id, ts);
  if (r == 0 && id == CLOCK_MONOTONIC && jumped_ms > 0) {
    ts->tv_sec += jumped_ms / 1000;
    ts->tv_nsec += jumped_ms % 1000 * 1000000;
    if (ts->tv_nsec >= 1000000000) ts->tv_sec++, ts->tv_nsec -= 1000000000;
  }
  return r;
}

extern "C" int poll(struct pollfd *fds, nfds_t n, int timeout) {
  auto real_poll = real<int (*)(struct pollfd *, nfds_t, int)>("poll");
  if (strcmp(mode, "time-flies") != 0 || timeout < 1000) return real_poll(fds, n, timeout);
  int r = real_poll(fds, n, 0);
  if (r == 0) jumped_ms += timeout;
  return r;
}
