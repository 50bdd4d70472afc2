/*
 * Starts child processes with posix_spawn and tracks each one with a ChildProcess handle that
 * reaps it exactly once. Every wait first calls waitid with WNOWAIT, so a before-reap hook runs
 * while the pid still belongs to this process. A handle dropped before its child ends hands the
 * pid to a detached reaper thread. end_processes sends SIGTERM and, after a deadline, SIGKILL to
 * pids, pidfds or process groups. It judges whether a target still runs by polling pidfds, by kill
 * with signal 0 and by /proc stat states, so zombies count as ended. Reading pipes, collecting
 * output and building a child's environment are made from the same pieces.
 */
#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

#include "base/guarded.h"
#include "base/testing.h"

extern char** environ;

namespace mirevo_web {
namespace {

// The attribute and file-action objects need destroying on every path out of a spawn.
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

// Sets up one of the child's output descriptors; `read_end` receives the parent's side of a pipe.
int prepare_output(posix_spawn_file_actions_t* actions, StdioMode mode, int target,
                   UniqueFd& read_end, UniqueFd& write_end) {
  switch (mode) {
    case StdioMode::Inherit:
      return 0;
    case StdioMode::Null:
      // Opens /dev/null write-only onto the target descriptor in the child only; the parent's
      // descriptors are untouched.
      return posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
    case StdioMode::Pipe: {
      int fds[2];
      // Close-on-exec so that children spawned concurrently by other threads never inherit them.
      if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
      // The parent keeps the read end. The write end is returned to spawn_process, where it closes
      // once the spawn is done.
      read_end.reset(fds[0]);
      write_end.reset(fds[1]);
      // dup2 clears close-on-exec on the copy, so only the target descriptor survives the exec.
      return posix_spawn_file_actions_adddup2(actions, write_end.get(), target);
    }
  }
  // Reached only for a value outside the listed modes, which is then treated as Inherit.
  return 0;
}

// Waits for the child's end without reaping it (WNOWAIT), so that `before_reap` still sees a pid
// nobody else can have; then reaps it. None while a poll finds it running.
Result<std::optional<ExitStatus>> await_end(pid_t pid, bool block, BeforeReap& before_reap) {
  siginfo_t info{};
  // WNOHANG is added when polling, so a running child returns at once instead of blocking.
  const int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, flags);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return unexpected(os_error_text(errno));
  // When a polled child still runs, waitid returns 0 and leaves si_pid at the zero it was set to,
  // which here means "not ended yet".
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  // exchange empties the hook before it runs, so it runs at most once, even if the waitpid below
  // fails and the wait is tried again.
  if (before_reap) std::exchange(before_reap, nullptr)(pid);
  int wait_status = 0;
  pid_t reaped;
  do {
    // WNOWAIT left the child waitable, so this blocking waitpid returns at once and collects the
    // status.
    reaped = ::waitpid(pid, &wait_status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped < 0) return unexpected(os_error_text(errno));
  return std::optional<ExitStatus>(ExitStatus::from_wait_status(wait_status));
}

void reap_in_background(pid_t pid, BeforeReap before_reap) {
  // The thread owns the hook and blocks until the child ends. Its result is dropped because nobody
  // waits for it.
  start_detached_thread("a child's reaper thread threw",
                        [pid, before_reap = std::move(before_reap)]() mutable {
                          (void)await_end(pid, true, before_reap);
                        });
}

}  // namespace

// A name in env_remove is left out even when env_set also has it. A name in env_set replaces the
// inherited entry instead of adding a second one. Inherited entries keep environ's order, and the
// set ones follow.
std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::set<std::string_view> removed(options.env_remove.begin(), options.env_remove.end());
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // An entry with no '=' counts wholly as its name.
    std::string_view name = text.substr(0, text.find('='));
    if (removed.count(name) != 0 || options.env_set.count(std::string(name)) != 0) continue;
    entries.emplace_back(text);
  }
  for (const auto& [name, value] : options.env_set) {
    if (removed.count(name) != 0) continue;
    entries.push_back(name + "=" + value);
  }
  return entries;
}

