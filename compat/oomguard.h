// Protection of a process from the kernel's out-of-memory killer.
#pragma once

// Lowers the caller's oom_score_adj as far as it is allowed, remembering
// the value it had. Failure is ignored: the protection is a nicety.
void oom_protect();

// Puts back the value oom_protect found, so a forked child that is about
// to exec another program does not pass the protection on. Returns 0, or -1 if it could not.
int oom_unprotect();
