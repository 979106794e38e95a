// Locked pid files. The lock belongs to the open file, not to the process:
// it survives fork and a new session, is shared with forked children, and lasts
// while any process holds the descriptor. All descriptors are close-on-exec.
#pragma once

#include <sys/types.h>

// A handle; fd == -1 means none, and every call on it is a no-op.
struct pidfh {
  int fd;            // the locked pid file
  int dir_fd;        // its directory, so removal works after a chdir
  const char *name;  // last path component, points into the caller's path
  dev_t dev;
  ino_t ino;
};

// A handle that is none.
constexpr pidfh no_pidfh = {-1, -1, nullptr, 0, 0};

// Creates or opens path (mode less the umask) and locks it without waiting.
// A path whose last component is a symlink is refused with ELOOP.
// Returns 0, or -1 with errno set. When another process holds the lock,
// errno is EEXIST and *holder is the pid recorded in the file (waiting a
// short bounded time for one to be recorded), or -1 if none was.
// Truncates the file only once the lock is held.
int pidfile_open(pidfh *pfh, const char *path, mode_t mode, pid_t *holder);

// True if path names the file the handle has locked (compared as files,
// not as spellings).
bool pidfile_is(const pidfh *pfh, const char *path);

// Replaces the file's contents with the caller's pid. Returns 0 or -1.
int pidfile_write(const pidfh *pfh);

// Removes the file if its path still names the locked file, closes the
// handle and makes it none. Returns 0 or -1.
int pidfile_remove(pidfh *pfh);
