// No server outlives the shell, however the shell ends (a crash, SIGKILL, an abort): a tiny
// watchdog process holds the read end of a pipe whose only write end the shell keeps. When the
// shell is gone the watchdog reads end of file, ends the groups it was told about as the graceful
// stop does (SIGTERM, then SIGKILL 3 s later to a group with anyone still in it) and exits. On a
// normal exit it has nothing left to end and exits at once.
//
// The end of file comes from the process's death, not from a thread's, so it does not matter
// which thread spawned a server. A watchdog that dies before the shell is noticed and replaced,
// at most five times a minute (a sixth waits for the oldest to leave the minute), and the new
// one is told every group that the old one watched or that started in between.
#pragma once

#include <sys/types.h>

namespace mirevo_web::watchdog {

// Forks the watchdog. Call once, from the process entry while the process is still single-
// threaded. Without a watchdog the calls below do nothing.
void start_watchdog();

// Starts the thread that notices a watchdog that has died and starts another in its place (our
// own executable, which becomes_watchdog_if_asked), saying so on standard error.
void keep_watchdog();

// The first thing the process entry calls: in a watchdog started by keep_watchdog this
// runs the watchdog and never returns; otherwise it returns at once. `program_name` is argv[0].
void become_watchdog_if_asked(const char* program_name);

// A server's or an unpacker's process group, from the spawn of its leader until it is over; the
// shell forgets it while the id cannot yet name anybody else. From any thread.
void watch_process_group(pid_t group);
void forget_process_group(pid_t group);

}  // namespace mirevo_web::watchdog