// A status that is neither an exit nor a signal death leaves both fields at their defaults.
ExitStatus ExitStatus::from_wait_status(int wait_status) {
  ExitStatus status;
  if (WIFEXITED(wait_status)) {
    status.code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    status.signal = WTERMSIG(wait_status);
  }
  return status;
}

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns a pointer to the text, which may or may not point into `buffer`; the
  // string copies it either way.
  return std::string(strerror_r(error_number, buffer, sizeof buffer));
}

// The moved-from handle keeps pid -1, so its destructor does nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      before_reap_(std::exchange(other.before_reap_, nullptr)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child this handle already held is released first, and handed to the reaper if it still
    // runs.
    release_to_reaper();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    before_reap_ = std::exchange(other.before_reap_, nullptr);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release_to_reaper(); }

// A non-blocking poll decides what happens. A child that already ended is reaped there, with its
// hook run. A child still running goes to a reaper thread along with its hook. If the poll fails,
// nothing more is done. In every case the handle is left empty.
void ChildProcess::release_to_reaper() {
  if (pid_ > 0 && !status_) {
    auto polled = try_wait();
    if (polled && !*polled) reap_in_background(pid_, std::move(before_reap_));
  }
  pid_ = -1;
  status_.reset();
  before_reap_ = nullptr;
}

