// The supervisor's signals: which it holds in each mode, the door they are
// read through, what the command is given back, and whom a stop may
// reach. Owns the signal sets and the invoker's mask and SIGCHLD action.
#include <err.h>
#include <errno.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>

#include "process.h"

// What a signal is to the supervisor; one that is not listed is the
// command's.
enum kind { OURS, OUR_WRITES, COMMANDS, JOB_STOP, TERMINAL, NEVER };
static const struct {
  int sig;
  kind is;
} kinds[] = {
    {SIGTERM, OURS},     {SIGCHLD, OURS},     {SIGPIPE, OUR_WRITES}, {SIGXFSZ, OUR_WRITES},
    {SIGTSTP, JOB_STOP}, {SIGTTIN, JOB_STOP}, {SIGTTOU, TERMINAL},   {SIGKILL, NEVER},
    {SIGSTOP, NEVER},    {SIGSEGV, NEVER},    {SIGBUS, NEVER},       {SIGFPE, NEVER},
    {SIGILL, NEVER},     {SIGTRAP, NEVER},    {SIGSYS, NEVER},
};

// How each kind is held in each mode. READ: blocked for the supervisor's
// whole life and read at the door. BLOCKED: blocked, never read, so our
// own writes only fail. LEFT: as the invoker gave it.
//
// Detached only the stop, the children's ends (and SIGHUP with -H) are
// ours. In the foreground everything a terminal, a service manager or a
// container runtime may send is ours to act on or forward (as pid 1 the
// kernel drops what we do not catch), but for the faults a program raises
// on itself. In a terminal job control is the shell's: SIGTSTP and SIGTTIN
// stop us as its job, and SIGTTOU, blocked, lets us take the terminal back.
enum handling { READ, BLOCKED, LEFT };
enum { DETACHED, FOREGROUND, IN_A_TERMINAL, MODES };
static const handling handlings[][MODES] = {
    /* OURS */ {READ, READ, READ},
    /* OUR_WRITES */ {BLOCKED, READ, READ},
    /* COMMANDS */ {LEFT, READ, READ},
    /* JOB_STOP */ {LEFT, READ, LEFT},
    /* TERMINAL */ {LEFT, READ, BLOCKED},
    /* NEVER */ {LEFT, LEFT, LEFT},
};

// In .data, beside the supervisor's other small state: in .bss it would
// lie past the large buffers, on a page of its own.
[[gnu::section(".data")]] static struct {
  sigset_t held;        // blocked from before the detach for the supervisor's whole life
  sigset_t saved_mask;  // the invoker's, given back to every command
  struct sigaction saved_chld;
  bool chld_taken;
} sigs;

[[gnu::cold]] static bool ignored_at_start(int sig) {
  struct sigaction action;
  return sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN;
}

// A signal the invoker ignored (a background job's SIGINT) stays ignored
// in the supervisor and the command, but for those the supervisor needs.
[[gnu::cold]] static kind kind_of(int sig, const run_config *cfg) {
  // -H does something only with an output file to reopen.
  if (sig == SIGHUP && cfg->reopen_on_hup && cfg->output_file != nullptr) return OURS;
  kind is = COMMANDS;
  for (const auto &k : kinds)
    if (k.sig == sig) is = k.is;
  return is != OURS && is != OUR_WRITES && ignored_at_start(sig) ? NEVER : is;
}

// 1 to 31 and the real-time signals as glibc counts them (32 and 33 are its own).
[[gnu::cold]] static bool is_signal(int sig) {
  return sig < 32 || (sig >= SIGRTMIN && sig <= SIGRTMAX);
}

[[gnu::cold]] static handling handling_of(int sig, const run_config *cfg, int mode) {
  return handlings[kind_of(sig, cfg)][mode];
}

[[gnu::cold]] bool hold_signals(const run_config *cfg) {
  sigemptyset(&sigs.held);
  int mode = cfg->foreground ? FOREGROUND : DETACHED;
  for (int sig = 1; sig <= SIGRTMAX; sig++)
    if (is_signal(sig) && handling_of(sig, cfg, mode) != LEFT) sigaddset(&sigs.held, sig);
  if (sigprocmask(SIG_BLOCK, &sigs.held, &sigs.saved_mask) == 0) return true;
  warn("sigprocmask");
  return false;
}

// An invoker's ignored SIGCHLD would have the kernel reap our children by
// itself, blocked or not.
[[gnu::cold]] bool take_sigchld() {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  if (sigaction(SIGCHLD, &dfl, &sigs.saved_chld) == -1) {
    warn("sigaction");
    return false;
  }
  sigs.chld_taken = true;
  return true;
}

// The one door for our signals. In a terminal SIGTSTP and SIGTTIN stop us
// again, unless the invoker had them blocked.
[[gnu::cold]] int open_signal_door(const run_config *cfg, bool has_terminal) {
  int mode = !cfg->foreground ? DETACHED : has_terminal ? IN_A_TERMINAL : FOREGROUND;
  sigset_t door, unblock;
  sigemptyset(&door);
  sigemptyset(&unblock);
  for (int sig = 1; sig <= SIGRTMAX; sig++) {
    if (!is_signal(sig) || !sigismember(&sigs.held, sig)) continue;
    handling h = handling_of(sig, cfg, mode);
    if (h == READ) sigaddset(&door, sig);
    if (h == LEFT && !sigismember(&sigs.saved_mask, sig)) sigaddset(&unblock, sig);
  }
  sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  int fd = signalfd(-1, &door, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd == -1) warn("signalfd");
  return fd;
}

[[gnu::cold]] int give_signals_back() {
  if (sigs.chld_taken) sigaction(SIGCHLD, &sigs.saved_chld, nullptr);
  return sigprocmask(SIG_SETMASK, &sigs.saved_mask, nullptr);
}

// Only the service is ever signalled, and never ourselves. A pid or a
// process group is signalled only while it is pinned as the service's:
// the command while it is our unreaped child (a zombie holds its pid and
// its group), a group while one of our unreaped children is in it. A
// number kept past the reap that freed it may be a stranger's by now;
// our own group, and so the invoker's, is never the service's. As pid 1
// the whole namespace is the service (kill(-1) spares the caller).
bool group_pinned(pid_t group) {
  siginfo_t info;
  return group > 1 && group != getpgrp() &&
         waitid(P_PGID, (id_t)group, &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// A stopped process would keep the signal pending for good.
void signal_and_continue(pid_t target, int sig) {
  kill(target, sig);
  kill(target, SIGCONT);
}

void end_leftovers(pid_t group, int sig) {
  if (is_init())
    signal_and_continue(-1, sig);  // as init, every other process of the namespace
  else if (group_pinned(group))
    signal_and_continue(-group, sig);
}
