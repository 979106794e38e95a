// The process title shown by ps, written over the original argument area.
#pragma once

// Moves the argument and environment strings into static storage and
// points argv, environ and the program's invocation name at the copies,
// so that every string the program keeps stays valid once the title is
// written. Call first thing in main. If the strings do not fit, nothing
// moves and proctitle_set does nothing.
void proctitle_init(int argc, char **argv);

// Sets the title to "NAME[PID]", cut to the room the original strings left.
void proctitle_set(const char *name, long pid);
