// The child's launch: everything a process does on its way to becoming
// the command (the child pid file, its process group, the user, the
// signals given back, the pipe), then the exec. Owns no state: it runs in
// a child, or in place, and ends in the command or in _exit.
#include <err.h>
#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include "oomguard.h"
#include "process.h"
#include "usercontext.h"

static const char login_defs_file[] = "/etc/login.defs";

[[gnu::cold]] static void assume_user(launcher who, const char *user) {
  const struct passwd *pw = getpwnam(user);
  if (pw == nullptr) launch_failed(who, false, ST_FAILURE, 0, "unknown user: %s", user);
  if (set_user_context(pw, login_defs_file) == -1)
    launch_failed(who, false, ST_FAILURE, 0, "failed to set user environment");
}

// Standard output and error into the pipe, per the plan's mask.
[[gnu::cold]] static void wire_pipe(const child_plan *plan) {
  int write_end = plan->pipe[1];
  if ((plan->mask & MASK_STDERR) && dup2(write_end, 2) == -1)
    launch_failed(plan->who, false, ST_FAILURE, errno, "dup2");
  if ((plan->mask & MASK_STDOUT) && dup2(write_end, 1) == -1)
    launch_failed(plan->who, false, ST_FAILURE, errno, "dup2");
  if (write_end != 1 && write_end != 2) close(write_end);
}

// The service's group, apart from the job of the shell that started us.
// While we have the terminal it becomes the foreground group, so Ctrl-C
// reaches the command alone and it may read the terminal. SIGTTOU is
// still blocked here, so a background group may take it.
[[gnu::cold]] static void take_service_group(const child_plan *plan) {
  bool foreground = plan->take_terminal && tcgetpgrp(0) == getpgrp();
  if (setpgid(0, plan->group) == -1) setpgid(0, 0);
  if (foreground) tcsetpgrp(0, getpgrp());
}

void launch_child(const run_config *cfg, const child_plan *plan) {
  launcher who = plan != nullptr ? plan->who : launcher::in_place;
  if (plan != nullptr) {
    close(plan->pipe[0]);
    // Before the user switch: afterwards our own /proc files may not be writable.
    oom_unprotect();
    take_service_group(plan);
  }
  // Fatal only at the first launch, which the invoker reports; a later
  // child runs on, as the service must.
  if (write_child_pidfile() == -1) {
    if (who == launcher::first_child)
      launch_failed(who, false, ST_PIDFILE, errno, "pidfile ``%s''", child_pidfile_path());
    warn("pidfile ``%s''", child_pidfile_path());
  }
  if (cfg->user != nullptr) assume_user(who, cfg->user);
  if (give_signals_back() == -1) launch_failed(who, false, ST_FAILURE, errno, "sigprocmask");
  if (plan != nullptr) wire_pipe(plan);
  report_about_to_exec(who);
  execvp(cfg->command[0], cfg->command);
  bool stderr_in_pipe = plan != nullptr && (plan->mask & MASK_STDERR);
  launch_failed(who, stderr_in_pipe, ST_FAILURE, errno, "%s", cfg->command[0]);
}
