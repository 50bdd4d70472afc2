// Child processes on posix_spawn. The shell ignores SIGPIPE and may block signals on its threads,
// so every child gets default SIGPIPE/SIGTERM/SIGINT and an empty signal mask back, and only the
// descriptors 0, 1 and 2.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/result.h"

namespace mirevo_web {

// How a child ended: exited with `code`, or ended by `signal` (then `code` is none).
struct ExitStatus {
  std::optional<int> code;
  int signal = 0;

  bool success() const { return code.has_value() && *code == 0; }
  static ExitStatus from_wait_status(int wait_status);
};

enum class StdioMode { Inherit, Null, Pipe };

struct SpawnOptions {
  std::filesystem::path program;  // looked up on PATH only when it holds no "/"
  std::vector<std::string> args;  // the arguments after argv[0], which is `program` itself
  std::optional<std::filesystem::path> working_dir;
  std::map<std::string, std::string> env_set;  // set over the inherited environment
  std::vector<std::string> env_remove;         // removed afterwards, whether inherited or set
  StdioMode stdout_mode = StdioMode::Inherit;
  StdioMode stderr_mode = StdioMode::Inherit;
  bool new_process_group = false;  // the child leads a new group whose id is its pid
};

// Runs once when a child has ended, before its pid is reaped and so free for reuse.
using BeforeReap = std::function<void(pid_t)>;

// Owns one child pid. A status, once seen, is kept and returned again by later polls.
// Dropping a child that has not been reaped hands it to a detached thread that reaps it, so
// an abandoned child never stays a zombie.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool valid() const { return pid_ > 0; }

  // Non-blocking: none while the child runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child has ended.
  Result<ExitStatus> wait();

  // Whoever names the pid outside this handle lets go of it here, on the thread that sees the
  // end (a poll, a wait or the background reaper), while the pid cannot yet be reused.
  void set_before_reap(BeforeReap hook) { before_reap_ = std::move(hook); }

  // A descriptor that becomes readable when the child ends (pidfd_open). Valid for this child
  // only while it is not reaped, so the caller takes it while nothing else polls the handle.
  Result<UniqueFd> open_pidfd() const;

 private:
  Result<std::optional<ExitStatus>> poll_end(bool block);
  void release_to_reaper();

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  BeforeReap before_reap_;
};

struct SpawnedProcess {
  ChildProcess child;
  UniqueFd stdout_pipe;  // read ends; valid only for StdioMode::Pipe
  UniqueFd stderr_pipe;
};

// The "NAME=value" entries a child started with `options` gets: the environment as it is now,
// with the options' variables set and removed.
std::vector<std::string> child_environment(const SpawnOptions& options);

// Standard input is always /dev/null. Errors are the OS error text.
Result<SpawnedProcess> spawn_process(const SpawnOptions& options);

struct ProcessOutput {
  ExitStatus status;
  std::string stdout_bytes;
  bool stdout_cut = false;  // more came than the limit: only the first bytes were kept
};

// Reads a child's piped standard output to its end, keeping at most `stdout_limit` bytes, then
// waits for the child. Bytes past the limit are read and dropped, so the child never blocks on
// a full pipe and its output never has to fit in memory.
Result<ProcessOutput> collect_process_output(SpawnedProcess spawned,
                                             size_t stdout_limit = SIZE_MAX);

// Starts the process and lets go of it at once; it is reaped in the background.
Status spawn_detached(const SpawnOptions& options);

// pidfd_open(2): a close-on-exec descriptor that turns readable when the process ends; -1 with
// errno set on failure. A bare system call, so also usable in a forked child.
int open_process_fd(pid_t pid);

// Whether a process of the group `group` is still there, zombies aside (they hold nothing and
// wait only for their reaper). kill(-group, 0) first, /proc only when that finds someone. Bare
// system calls, no allocation, so also usable in a forked child.
bool process_group_alive(pid_t group);

// How every road ends a process or a process group: SIGTERM, SIGKILL `kill_after_ms` later to one
// still there, and no further wait `give_up_after_kill_ms` after that.
struct EndDeadlines {
  int kill_after_ms = 3000;
  int give_up_after_kill_ms = 2000;
};
inline constexpr EndDeadlines kEndDeadlines{};

// One process, or one process group, for end_processes.
struct EndTarget {
  pid_t id = 0;        // the process, or the group (its leader's pid)
  bool group = false;  // the whole group, there while any member is left that is no zombie
  // The process's (the leader's) pidfd, not owned, or -1. Through it a process is signalled
  // without the risk of a reused pid, and its end wakes the wait. A process without one is
  // signalled by its pid, so the caller must keep the pid from being reaped meanwhile.
  int leader_fd = -1;
  bool signalled = false;  // set: it got SIGTERM (one already gone gets no signal)
  bool ended = false;      // set: it was gone by the return
};

// Ends `count` targets together: SIGTERM to each that is there, SIGKILL at the kill mark to each
// that still is, and returns once none is left or at the give-up mark; whether none is left.
// A group is signalled with killpg, and through the leader's pidfd when that reaches nobody (a
// leader that has left its group). Bare system calls, no allocation, so also usable in a forked
// child.
bool end_processes(EndTarget* targets, size_t count, const EndDeadlines& deadlines = kEndDeadlines);

// read(2) with EINTR retried: the byte count (0 at end of file) or the OS error text.
Result<size_t> read_fd(int fd, void* buffer, size_t size);

// strerror text of an errno value.
std::string os_error_text(int error_number);

}  // namespace mirevo_web
