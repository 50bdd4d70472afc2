// No server outlives the shell, however the shell ends (a crash, SIGKILL, an abort): a tiny
// watchdog process holds the read end of a pipe whose only write end the shell keeps. When the
// shell is gone the watchdog reads end of file, ends the server groups it was told about as the
// graceful stop does (SIGTERM, SIGKILL 3 s later to a leader still there) and exits. On a normal
// exit it has nothing left to end and exits at once.
//
// The end of file comes from the process's death, not from a thread's, so it does not matter
// which thread spawned a server.
#pragma once

#include <sys/types.h>

namespace mirevo_web::server_supervisor {

// Forks the watchdog. Call once, from the process entry while the process is still single-
// threaded. Without a watchdog the calls below do nothing.
void start_server_watchdog();

// A server group from its spawn until its leader is reaped; the shell forgets it before the
// reap, while the id cannot yet name another group. From any thread.
void watch_server_group(pid_t group);
void forget_server_group(pid_t group);

}  // namespace mirevo_web::server_supervisor
