// Opening a file by a path whose last component may be a symbolic link,
// following the link only where no other user could have planted it.
#pragma once

#include <sys/types.h>

// openat(dirfd, path, flags | O_NOFOLLOW, mode), but a final symbolic link
// is followed when it, and every directory above it up to the root, is
// owned by root or by the caller's effective user and writable by no one
// else (no group or other write bit). A link it leads to is held to the
// same rule; one in /proc is the kernel's and is followed as it stands
// (/proc/self/fd/N opens the very file N is). Anything else fails as
// O_NOFOLLOW does, with ELOOP. Returns the descriptor, or -1 with errno.
int open_trusted(int dirfd, const char *path, int flags, mode_t mode);