Result<std::optional<ExitStatus>> ChildProcess::poll_end(bool block) {
  // A cached status is returned again: that pid has been reaped and must not be waited on a second
  // time.
  if (status_) return std::optional<ExitStatus>(status_);
  if (pid_ <= 0) return unexpected(os_error_text(ECHILD));
  auto ended = await_end(pid_, block, before_reap_);
  // Only an end that was found is cached; a running child leaves status_ empty.
  if (ended && *ended) status_ = **ended;
  return ended;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() { return poll_end(false); }

Result<ExitStatus> ChildProcess::wait() {
  auto ended = poll_end(true);
  if (!ended) return unexpected(std::move(ended).error());
  // Reported as ECHILD if the blocking wait still gives no status.
  if (!*ended) return unexpected(os_error_text(ECHILD));
  return **ended;
}

Result<UniqueFd> ChildProcess::open_pidfd() const {
  // Refused once the child has been reaped, because its pid may then belong to another process.
  if (pid_ <= 0 || status_) return unexpected(os_error_text(ECHILD));
  int fd = open_process_fd(pid_);
  if (fd < 0) return unexpected(os_error_text(errno));
  return UniqueFd(fd);
}

Result<SpawnedProcess> spawn_process(const SpawnOptions& options) {
  SpawnAttr attr;
  FileActions files;

  // SETSIGDEF resets the listed signals to their default action in the child, and SETSIGMASK gives
  // it an empty mask. So an ignored SIGPIPE, or signals blocked in this process, do not carry
  // over.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  int rc = posix_spawnattr_setflags(&attr.attr, flags);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr.attr, &empty_mask);
  // pgroup 0 makes the child the leader of a new group whose id is its own pid. That group id is
  // what a group target of end_processes signals.
  if (rc == 0 && options.new_process_group) rc = posix_spawnattr_setpgroup(&attr.attr, 0);
  // Each step runs only while rc is 0, so the code reported is the first failure's.
  if (rc != 0) return unexpected(os_error_text(rc));

  // Every child gets /dev/null as standard input.
  rc = posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  SpawnedProcess spawned;
  // These write ends are locals and close in the parent when this function returns. The parent's
  // read end then sees end of file once the child, and anything it passed the pipe to, closes its
  // copy.
  UniqueFd stdout_write;
  UniqueFd stderr_write;
  if (rc == 0) {
    rc = prepare_output(&files.actions, options.stdout_mode, STDOUT_FILENO, spawned.stdout_pipe,
                        stdout_write);
  }
  if (rc == 0) {
    rc = prepare_output(&files.actions, options.stderr_mode, STDERR_FILENO, spawned.stderr_pipe,
                        stderr_write);
  }
  if (rc == 0 && options.working_dir) {
    // The chdir happens in the child before the exec. A bad directory shows up as the spawn's
    // return value.
    rc = posix_spawn_file_actions_addchdir_np(&files.actions, options.working_dir->c_str());
  }
  // Libraries open descriptors without close-on-exec (/dev/urandom, for one); after the dup2s a
  // child keeps only its standard streams.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&files.actions, STDERR_FILENO + 1);
  if (rc != 0) return unexpected(os_error_text(rc));

  const std::string program = options.program.string();
  std::vector<char*> argv;
  // argv[0] is the program text exactly as given.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_entries = child_environment(options);
  std::vector<char*> envp;
  // envp points into env_entries, which outlives the spawn call below.
  for (auto& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // glibc reports exec failures (ENOENT, EACCES, a bad chdir) as the return value.
  if (program.find('/') == std::string::npos) {
    rc = posix_spawnp(&pid, program.c_str(), &files.actions, &attr.attr, argv.data(), envp.data());
  } else {
    rc = posix_spawn(&pid, program.c_str(), &files.actions, &attr.attr, argv.data(), envp.data());
  }
  if (rc != 0) return unexpected(os_error_text(rc));
  spawned.child = ChildProcess(pid);
  return spawned;
}

// Reads stdout to end of file before waiting, so a child blocked on a full pipe can still finish.
// Bytes beyond the limit are read and thrown away, and stdout_cut is set. Example: with a limit of
// 100, reads of 80 and then 50 bytes keep 80 + 20 and mark the output cut.
Result<ProcessOutput> collect_process_output(SpawnedProcess spawned, size_t stdout_limit) {
  ProcessOutput output;
  char buffer[65536];
  for (;;) {
    auto count = read_fd(spawned.stdout_pipe.get(), buffer, sizeof buffer);
    if (!count) return unexpected(std::move(count).error());
    if (*count == 0) break;
    // No more than `room` bytes are ever appended, so this subtraction never wraps below zero.
    const size_t room = stdout_limit - output.stdout_bytes.size();
    if (*count > room) output.stdout_cut = true;
    output.stdout_bytes.append(buffer, std::min(*count, room));
  }
  // Closes the read end before the blocking wait.
  spawned.stdout_pipe.reset();
  auto status = spawned.child.wait();
  if (!status) return unexpected(std::move(status).error());
  output.status = *status;
  return output;
}

Result<ProcessOutput> run_process_output(SpawnOptions options) {
  // stdout is always piped here, whatever mode the caller set.
  options.stdout_mode = StdioMode::Pipe;
  auto spawned = spawn_process(options);
  if (!spawned) return unexpected(std::move(spawned).error());
  return collect_process_output(std::move(*spawned));
}

// The SpawnedProcess is destroyed on return. Its ChildProcess destructor hands the child to a
// reaper thread, and any pipe read ends are closed.
Status spawn_detached(const SpawnOptions& options) {
  auto spawned = spawn_process(options);
  if (!spawned) return unexpected(std::move(spawned).error());
  // Dropping the handle hands the child to the background reaper.
  return {};
}

// Like other raw system calls, this returns -1 and sets errno on failure.
int open_process_fd(pid_t pid) {
  // glibc 2.36 declares pidfd_open without C linkage for C++; the system call is the same.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

namespace {

// The state letter and process group of /proc/<name>/stat, read relative to /proc.
bool stat_state_and_group(int proc_dir, const char* name, char& state, long& group) {
  // The copy stops when length + 6 reaches 64, which leaves room for "/stat" and the terminating
  // NUL: at most 58 bytes of name, then 5 bytes, then NUL.
  char path[64];
  size_t length = 0;
  for (; name[length] != '\0' && length + 6 < sizeof path; ++length) path[length] = name[length];
  for (const char* rest = "/stat"; *rest != '\0'; ++rest) path[length++] = *rest;
  path[length] = '\0';
  const int fd = ::openat(proc_dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // "pid (comm) S ppid pgrp ...": comm is at most 16 bytes, so the fields we need come early.
  char text[512];
  ssize_t got;
  do {
    // A single read of at most 511 bytes, leaving room for the NUL added below.
    got = ::read(fd, text, sizeof text - 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  const char* close_paren = nullptr;
  // The last ')' is kept because comm can itself hold ')' or spaces. Example: for "42 (a) b) S 1
  // 42", this finds the ')' just before " S".
  for (const char* at = text; *at != '\0'; ++at) {
    if (*at == ')') close_paren = at;
  }
  // Needs ") " followed by a state letter; anything else is treated as unreadable.
  if (close_paren == nullptr || close_paren[1] != ' ' || close_paren[2] == '\0') return false;
  state = close_paren[2];
  const char* field = close_paren + 3;
  // Past ppid to pgrp.
  while (*field == ' ') ++field;
  while (*field != ' ' && *field != '\0') ++field;
  while (*field == ' ') ++field;
  // pgrp is printed as a signed number, so a leading '-' is accepted.
  bool negative = *field == '-';
  if (negative) ++field;
  if (*field < '0' || *field > '9') return false;
  long value = 0;
  for (; *field >= '0' && *field <= '9'; ++field) value = value * 10 + (*field - '0');
  group = negative ? -value : value;
  return true;
}

}  // namespace

// Answers whether any process in the group is alive and not a zombie.
bool process_group_alive(pid_t group) {
  if (group <= 0) return false;
  // kill fails with ESRCH when the group has no member, and with EPERM when members exist that
  // this process may not signal, which counts as alive. Success still leaves open that every
  // member is a zombie, so /proc is scanned.
  if (::kill(-group, 0) != 0) return errno == EPERM;
  const int proc_dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_dir < 0) return true;  // no way to tell a zombie apart: kill's word stands
  // Buffer aligned for the dirent64 records that getdents64 packs into it.
  alignas(struct dirent64) char entries[8192];
  bool found = false;
  while (!found) {
    // Each call returns a batch of records; zero (the end) or an error both stop the scan.
    const ssize_t got = ::getdents64(proc_dir, entries, sizeof entries);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got && !found;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
      // d_reclen is the size of the whole record, so adding it reaches the next one.
      at += entry->d_reclen;
      // Only names starting with 1 to 9 are pids; "self", "sys" and the like are skipped.
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      char state = 0;
      long member_group = 0;
      if (!stat_state_and_group(proc_dir, entry->d_name, state, member_group)) continue;
      // A member in state Z (zombie) or X (dead) does not count, so a group whose only members are
      // zombies reads as not alive.
      found = member_group == group && state != 'Z' && state != 'X';
    }
  }
  ::close(proc_dir);
  return found;
}

namespace {

int64_t monotonic_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // Milliseconds from the monotonic clock, so the deadlines are not affected by changes to the
  // wall clock.
  return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

// The null info and zero flags send a plain signal, like kill, to the exact process the pidfd
// refers to.
int send_through_pidfd(int pidfd, int signal_number) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0));
}

// Whether the process runs: its pidfd not readable yet, or, without one, a process of that pid
// that is no zombie.
bool leader_running(const EndTarget& target) {
  // A pidfd becomes readable when its process ends, so a zero-timeout poll that finds nothing
  // ready means it still runs.
  if (target.leader_fd >= 0) {
    pollfd ended{target.leader_fd, POLLIN, 0};
    return ::poll(&ended, 1, 0) == 0;
  }
  // Without a pidfd, a group target never counts as a running leader here; target_there checks the
  // group instead.
  if (target.group || target.id <= 0 || ::kill(target.id, 0) != 0) return false;
  char name[24];
  size_t length = 0;
  // Writes the pid's digits backwards and then reverses them: 1234 is written as "4321" and
  // becomes "1234".
  for (pid_t rest = target.id; rest > 0; rest /= 10)
    name[length++] = static_cast<char>('0' + rest % 10);
  std::reverse(name, name + length);
  name[length] = '\0';
  const int proc_dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // If /proc cannot be opened, kill's answer stands.
  if (proc_dir < 0) return true;
  char state = 0;
  long group = 0;
  const bool read = stat_state_and_group(proc_dir, name, state, group);
  ::close(proc_dir);
  return read && state != 'Z' && state != 'X';
}

// A group target stays present while any non-zombie member remains, even after its leader has
// ended.
bool target_there(const EndTarget& target) {
  if (leader_running(target)) return true;
  return target.group && process_group_alive(target.id);
}

void signal_target(const EndTarget& target, int signal_number) {
  if (target.group) {
    // killpg(0) would reach our own group and kill(-1) every process we may signal.
    if (target.id > 0 && ::killpg(target.id, signal_number) == 0) return;
    if (target.leader_fd >= 0) (void)send_through_pidfd(target.leader_fd, signal_number);
    return;
  }
  if (target.leader_fd >= 0) {
    (void)send_through_pidfd(target.leader_fd, signal_number);
  } else if (target.id > 0) {
    (void)::kill(target.id, signal_number);
  }
}

}  // namespace

// Targets already gone at the start are marked ended and never signalled. Returns true once every
// target has ended, and false if the give-up deadline passes first.
bool end_processes(EndTarget* targets, size_t count, const EndDeadlines& deadlines) {
  // Woken early by the end of a leader that runs; a group that outlives its leader is looked at
  // in steps.
  constexpr int kStepMs = 50;
  constexpr size_t kMaxWoken = 64;
  for (size_t i = 0; i < count; ++i) {
    EndTarget& target = targets[i];
    target.signalled = target_there(target);
    target.ended = !target.signalled;
    if (target.signalled) signal_target(target, SIGTERM);
  }
  // Both deadlines count from after the SIGTERMs. Example: kill_after 2000 and give_up_after_kill
  // 1000 send SIGKILL at 2 s and give up at 3 s.
  const int64_t kill_at = monotonic_ms() + deadlines.kill_after_ms;
  const int64_t give_up_at = kill_at + deadlines.give_up_after_kill_ms;
  bool killed = false;
  for (;;) {
    bool left = false;
    for (size_t i = 0; i < count; ++i) {
      EndTarget& target = targets[i];
      // Only targets not yet ended are checked again; once ended, a target stays ended.
      if (!target.ended) target.ended = !target_there(target);
      left = left || !target.ended;
    }
    if (!left) return true;
    const int64_t now = monotonic_ms();
    // SIGKILL is sent once, and only to targets still present.
    if (!killed && now >= kill_at) {
      for (size_t i = 0; i < count; ++i) {
        if (!targets[i].ended) signal_target(targets[i], SIGKILL);
      }
      killed = true;
    }
    // This comes after the kill step, so SIGKILL is always sent before giving up, even when
    // give_up_after_kill_ms is 0.
    if (now >= give_up_at) return false;

    pollfd woken[kMaxWoken];
    nfds_t watched = 0;
    bool stepped = false;
    for (size_t i = 0; i < count; ++i) {
      const EndTarget& target = targets[i];
      if (target.ended) continue;
      // Only pidfds whose leader still runs are polled, since a readable one would wake poll at
      // once every time. Other targets, and any beyond 64, are checked in 50 ms steps.
      if (target.leader_fd >= 0 && watched < kMaxWoken && leader_running(target)) {
        woken[watched++] = pollfd{target.leader_fd, POLLIN, 0};
      } else {
        stepped = true;
      }
    }
    // Sleeps until the next deadline, but no more than 50 ms when some target cannot be watched.
    // Example: with 1200 ms left before the kill and one group being stepped, poll waits 50 ms;
    // with no descriptors watched, it just sleeps.
    int64_t wait = (killed ? give_up_at : kill_at) - now;
    if (stepped) wait = std::min<int64_t>(wait, kStepMs);
    (void)::poll(woken, watched, static_cast<int>(std::max<int64_t>(wait, 0)));
  }
}

// An interrupted read is retried; 0 means end of file.
Result<size_t> read_fd(int fd, void* buffer, size_t size) {
  for (;;) {
    ssize_t count = ::read(fd, buffer, size);
    if (count >= 0) return static_cast<size_t>(count);
    if (errno != EINTR) return unexpected(os_error_text(errno));
  }
}

}  // namespace mirevo_web
