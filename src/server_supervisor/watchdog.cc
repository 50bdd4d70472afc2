#include "server_supervisor/watchdog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "base/process.h"
#include "server_supervisor/server_supervisor.h"

namespace mirevo_web::server_supervisor {
namespace {

// As the graceful stop: SIGKILL when the leader is still there 3 s after SIGTERM.
constexpr int64_t kKillAfterMs = 3000;
constexpr int64_t kPollMs = 50;
// The shell runs one server at a time; a few abandoned ones fit beside it.
constexpr int kMaxGroups = 64;

enum class Op : int32_t { Watch = 1, Forget = 2 };
struct Message {
  Op op;
  int32_t group;
};
// One message is far below PIPE_BUF, so writes from several threads never interleave.
static_assert(sizeof(Message) <= PIPE_BUF);

// Process-wide: there is one watchdog per process, and a crash must find the descriptor.
std::atomic<int> watchdog_write_end{-1};

void send(Op op, pid_t group) {
  const int fd = watchdog_write_end.load(std::memory_order_acquire);
  if (fd < 0 || group <= 0) return;
  const Message message{op, static_cast<int32_t>(group)};
  // A watchdog that is gone (EPIPE; SIGPIPE is ignored) changes nothing for the shell.
  while (::write(fd, &message, sizeof message) < 0 && errno == EINTR) {
  }
}

// Everything below runs in the forked watchdog: system calls only, no allocation.

struct Group {
  pid_t id = 0;
  int pidfd = -1;  // (owned) the leader, opened while the shell still held it unreaped
};

int64_t now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

bool leader_running(const Group& group) {
  if (group.pidfd < 0) return ::kill(group.id, 0) == 0;
  pollfd ended{group.pidfd, POLLIN, 0};
  return ::poll(&ended, 1, 0) == 0;
}

// Keeps only `read_end` (moved to 3 or above), with /dev/null on 0, 1 and 2: the watchdog holds
// no pipe, terminal or directory of anybody else.
int shed_descriptors(int read_end) {
  if (read_end <= STDERR_FILENO) read_end = ::fcntl(read_end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (read_end < 0) ::_exit(0);
  if (read_end > STDERR_FILENO + 1) ::close_range(STDERR_FILENO + 1, read_end - 1, 0);
  ::close_range(read_end + 1, ~0U, 0);
  int null_fd = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= STDERR_FILENO; ++fd) {
    if (null_fd >= 0 && null_fd != fd) ::dup2(null_fd, fd);
  }
  if (null_fd > STDERR_FILENO) ::close(null_fd);
  return read_end;
}

[[noreturn]] void watchdog_main(int read_end) {
  read_end = shed_descriptors(read_end);
  // Out of the terminal's foreground group, deaf to what is meant for it: a Ctrl+C stops the
  // shell gracefully, and a signal to the shell's whole group leaves the watchdog standing.
  ::setpgid(0, 0);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    ::signal(signal_number, SIG_IGN);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  (void)!::chdir("/");
  ::prctl(PR_SET_NAME, "mirevo-watchdog", 0, 0, 0);

  Group groups[kMaxGroups];
  int count = 0;
  Message message{};
  size_t have = 0;
  for (;;) {
    ssize_t got = ::read(read_end, reinterpret_cast<char*>(&message) + have, sizeof message - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of file: the shell is gone
    have += static_cast<size_t>(got);
    if (have < sizeof message) continue;
    have = 0;
    const pid_t id = message.group;
    int at = 0;
    while (at < count && groups[at].id != id) ++at;
    if (message.op == Op::Watch && at == count && count < kMaxGroups && id > 0) {
      // The shell has not reaped the leader yet (it forgets a group before that), so the pid is
      // still the leader's; a Forget already queued behind this message undoes it.
      groups[count++] = Group{id, open_process_fd(id)};
    } else if (message.op == Op::Forget && at < count) {
      if (groups[at].pidfd >= 0) ::close(groups[at].pidfd);
      groups[at] = groups[--count];
    }
  }

  // A leader that has ended gets no signal, as in the graceful stop.
  bool signalled[kMaxGroups] = {};
  for (int i = 0; i < count; ++i) {
    if (!leader_running(groups[i])) continue;
    signal_server_process_group(groups[i].id, SIGTERM);
    signalled[i] = true;
  }
  const int64_t kill_at = now_ms() + kKillAfterMs;
  for (;;) {
    bool waiting = false;
    for (int i = 0; i < count; ++i)
      waiting = waiting || (signalled[i] && leader_running(groups[i]));
    if (!waiting || now_ms() >= kill_at) break;
    const timespec pause{0, kPollMs * 1000000};
    ::nanosleep(&pause, nullptr);
  }
  for (int i = 0; i < count; ++i) {
    if (signalled[i] && leader_running(groups[i]))
      signal_server_process_group(groups[i].id, SIGKILL);
  }
  ::_exit(0);
}

}  // namespace

void start_server_watchdog() {
  if (watchdog_write_end.load() >= 0) return;
  int ends[2];
  // Close-on-exec: no child the shell starts holds the write end, so only the shell's death
  // closes it.
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  // Two forks: the watchdog is nobody's child here, so the shell never has to reap it.
  const pid_t middle = ::fork();
  if (middle < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return;
  }
  if (middle == 0) {
    ::close(ends[1]);
    if (::fork() == 0) watchdog_main(ends[0]);
    ::_exit(0);
  }
  ::close(ends[0]);
  while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
  }
  watchdog_write_end.store(ends[1], std::memory_order_release);
}

void watch_server_group(pid_t group) { send(Op::Watch, group); }

void forget_server_group(pid_t group) { send(Op::Forget, group); }

}  // namespace mirevo_web::server_supervisor
