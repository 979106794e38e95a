// Login context on getpwnam's entry: groups, ids, environment and umask.
#include "usercontext.h"

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Both defaults are far shorter than LOGIN_PATH_MAX, so the strcpy into path cannot overflow.
static const char default_supath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
static const char default_path[] = "/usr/local/bin:/usr/bin:/bin";
static const mode_t default_umask = 022;

// The login defaults file is small; what lies past this size is not read.
static const size_t LOGIN_DEFS_MAX = 64 * 1024;

static char *skip_blanks(char *s) {
  while (*s == ' ' || *s == '\t') s++;
  return s;
}

// Cuts line into key and value; returns false for blank and comment lines.
static bool split_setting(char *line, char **key, char **value) {
  // A key with no value, or a value that is all blanks, is dropped; "UMASK\t027  " yields key
  // "UMASK" and value "027".
  line = skip_blanks(line);
  if (*line == '\0' || *line == '#') return false;
  *key = line;
  line += strcspn(line, " \t");
  if (*line == '\0') return false;
  *line++ = '\0';
  *value = skip_blanks(line);
  size_t len = strlen(*value);
  while (len > 0 && ((*value)[len - 1] == ' ' || (*value)[len - 1] == '\t')) (*value)[--len] = '\0';
  return len > 0;
}

static void set_path(login_defaults *out, const char *value) {
  // Both "PATH=/bin" and "/bin" are accepted; a value of LOGIN_PATH_MAX bytes or more is ignored
  // and the earlier path stays.
  if (strncmp(value, "PATH=", 5) == 0) value += 5;
  if (strlen(value) >= sizeof out->path) return;
  strcpy(out->path, value);
}

static void apply_setting(const char *key, const char *value, uid_t uid, login_defaults *out) {
  // uid 0 reads only ENV_SUPATH and every other uid only ENV_PATH; a later line with the same key
  // replaces an earlier one.
  if (strcmp(key, uid == 0 ? "ENV_SUPATH" : "ENV_PATH") == 0) {
    set_path(out, value);
  } else if (strcmp(key, "UMASK") == 0) {
    char *end;
    // Base 8: "027" gives 23. "22x", an empty value, negative values and "1000" (above 0777) leave
    // the previous umask.
    long mask = strtol(value, &end, 8);
    if (end != value && *end == '\0' && mask >= 0 && mask <= 0777) out->umask = (mode_t)mask;
  }
}

[[gnu::cold]] void read_login_defaults(const char *file, uid_t uid, login_defaults *out) {
  strcpy(out->path, uid == 0 ? default_supath : default_path);
  out->umask = default_umask;
  // A single read fills a static buffer, so the call is not reentrant and a short read cuts the
  // last line.
  static char text[LOGIN_DEFS_MAX + 1];
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd == -1) return;
  ssize_t len = read(fd, text, LOGIN_DEFS_MAX);
  close(fd);
  // An empty file or a failed read keeps the defaults set above.
  if (len <= 0) return;
  text[len] = '\0';
  char *save = nullptr;
  // strtok_r treats runs of newlines as one, so empty lines never reach split_setting.
  for (char *line = strtok_r(text, "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
    char *key, *value;
    if (split_setting(line, &key, &value)) apply_setting(key, value, uid, out);
  }
}

// Groups first, then gid, then uid: once the uid is dropped, neither could change.
static int switch_credentials(const struct passwd *pw) {
  if (initgroups(pw->pw_name, pw->pw_gid) == -1) return -1;
  if (setgid(pw->pw_gid) == -1) return -1;
  if (setuid(pw->pw_uid) == -1) return -1;
  // Both real and effective ids are checked, not only setuid's return value.
  if (getuid() != pw->pw_uid || geteuid() != pw->pw_uid) return -1;
  if (getgid() != pw->pw_gid || getegid() != pw->pw_gid) return -1;
  // Dropping root must be for good.
  if (pw->pw_uid != 0 && setuid(0) != -1) return -1;
  return 0;
}

static int set_environment(const struct passwd *pw, const login_defaults *defs) {
  // An empty shell field falls back to /bin/sh.
  const char *shell = pw->pw_shell[0] != '\0' ? pw->pw_shell : "/bin/sh";
  if (setenv("HOME", pw->pw_dir, 1) == -1) return -1;
  if (setenv("SHELL", shell, 1) == -1) return -1;
  if (setenv("USER", pw->pw_name, 1) == -1) return -1;
  if (setenv("LOGNAME", pw->pw_name, 1) == -1) return -1;
  return setenv("PATH", defs->path, 1);
}

[[gnu::cold]] int set_user_context(const struct passwd *pw, const char *login_defs_file) {
  login_defaults defs;
  read_login_defaults(login_defs_file, pw->pw_uid, &defs);
  // The defaults are read while still privileged, so a file only root can read still applies; if a
  // variable fails to set, the earlier ones stay set and the umask is left as it was.
  if (switch_credentials(pw) == -1) return -1;
  if (set_environment(pw, &defs) == -1) return -1;
  umask(defs.umask);
  return 0;
}
