// Pid files locked with flock, which belongs to the open file description.
#include "pidfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "decimal.h"

// How long a loser waits for the holder to record its pid: the holder
// may write it only after a fork of its own.
static const int holder_polls = 200;
static const long holder_poll_ns = 10 * 1000 * 1000;

// Opening runs once, at start-up: gnu::cold keeps it apart from the code
// a long-running holder keeps using (write, remove).

// Opens the directory of path one component at a time, so no buffer of
// PATH_MAX is needed; *name receives the last component.
[[gnu::cold]] static int open_parent_dir(const char *path, const char **name) {
  const char *slash = strrchr(path, '/');
  *name = slash == nullptr ? path : slash + 1;
  int dir = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  const char *part = path;
  while (dir != -1 && part < *name) {
    size_t len = strcspn(part, "/");
    char component[NAME_MAX + 1];
    if (len > NAME_MAX) {
      close(dir);
      errno = ENAMETOOLONG;
      return -1;
    }
    memcpy(component, part, len);
    component[len] = '\0';
    part += len + 1;
    if (len == 0) continue;  // "//" or the leading slash
    int next = openat(dir, component, O_PATH | O_DIRECTORY | O_CLOEXEC);
    close(dir);
    dir = next;
  }
  return dir;
}

// The pid recorded in fd, or -1 if the file holds none.
[[gnu::cold]] static pid_t read_recorded_pid(int fd) {
  char buf[32];
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return -1;
  buf[n] = '\0';
  char *end;
  long pid = strtol(buf, &end, 10);
  if (end == buf || pid <= 0 || pid > INT_MAX) return -1;
  return (pid_t)pid;
}

[[gnu::cold]] static pid_t wait_for_recorded_pid(int fd) {
  struct timespec pause = {0, holder_poll_ns};
  for (int i = 0; i < holder_polls; i++) {
    pid_t pid = read_recorded_pid(fd);
    if (pid != -1) return pid;
    nanosleep(&pause, nullptr);
  }
  return -1;
}

// True if name in dir_fd is still the file open on fd (not replaced or removed).
static bool names_same_file(int dir_fd, const char *name, int fd, struct stat *st) {
  struct stat by_name;
  if (fstat(fd, st) == -1) return false;
  if (fstatat(dir_fd, name, &by_name, AT_SYMLINK_NOFOLLOW) == -1) return false;
  return st->st_dev == by_name.st_dev && st->st_ino == by_name.st_ino;
}

// One attempt; returns 1 if the file was removed under us and the caller should retry.
[[gnu::cold]] static int try_lock(pidfh *pfh, mode_t mode, pid_t *holder) {
  // A symlink as the last component is refused (ELOOP): one planted in a
  // shared directory must not make us truncate the file it points to.
  int fd = openat(pfh->dir_fd, pfh->name, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW,
                  mode);
  if (fd == -1) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
    int saved = errno;
    if (saved == EWOULDBLOCK) {
      int rfd = openat(pfh->dir_fd, pfh->name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
      *holder = rfd == -1 ? -1 : wait_for_recorded_pid(rfd);
      if (rfd != -1) close(rfd);
      saved = EEXIST;
    }
    close(fd);
    errno = saved;
    return -1;
  }
  // The holder may have removed the file between our open and our lock.
  struct stat st;
  if (!names_same_file(pfh->dir_fd, pfh->name, fd, &st)) {
    close(fd);
    return 1;
  }
  if (ftruncate(fd, 0) == -1) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  pfh->fd = fd;
  pfh->dev = st.st_dev;
  pfh->ino = st.st_ino;
  return 0;
}

[[gnu::cold]] int pidfile_open(pidfh *pfh, const char *path, mode_t mode, pid_t *holder) {
  *pfh = no_pidfh;
  *holder = -1;
  int dir_fd = open_parent_dir(path, &pfh->name);
  if (dir_fd == -1) return -1;
  pfh->dir_fd = dir_fd;
  int r = 1;
  for (int attempt = 0; r == 1 && attempt < 100; attempt++) r = try_lock(pfh, mode, holder);
  if (r == 0) return 0;
  int saved = r == 1 ? EAGAIN : errno;
  close(dir_fd);
  *pfh = no_pidfh;
  errno = saved;
  return -1;
}

bool pidfile_is(const pidfh *pfh, const char *path) {
  struct stat st;
  return pfh->fd != -1 && stat(path, &st) == 0 && st.st_dev == pfh->dev && st.st_ino == pfh->ino;
}

int pidfile_write(const pidfh *pfh) {
  if (pfh->fd == -1) return 0;
  char buf[DECIMAL_MAX];
  size_t len = format_decimal(buf, getpid());
  buf[len++] = '\n';
  // Write first, then cut: a reader never sees an empty file after the first write.
  if (pwrite(pfh->fd, buf, len, 0) != (ssize_t)len) return -1;
  return ftruncate(pfh->fd, (off_t)len);
}

int pidfile_remove(pidfh *pfh) {
  if (pfh->fd == -1) return 0;
  struct stat st;
  int r = 0;
  if (names_same_file(pfh->dir_fd, pfh->name, pfh->fd, &st))
    r = unlinkat(pfh->dir_fd, pfh->name, 0);
  int saved = errno;
  close(pfh->fd);
  close(pfh->dir_fd);
  *pfh = no_pidfh;
  errno = saved;
  return r;
}
