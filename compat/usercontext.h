// A user's login context, the way a login would set it up: there are no
// login classes on Linux, so the settings come from the password entry
// and the login defaults file.
#pragma once

#include <pwd.h>
#include <sys/types.h>

constexpr size_t LOGIN_PATH_MAX = 1024;

// What the login defaults file says for one user.
struct login_defaults {
  char path[LOGIN_PATH_MAX];  // the program search path (PATH)
  mode_t umask;
};

// Reads ENV_SUPATH (uid 0) or ENV_PATH, and UMASK, from a file in the
// format of /etc/login.defs. Missing file or keys give the defaults.
void read_login_defaults(const char *file, uid_t uid, login_defaults *out);

// Applies the user's supplementary groups, group id and user id, in an
// order that leaves no privilege behind, then HOME, SHELL, USER, LOGNAME,
// PATH and the umask. Returns 0, or -1 on any failure.
int set_user_context(const struct passwd *pw, const char *login_defs_file);
