#include "watchdog/watchdog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/eprint.h"
#include "base/guarded.h"
#include "base/process.h"

extern char** environ;

namespace mirevo_web::watchdog {
namespace {

// The shell runs one server at a time; a few abandoned ones and the unpackers fit beside it.
constexpr int kMaxGroups = 64;

// A replacement watchdog is our own executable under this name, with this variable set: no
// command-line argument a user could pass, and a variable alone does not turn a shell into one.
constexpr std::string_view kWatchdogName = "mirevo-watchdog";
constexpr std::string_view kWatchdogMarker = "MIREVO_WEB_DESKTOP_WATCHDOG";

// A watchdog that keeps dying is started again at most this often within kRestartWindow.
constexpr size_t kMaxRestartsPerMinute = 5;
constexpr auto kRestartWindow = std::chrono::minutes(1);

enum class Op : int32_t { Watch = 1, Forget = 2 };
struct Message {
  Op op;
  int32_t group;
};
// One message is far below PIPE_BUF, so a write is never split.
static_assert(sizeof(Message) <= PIPE_BUF);

// The shell's side. Process-wide: there is one watchdog per process. Never destroyed, so that a
// thread still sending while the process exits finds it.
struct WatchdogLink {
  std::mutex mutex;
  bool kept = false;          // a watchdog runs, or one is to be started in its place
  int write_end = -1;         // the pipe to the watchdog that runs now
  std::vector<pid_t> groups;  // what it watches, for a replacement
  ChildProcess restarted;     // a replacement is our child; reaped once it has gone
  std::deque<std::chrono::steady_clock::time_point> restarts;
};

WatchdogLink& link() {
  static auto* shared = new WatchdogLink;
  return *shared;
}

bool write_message(int fd, Op op, pid_t group) {
  const Message message{op, static_cast<int32_t>(group)};
  for (;;) {
    if (::write(fd, &message, sizeof message) == static_cast<ssize_t>(sizeof message)) return true;
    if (errno != EINTR) return false;
  }
}

void send(Op op, pid_t group) {
  if (group <= 0) return;
  WatchdogLink& shared = link();
  std::lock_guard lock(shared.mutex);
  if (!shared.kept) return;
  auto known = std::find(shared.groups.begin(), shared.groups.end(), group);
  if (op == Op::Watch && known == shared.groups.end()) shared.groups.push_back(group);
  if (op == Op::Forget && known != shared.groups.end()) shared.groups.erase(known);
  // A watchdog that is gone (EPIPE; SIGPIPE is ignored), or one not started yet, is the
  // keeper's to replace, with the list above.
  if (shared.write_end >= 0) (void)write_message(shared.write_end, op, group);
}

// Everything below up to the shell's side runs in the watchdog: system calls only, no
// allocation, since the first watchdog is a fork.

struct Group {
  pid_t id = 0;
  int pidfd = -1;  // (owned) the leader, opened while the shell still held it unreaped
};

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
  ::prctl(PR_SET_NAME, kWatchdogName.data(), 0, 0, 0);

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
      // The shell forgets a leader before it reaps it, so the pid is still the leader's, or the
      // leader has been reaped while its group lives on; a Forget already queued behind this
      // message undoes it.
      groups[count++] = Group{id, open_process_fd(id)};
    } else if (message.op == Op::Forget && at < count) {
      if (groups[at].pidfd >= 0) ::close(groups[at].pidfd);
      groups[at] = groups[--count];
    }
  }

  // As the graceful stop ends them; a group that has ended gets no signal.
  EndTarget ending[kMaxGroups];
  for (int i = 0; i < count; ++i) ending[i] = EndTarget{groups[i].id, true, groups[i].pidfd};
  (void)end_processes(ending, static_cast<size_t>(count));
  ::_exit(0);
}

// The shell's side again.

