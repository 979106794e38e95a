// Each link's directory is walked up through ".." to the root.
#include "trustedlink.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

// At most this many links are followed; an ELOOP on the open after the last hop is returned as it
// stands.
static const int MAX_HOPS = 8;
static const int dir_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;

static bool owner_trusted(const struct stat *st) {
  return st->st_uid == 0 || st->st_uid == geteuid();
}

// Walks from dir through ".." until a directory is its own parent; every directory on the way must
// belong to root or the effective user and be writable by neither group nor others.
static bool tree_trusted(int dir) {
  int at = openat(dir, ".", dir_flags);
  for (int depth = 0; at != -1 && depth < PATH_MAX / 2; depth++) {
    struct stat here, up;
    bool ok =
        fstat(at, &here) == 0 && owner_trusted(&here) && !(here.st_mode & (S_IWGRP | S_IWOTH));
    int parent = ok ? openat(at, "..", dir_flags) : -1;
    close(at);
    at = parent;
    if (at == -1 || fstat(at, &up) == -1) break;
    if (up.st_dev == here.st_dev && up.st_ino == here.st_ino) {
      close(at);
      return true;  // the root, its own parent
    }
  }
  if (at != -1) close(at);
  return false;
}

// The directory path's last component is in; *name is that component.
static int open_parent(int dirfd, const char *path, const char **name) {
  const char *slash = strrchr(path, '/');
  *name = slash == nullptr ? path : slash + 1;
  if (slash == nullptr) return openat(dirfd, ".", dir_flags);
  char dir[PATH_MAX];
  // A path such as "/x" keeps its single slash, so its parent is the root.
  size_t len = slash == path ? 1 : (size_t)(slash - path);
  memcpy(dir, path, len);  // shorter than path, which fit in PATH_MAX
  dir[len] = '\0';
  return openat(dirfd, dir, dir_flags);
}

// The link itself must also be owned by root or the effective user.
static bool link_trusted(int parent, const char *name) {
  struct stat st;
  return fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
         owner_trusted(&st) && tree_trusted(parent);
}

static bool in_proc(int dir) {
  struct statfs fs;
  return fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

int open_trusted(int dirfd, const char *path, int flags, mode_t mode) {
  char targets[2][PATH_MAX];
  int at = dirfd;
  int fd = -1;
  for (int hop = 0; hop <= MAX_HOPS; hop++) {
    // With O_NOFOLLOW a final symlink fails with ELOOP, which hands that one link to the checks
    // below.
    fd = openat(at, path, flags | O_NOFOLLOW, mode);
    if (fd != -1 || errno != ELOOP || hop == MAX_HOPS) break;
    const char *name;
    int parent = open_parent(at, path, &name);
    if (at != dirfd) close(at);
    at = parent;
    if (at == -1 || !link_trusted(at, name)) {
      errno = ELOOP;
      break;
    }
    // Links under /proc are opened by following them directly rather than by their text.
    if (in_proc(at)) {
      fd = openat(at, name, flags & ~O_NOFOLLOW, mode);
      break;
    }
    // Buffers alternate because name points into the previous target while readlinkat fills the
    // next one.
    char *target = targets[hop % 2];
    ssize_t n = readlinkat(at, name, target, PATH_MAX - 1);
    if (n == -1) break;
    target[n] = '\0';
    path = target;  // a relative target is read from the link's directory
  }
  int failure = errno;
  // The caller's dirfd is never closed; only directories opened here are.
  if (at != dirfd && at != -1) close(at);
  errno = failure;
  return fd;
}