// Our own executable as a watchdog reading `read_end` as its standard input; its pid.
Result<pid_t> spawn_replacement(int read_end) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t files;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&files);
  // Its own group from the start, and the terminal's signals held back until it ignores them.
  sigset_t held;
  sigemptyset(&held);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&held, signal_number);
  int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &held);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&files, read_end, STDIN_FILENO);
  // Nobody's output either, from its first instruction on.
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&files, fd, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);

  std::string name(kWatchdogName);
  char* argv[] = {name.data(), nullptr};
  std::string marker = std::string(kWatchdogMarker) + "=1";
  std::vector<char*> envp;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with(std::string(kWatchdogMarker) + "=")) continue;
    envp.push_back(*entry);
  }
  envp.push_back(marker.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // /proc/self/exe names this very program even if its file has been replaced or removed.
  if (rc == 0) rc = posix_spawn(&pid, "/proc/self/exe", &files, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return unexpected(os_error_text(rc));
  return pid;
}

// When the next replacement may start: at once while fewer than kMaxRestartsPerMinute fall
// within the last minute, else when the oldest of them leaves it.
std::chrono::steady_clock::time_point next_restart_at(WatchdogLink& shared) {
  std::lock_guard lock(shared.mutex);
  const auto now = std::chrono::steady_clock::now();
  while (!shared.restarts.empty() && now - shared.restarts.front() >= kRestartWindow) {
    shared.restarts.pop_front();
  }
  if (shared.restarts.size() < kMaxRestartsPerMinute) return now;
  return shared.restarts.front() + kRestartWindow;
}

// Starts a watchdog in place of the one that has gone; the new one is told every group first.
// The error text when none could be started.
Status replace_watchdog(WatchdogLink& shared) {
  std::lock_guard lock(shared.mutex);
  shared.restarts.push_back(std::chrono::steady_clock::now());
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return unexpected(os_error_text(errno));
  // Into the pipe before the spawn (the pipe holds far more than kMaxGroups messages), so the
  // new watchdog knows every group from its first read, even if the shell dies right after.
  for (pid_t group : shared.groups) (void)write_message(ends[1], Op::Watch, group);
  auto spawned = spawn_replacement(ends[0]);
  ::close(ends[0]);
  if (!spawned) {
    ::close(ends[1]);
    return unexpected(std::move(spawned).error());
  }
  shared.restarted = ChildProcess(*spawned);
  shared.write_end = ends[1];
  return {};
}

void keep_watchdog_thread() {
  WatchdogLink& shared = link();
  for (;;) {
    int fd;
    {
      std::lock_guard lock(shared.mutex);
      fd = shared.write_end;
    }
    // Only this thread replaces the descriptor, so it stays open while we wait on it. A pipe's
    // write end reports POLLERR once the reader has gone.
    pollfd watch{fd, 0, 0};
    int ready = ::poll(&watch, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return;
    if ((watch.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) continue;
    {
      std::lock_guard lock(shared.mutex);
      ::close(std::exchange(shared.write_end, -1));
      // The one that has gone, when it was a replacement too.
      shared.restarted = ChildProcess();
    }
    // A watchdog that keeps dying is replaced at the rate the window allows, never given up on:
    // the groups started meanwhile are kept for its replacement.
    const auto restart_at = next_restart_at(shared);
    if (restart_at > std::chrono::steady_clock::now()) {
      eprint_line("[desktop] 看门狗进程已退出，稍后重新启动: 短时间内反复退出");
      std::this_thread::sleep_until(restart_at);
    }
    auto replaced = replace_watchdog(shared);
    if (!replaced) {
      eprint_line("[desktop] 看门狗进程已退出，无法重新启动: " + replaced.error());
      std::lock_guard lock(shared.mutex);
      shared.kept = false;
      shared.groups.clear();
      return;
    }
    eprint_line("[desktop] 看门狗进程已退出，已重新启动");
  }
}

}  // namespace

void start_watchdog() {
  WatchdogLink& shared = link();
  if (shared.write_end >= 0) return;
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
  std::lock_guard lock(shared.mutex);
  shared.write_end = ends[1];
  shared.kept = true;
}

void keep_watchdog() {
  {
    std::lock_guard lock(link().mutex);
    if (link().write_end < 0) return;
  }
  start_detached_thread("[desktop] 看门狗守护线程抛出异常", keep_watchdog_thread);
}

void become_watchdog_if_asked(const char* program_name) {
  if (program_name == nullptr || std::string_view(program_name) != kWatchdogName) return;
  const char* marker = std::getenv(std::string(kWatchdogMarker).c_str());
  if (marker == nullptr || std::string_view(marker) != "1") return;
  watchdog_main(STDIN_FILENO);
}

void watch_process_group(pid_t group) { send(Op::Watch, group); }

void forget_process_group(pid_t group) { send(Op::Forget, group); }

}  // namespace mirevo_web::watchdog
