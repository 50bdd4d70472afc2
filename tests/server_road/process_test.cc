/*
 * Exercises the process layer end to end: spawning with chosen arguments, environment, working
 * directory and stdio; waiting, polling and dropping a ChildProcess; the before-reap hook;
 * detached children; bounded output capture; ending a process or group with SIGTERM and then
 * SIGKILL; and carrying a pipe's lines onto standard error. Most tests build SpawnOptions, often
 * through `shell`, spawn, and then check what the child saw by reading its output or its /proc
 * entries. Some tests change process-wide state (the SIGPIPE disposition, the signal mask,
 * descriptor 2, a stray descriptor 97) and put it back before asserting.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/carry_lines.h"
#include "base/testing.h"
#include "test_support.h"

namespace mirevo_web {
namespace {

using namespace std::chrono_literals;
using server_road_test::process_gone;
using server_road_test::read_file;
using server_road_test::read_to_end;
using server_road_test::ScopedEnv;
using server_road_test::TempDir;
using server_road_test::wait_for;

// Runs `script` through /bin/sh -c; the program is given as a full path, so no PATH lookup is
// involved.
SpawnOptions shell(const std::string& script) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  return options;
}

TEST(ProcessTest, RunProcessOutputCapturesStdoutAndExitCode) {
  // printf writes no trailing newline, so the capture must keep the bytes exactly; exit 7 gives a
  // nonzero code, so success() is false.
  auto output = run_process_output(shell("printf 'hello\\nworld'; exit 7"));
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->stdout_bytes, "hello\nworld");
  ASSERT_TRUE(output->status.code.has_value());
  EXPECT_EQ(*output->status.code, 7);
  EXPECT_FALSE(output->status.success());
}

TEST(ProcessTest, SignalEndIsNotAnExitCode) {
  // $$ is the shell's own pid, so the shell ends by SIGKILL: the status carries the signal and no
  // exit code.
  auto output = run_process_output(shell("kill -KILL $$"));
  ASSERT_TRUE(output) << output.error();
  EXPECT_FALSE(output->status.code.has_value());
  EXPECT_EQ(output->status.signal, SIGKILL);
  EXPECT_FALSE(output->status.success());
}

TEST(ProcessTest, TryWaitRemembersTheStatus) {
  auto spawned = spawn_process(shell("exit 4"));
  ASSERT_TRUE(spawned) << spawned.error();
  ChildProcess& child = spawned->child;
  std::optional<ExitStatus> seen;
  // try_wait answers in two layers: the outer one fails on error, and the inner one is empty while
  // the child still runs.
  ASSERT_TRUE(wait_for(
      [&] {
        auto polled = child.try_wait();
        // Only a successful poll that carries a status sets `seen`.
        if (polled && *polled) seen = **polled;
        return seen.has_value();
      },
      5s));
  EXPECT_EQ(seen->code, 4);
  // The pid has been reaped: only the remembered status can answer now.
  for (int i = 0; i < 3; ++i) {
    auto again = child.try_wait();
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->has_value());
    EXPECT_EQ((*again)->code, 4);
  }
  auto waited = child.wait();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->code, 4);
}

TEST(ProcessTest, TryWaitIsNoneWhileRunning) {
  SpawnOptions sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"5"};
  auto spawned = spawn_process(sleeper);
  ASSERT_TRUE(spawned);
  // Straight after the spawn `sleep 5` is still running, so the inner optional is empty.
  auto polled = spawned->child.try_wait();
  ASSERT_TRUE(polled);
  EXPECT_FALSE(polled->has_value());
  ::kill(spawned->child.pid(), SIGKILL);
  auto waited = spawned->child.wait();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->signal, SIGKILL);
}

// The same strerror(ENOENT) text is expected for a missing program path, for a missing working
// directory and through run_process_output.
TEST(ProcessTest, SpawnFailureGivesTheOsErrorText) {
  SpawnOptions missing;
  missing.program = "/nonexistent/program";
  auto spawned = spawn_process(missing);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), std::strerror(ENOENT));

  SpawnOptions not_on_path;
  // A slash-free name that exists nowhere must fail to spawn as well.
  not_on_path.program = "no-such-program-on-path-xyz";
  EXPECT_FALSE(spawn_process(not_on_path));

  auto bad_dir = shell("true");
  bad_dir.working_dir = "/nonexistent/dir";
  auto in_bad_dir = spawn_process(bad_dir);
  ASSERT_FALSE(in_bad_dir);
  EXPECT_EQ(in_bad_dir.error(), std::strerror(ENOENT));

  auto output = run_process_output(missing);
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error(), std::strerror(ENOENT));
}

TEST(ProcessTest, EnvironmentIsInheritedSetAndRemoved) {
  // Set in this process so the child can inherit them; SR_REMOVED is inherited too unless
  // env_remove drops it.
  ScopedEnv inherited("SR_INHERITED", "from-parent");
  ScopedEnv overridden("SR_OVERRIDDEN", "old");
  ScopedEnv removed("SR_REMOVED", "gone");
  auto options = shell("env");
  // SR_SET_REMOVED is both set and removed; the expectations below require removal to win.
  options.env_set = {{"SR_OVERRIDDEN", "new"}, {"SR_SET", "set value"}, {"SR_SET_REMOVED", "x"}};
  options.env_remove = {"SR_REMOVED", "SR_SET_REMOVED"};
  auto output = run_process_output(options);
  ASSERT_TRUE(output) << output.error();
  std::istringstream lines(output->stdout_bytes);
  // Each name maps to all its values, so a duplicate entry in the child's environment would show
  // up as two values.
  std::map<std::string, std::vector<std::string>> seen;
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) seen[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  EXPECT_EQ(seen["SR_INHERITED"], std::vector<std::string>{"from-parent"});
  EXPECT_EQ(seen["SR_OVERRIDDEN"], std::vector<std::string>{"new"});
  EXPECT_EQ(seen["SR_SET"], std::vector<std::string>{"set value"});
  EXPECT_EQ(seen.count("SR_REMOVED"), 0u);
  EXPECT_EQ(seen.count("SR_SET_REMOVED"), 0u);
}

TEST(ProcessTest, WorkingDirectoryAndNullStdin) {
  TempDir dir;
  // pwd -P prints the physical path, hence canonical() on the expected side; fd 0 resolving to
  // /dev/null shows stdin was never left inherited.
  auto options = shell("pwd -P; readlink /proc/self/fd/0");
  options.working_dir = dir.path();
  auto output = run_process_output(options);
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->stdout_bytes,
            std::filesystem::canonical(dir.path()).string() + "\n/dev/null\n");
}

TEST(ProcessTest, PipesAndNullOutputs) {
  auto options = shell("echo out; echo err >&2");
  options.stdout_mode = StdioMode::Pipe;
  options.stderr_mode = StdioMode::Pipe;
  auto spawned = spawn_process(options);
  ASSERT_TRUE(spawned) << spawned.error();
  // Each piped stream is read to its end on its own; both pipes must carry only their own line.
  EXPECT_EQ(read_to_end(spawned->stdout_pipe), "out\n");
  EXPECT_EQ(read_to_end(spawned->stderr_pipe), "err\n");
  EXPECT_TRUE(spawned->child.wait());

  // With stderr Null, descriptor 2 resolves to /dev/null while stdout is still captured.
  auto quiet = shell("readlink /proc/self/fd/2; echo ok");
  quiet.stderr_mode = StdioMode::Null;
  auto output = run_process_output(quiet);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->stdout_bytes, "/dev/null\nok\n");
}

// The shell ignores SIGPIPE and its threads may block signals; children must not inherit that.
TEST(ProcessTest, ChildGetsDefaultSignalsAndEmptyMask) {
  // The ignored SIGPIPE and the blocked SIGTERM and SIGINT are both kept across exec, so the
  // child's /proc status would show them unless the spawn resets them.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  SpawnOptions options;
  options.program = "/bin/cat";
  options.args = {"/proc/self/status"};
  auto output = run_process_output(options);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);

  ASSERT_TRUE(output) << output.error();
  // Reads the 16 hex digits after "SigIgn:\t" or "SigBlk:\t"; a missing key answers all ones, so
  // the checks below fail.
  auto mask_of = [&](const std::string& key) -> unsigned long long {
    auto at = output->stdout_bytes.find(key + ":\t");
    EXPECT_NE(at, std::string::npos) << key;
    if (at == std::string::npos) return ~0ull;
    return std::stoull(output->stdout_bytes.substr(at + key.size() + 2, 16), nullptr, 16);
  };
  // Signal n is bit n-1 of the mask: SIGINT (2) gives 0x2, SIGPIPE (13) gives 0x1000.
  auto bit = [](int sig) { return 1ull << (sig - 1); };
  const auto ignored = mask_of("SigIgn");
  const auto blocked = mask_of("SigBlk");
  EXPECT_EQ(ignored & (bit(SIGPIPE) | bit(SIGTERM) | bit(SIGINT)), 0u);
  EXPECT_EQ(blocked, 0u);
}

// The command name in /proc/<pid>/stat may itself hold spaces or parentheses, so parsing starts
// after the last ')' plus its following space; the next fields are state, parent pid and process
// group.
pid_t process_group_of(const std::string& stat) {
  auto close = stat.rfind(')');
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  pid_t ppid = 0, pgrp = 0;
  rest >> state >> ppid >> pgrp;
  return pgrp;
}

// With new_process_group the child's group id equals its own pid; without it the child stays in
// this test process's group.
TEST(ProcessTest, NewProcessGroupIsLedByTheChild) {
  SpawnOptions options;
  options.program = "/bin/cat";
  options.args = {"/proc/self/stat"};
  options.new_process_group = true;
  options.stdout_mode = StdioMode::Pipe;
  auto spawned = spawn_process(options);
  ASSERT_TRUE(spawned);
  const std::string stat = read_to_end(spawned->stdout_pipe);
  EXPECT_EQ(process_group_of(stat), spawned->child.pid());
  EXPECT_TRUE(spawned->child.wait());

  options.new_process_group = false;
  auto same_group = run_process_output(options);
  ASSERT_TRUE(same_group);
  EXPECT_EQ(process_group_of(same_group->stdout_bytes), ::getpgrp());
}

TEST(ProcessTest, DetachedSpawnLeavesNoZombie) {
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  // The pid goes to a .tmp file that is then renamed, so the pid file only ever appears with its
  // whole contents.
  auto options = shell("echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() +
                       ".tmp' '" + pid_file.string() + "'");
  ASSERT_TRUE(spawn_detached(options));
  ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(pid_file); }, 5s));
  // The test never waits on this pid; its /proc entry disappears only once someone has reaped it,
  // because a zombie keeps one.
  const pid_t pid = std::stoi(read_file(pid_file));
  // Reaped: not even a zombie entry remains.
  EXPECT_TRUE(
      wait_for([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }, 5s));
}

TEST(ProcessTest, DroppedRunningChildIsReapedLater) {
  pid_t pid = -1;
  {
    // The ChildProcess is destroyed while `sleep 0.2` still runs; the pid must still be reaped
    // later without any wait from the test.
    auto spawned = spawn_process(shell("sleep 0.2"));
    ASSERT_TRUE(spawned);
    pid = spawned->child.pid();
  }
  EXPECT_TRUE(
      wait_for([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }, 5s));
}

TEST(ProcessTest, MovedFromChildIsInert) {
  auto spawned = spawn_process(shell("exit 0"));
  ASSERT_TRUE(spawned);
  // After the move the source is invalid and try_wait on it fails outright, while the new owner
  // can still wait and reap.
  ChildProcess moved = std::move(spawned->child);
  EXPECT_FALSE(spawned->child.valid());
  EXPECT_FALSE(spawned->child.try_wait());
  EXPECT_TRUE(moved.wait());
  EXPECT_TRUE(process_gone(moved.pid()));
}

// A descriptor without close-on-exec, as libraries open them behind our back.
class StrayDescriptor {
 public:
  // dup2 onto 97 gives a descriptor without FD_CLOEXEC, since dup2 never copies that flag;
  // `opened` goes out of scope at the end of the constructor.
  StrayDescriptor() {
    UniqueFd opened(::open("/dev/null", O_RDONLY));
    fd_.reset(::dup2(opened.get(), 97));
  }
  // Holds only when descriptor 97 is open and would survive exec, so the tests below really have a
  // leaking descriptor to guard against.
  bool valid() const { return fd_.valid() && (::fcntl(fd_.get(), F_GETFD) & FD_CLOEXEC) == 0; }

 private:
  UniqueFd fd_;
};

// The descriptors of a live process, in increasing order.
std::string descriptors_of(pid_t pid) {
  // Lists the numeric names under /proc/<pid>/fd, sorted and space-terminated, e.g. "0 1 2 ".
  std::vector<int> fds;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.push_back(std::stoi(entry.path().filename().string()));
  }
  std::sort(fds.begin(), fds.end());
  std::string text;
  for (int fd : fds) text += std::to_string(fd) + " ";
  return text;
}

// Across inherited, null and piped stdio, with and without a new group, the child must hold
// descriptors 0, 1 and 2 and nothing else, even though 97 is open here.
TEST(ProcessTest, ChildrenGetOnlyTheStandardDescriptors) {
  StrayDescriptor stray;
  ASSERT_TRUE(stray.valid());
  struct Case {
    const char* name;
    StdioMode stdout_mode;
    StdioMode stderr_mode;
    bool new_process_group;
  };
  const Case cases[] = {
      {"inherited", StdioMode::Inherit, StdioMode::Inherit, false},
      {"null streams", StdioMode::Null, StdioMode::Null, false},
      {"piped streams in a group", StdioMode::Pipe, StdioMode::Pipe, true},
  };
  for (const Case& c : cases) {
    SpawnOptions options;
    options.program = "/bin/sleep";
    options.args = {"30"};
    options.stdout_mode = c.stdout_mode;
    options.stderr_mode = c.stderr_mode;
    options.new_process_group = c.new_process_group;
    auto spawned = spawn_process(options);
    ASSERT_TRUE(spawned) << c.name << ": " << spawned.error();
    // The program's loader briefly opens its libraries; what it keeps after that counts.
    std::string descriptors;
    // The result of wait_for is ignored; the expectation that follows reports the last listing
    // seen after up to 2 s.
    wait_for([&] { return (descriptors = descriptors_of(spawned->child.pid())) == "0 1 2 "; }, 2s);
    EXPECT_EQ(descriptors, "0 1 2 ") << c.name;
    ::kill(spawned->child.pid(), SIGKILL);
    (void)spawned->child.wait();
  }
}

TEST(ProcessTest, CapturedChildGetsOnlyTheStandardDescriptors) {
  StrayDescriptor stray;
  ASSERT_TRUE(stray.valid());
  // The shell lists its own descriptors through a child of its own.
  auto output = run_process_output(shell("ls /proc/$$/fd"));
  ASSERT_TRUE(output && output->status.success());
  EXPECT_EQ(output->stdout_bytes, "0\n1\n2\n");
}

// The state letter of a process in /proc ('Z' for a zombie), or 0 when there is none.
char process_state(pid_t pid) {
  // The state letter follows the last ')' after one space: "123 (sh) Z 1 ..." gives 'Z'; with no
  // ')' or nothing after it, the answer is 0.
  std::string line = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < line.size() ? line[close_paren + 2]
                                                                           : 0;
}

// The hook sees the ended child still unreaped, so its pid cannot name anybody else yet.
TEST(ProcessTest, BeforeReapRunsOnceWhileThePidIsStillTheChilds) {
  // The end of a child can be seen three ways: by polling, by waiting, or by the background reaper
  // once the handle is dropped.
  enum class Road { Poll, Wait, Drop };
  for (Road road : {Road::Poll, Road::Wait, Road::Drop}) {
    auto spawned = spawn_process(shell("sleep 0.1"));
    ASSERT_TRUE(spawned);
    const pid_t pid = spawned->child.pid();
    std::atomic<int> calls{0};
    std::atomic<char> state_seen{0};
    // Records the /proc state only when the hook gets the child's own pid; any other pid records
    // '?'.
    spawned->child.set_before_reap([&](pid_t ended) {
      state_seen = ended == pid ? process_state(ended) : '?';
      ++calls;
    });
    switch (road) {
      case Road::Poll:
        ASSERT_TRUE(wait_for(
            [&] {
              auto polled = spawned->child.try_wait();
              // Stops on a failed poll as well as on a status, so an error cannot spin until the 5
              // s run out.
              return !polled || *polled;
            },
            5s));
        // A further poll after the end must answer from memory and not call the hook again.
        EXPECT_TRUE(*spawned->child.try_wait());
        break;
      case Road::Wait:
        EXPECT_TRUE(spawned->child.wait());
        // A second wait must not run the hook again either: calls stays 1.
        EXPECT_TRUE(spawned->child.wait());
        break;
      case Road::Drop:
        // Dropped while it runs: the background reaper sees the end.
        spawned->child = ChildProcess();
        wait_for([&] { return process_gone(pid) && calls > 0; }, 5s);
        break;
    }
    EXPECT_EQ(calls.load(), 1) << static_cast<int>(road);
    // 'Z' shows the hook ran while the child was a zombie, before the reap released its pid.
    EXPECT_EQ(state_seen.load(), 'Z') << static_cast<int>(road);
  }
}

struct BoundedOutputCase {
  const char* name;
  size_t written;
  size_t limit;
};

// Lets gtest name a failing row by its case name.
void PrintTo(const BoundedOutputCase& c, std::ostream* out) { *out << c.name; }

class BoundedOutput : public ::testing::TestWithParam<BoundedOutputCase> {};

// Only the first bytes are kept; the rest is read and dropped, so a child that writes far more
// than the limit still runs to its end.
TEST_P(BoundedOutput, KeepsTheFirstBytesAndLetsTheChildFinish) {
  const BoundedOutputCase& c = GetParam();
  auto spawned = spawn_process([&] {
    // head and tr produce exactly `written` 'x' bytes on stdout.
    auto options = shell("head -c " + std::to_string(c.written) + " /dev/zero | tr '\\0' x");
    options.stdout_mode = StdioMode::Pipe;
    return options;
  }());
  ASSERT_TRUE(spawned) << spawned.error();
  // The spawned child and its pipe are moved in; `limit` bounds the bytes kept.
  auto output = collect_process_output(std::move(*spawned), c.limit);
  ASSERT_TRUE(output) << output.error();
  EXPECT_TRUE(output->status.success());
  // The first min(written, limit) bytes are kept: one_over writes 4097 and keeps 4096 with
  // stdout_cut true, while exactly keeps all 4096 with stdout_cut false.
  EXPECT_EQ(output->stdout_bytes, std::string(std::min(c.written, c.limit), 'x'));
  EXPECT_EQ(output->stdout_cut, c.written > c.limit);
}

// far_over writes 8 << 20, that is 8 MiB, far more than a pipe buffers, so the child only ends if
// the rest is read and dropped.
INSTANTIATE_TEST_SUITE_P(Table, BoundedOutput,
                         ::testing::Values(BoundedOutputCase{"under", 1000, 4096},
                                           BoundedOutputCase{"exactly", 4096, 4096},
                                           BoundedOutputCase{"one_over", 4097, 4096},
                                           // Far beyond a pipe's buffer: it must be drained.
                                           BoundedOutputCase{"far_over", 8 << 20, 4096}),
                         [](const auto& info) { return std::string(info.param.name); });

// A group counts while a process of it is there that is not a zombie: a zombie waits only for
// its reaper, and kill(-group, 0) alone would count it.
TEST(ProcessTest, AGroupIsAliveWhileAMemberThatIsNoZombieIsLeft) {
  // Non-positive group ids are expected to answer false.
  EXPECT_FALSE(process_group_alive(0));
  EXPECT_FALSE(process_group_alive(-1));

  // A leader that exits at once, leaving a member behind.
  SpawnOptions options = shell("sleep 30 >/dev/null 2>&1 & echo $!");
  options.new_process_group = true;
  options.stdout_mode = StdioMode::Pipe;
  auto spawned = spawn_process(options);
  ASSERT_TRUE(spawned);
  const pid_t group = spawned->child.pid();
  // Read to its end: every process of the script lets go of it at once.
  const std::string printed = read_to_end(spawned->stdout_pipe);
  const pid_t member = std::stoi(printed);
  // The leader is a zombie now: only the member keeps the group alive.
  ASSERT_TRUE(wait_for([&] { return process_state(group) == 'Z'; }, 5s));
  EXPECT_TRUE(process_group_alive(group));

  ::kill(member, SIGKILL);
  ASSERT_TRUE(wait_for([&] { return process_gone(member); }, 5s));
  // kill(-group, 0) still succeeds because of the zombie leader, while process_group_alive must
  // already answer false.
  EXPECT_EQ(::kill(-group, 0), 0) << "the zombie leader is still in its group";
  EXPECT_FALSE(process_group_alive(group));

  ASSERT_TRUE(spawned->child.wait());
  EXPECT_FALSE(process_group_alive(group));
}

struct EndCase {
  const char* name;
  const char* script;  // prints the pid of a member of its group, if it starts one
  bool group;
  bool leader_reaped;  // the target is the group alone: its leader exited and was reaped first
  int leader_signal;   // what ended the leader; 0: it had exited before
  bool killed;         // only SIGKILL at the kill mark ends it
};

void PrintTo(const EndCase& c, std::ostream* out) { *out << c.name; }

class EndProcesses : public ::testing::TestWithParam<EndCase> {};

// SIGTERM to what is there, SIGKILL at the mark to what still is, whether a process or a whole
// group, and a return only once nothing of it is left.
TEST_P(EndProcesses, EndsWhatIsThereWithSigtermThenSigkill) {
  const EndCase& c = GetParam();
  // kill_after_ms is the mark before which no SIGKILL may be sent.
  constexpr EndDeadlines kDeadlines{1000, 2000};
  SpawnOptions options = shell(c.script);
  options.new_process_group = c.group;
  options.stdout_mode = StdioMode::Pipe;
  auto spawned = spawn_process(options);
  ASSERT_TRUE(spawned) << spawned.error();
  const pid_t leader = spawned->child.pid();
  // Read to its end: every process of the script lets go of it at once.
  const std::string printed = read_to_end(spawned->stdout_pipe);
  // An empty output means the script started no member.
  const pid_t member = printed.empty() ? 0 : std::stoi(printed);
  if (member != 0) {
    ASSERT_EQ(::getpgid(member), leader);
  }
  // A leader expected to have exited must be an unreaped zombie before end_processes runs.
  if (c.leader_signal == 0) {
    ASSERT_TRUE(wait_for([&] { return process_state(leader) == 'Z'; }, 5s));
  }
  // Signalled only once each of its processes is `sleep`: the trap before it has been set.
  auto sleeping = [](pid_t pid) {
    return read_file("/proc/" + std::to_string(pid) + "/comm") == "sleep\n";
  };
  if (c.leader_signal != 0) {
    ASSERT_TRUE(wait_for([&] { return sleeping(leader); }, 5s));
  }
  if (member != 0) {
    ASSERT_TRUE(wait_for([&] { return sleeping(member); }, 5s));
  }
  // When the leader was reaped first, the target carries an empty descriptor and only the group is
  // signalled; otherwise it carries a pidfd for the leader.
  UniqueFd leader_fd;
  if (c.leader_reaped) {
    ASSERT_TRUE(spawned->child.wait());
  } else {
    auto opened = spawned->child.open_pidfd();
    ASSERT_TRUE(opened) << opened.error();
    leader_fd = std::move(*opened);
  }

  EndTarget target{leader, c.group, leader_fd.get()};
  const auto start = std::chrono::steady_clock::now();
  // The target array holds one element.
  EXPECT_TRUE(end_processes(&target, 1, kDeadlines));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(target.ended);
  // Signals are expected whenever something was still there: a live leader, or a member left in a
  // group whose leader was already reaped.
  EXPECT_EQ(target.signalled, c.leader_signal != 0 || c.leader_reaped);
  if (member != 0) {
    EXPECT_TRUE(process_gone(member)) << "a member of the group was left";
  }
  if (!c.leader_reaped) {
    auto status = spawned->child.wait();
    ASSERT_TRUE(status);
    // A leader that had exited before reports signal 0.
    EXPECT_EQ(status->signal, c.leader_signal);
  }
  if (c.killed) {
    // A case that only SIGKILL ends must take at least the kill mark, less 100 ms of slack.
    EXPECT_GE(elapsed, std::chrono::milliseconds(kDeadlines.kill_after_ms - 100))
        << "SIGKILL before the mark";
  }
}

// In group_member_ignores_sigterm the leader obeys SIGTERM but the member ignores it, so only
// SIGKILL at the mark ends the whole group.
INSTANTIATE_TEST_SUITE_P(
    Table, EndProcesses,
    ::testing::Values(
        EndCase{"process_obeys", "exec sleep 30 >/dev/null", false, false, SIGTERM, false},
        EndCase{"process_ignores_sigterm", "trap '' TERM; exec sleep 30 >/dev/null", false, false,
                SIGKILL, true},
        EndCase{"process_already_gone", "exit 0", false, false, 0, false},
        EndCase{"group_member_ignores_sigterm",
                "(trap '' TERM; exec sleep 30) >/dev/null 2>&1 & echo $!; exec sleep 30 >/dev/null",
                true, false, SIGTERM, true},
        EndCase{"group_left_by_its_leader",
                "(trap '' TERM; exec sleep 30) >/dev/null 2>&1 & echo $!", true, true, 0, true},
        EndCase{"group_already_gone", "exit 0", true, false, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// What a child writes to a carried pipe, and what reaches our standard error.
struct CarryCase {
  const char* name;
  std::vector<std::string> writes;  // one write each, then the pipe is closed
  std::string carried;              // empty: `check` decides
  // Used when carried is empty, for outputs too large or too loose to compare byte for byte.
  bool (*check)(const std::string& carried) = nullptr;
};

void PrintTo(const CarryCase& c, std::ostream* out) { *out << c.name; }

class CarriedLines : public ::testing::TestWithParam<CarryCase> {};

TEST_P(CarriedLines, ReachStandardErrorLineByLine) {
  const CarryCase& c = GetParam();
  // This process's descriptor 2 is pointed at a pipe so the carried lines can be read back;
  // saved_stderr keeps the original for restoring.
  int into_stderr[2];
  ASSERT_EQ(::pipe2(into_stderr, O_CLOEXEC), 0);
  UniqueFd stderr_read(into_stderr[0]);
  UniqueFd saved_stderr(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
  ASSERT_TRUE(saved_stderr);
  ::dup2(into_stderr[1], STDERR_FILENO);
  ::close(into_stderr[1]);

  int carried_pipe[2];
  ASSERT_EQ(::pipe2(carried_pipe, O_CLOEXEC), 0);
  // Closing the write end after the writes gives the carrier its end of input.
  carry_lines_to_stderr(UniqueFd(carried_pipe[0]));
  for (const std::string& bytes : c.writes) {
    ASSERT_EQ(::write(carried_pipe[1], bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  ::close(carried_pipe[1]);

  // Everything carried is in once the last line is: the writer keeps the order.
  std::string seen;
  // Each check drains without blocking (poll timeout 0); the wait is complete once the output ends
  // with "last\n", five bytes.
  const bool complete = wait_for(
      [&] {
        char buffer[65536];
        pollfd readable{stderr_read.get(), POLLIN, 0};
        while (::poll(&readable, 1, 0) > 0) {
          const ssize_t got = ::read(stderr_read.get(), buffer, sizeof buffer);
          if (got <= 0) break;
          seen.append(buffer, static_cast<size_t>(got));
        }
        return seen.size() >= 5 && seen.ends_with("last\n");
      },
      5s);
  ::dup2(saved_stderr.get(), STDERR_FILENO);
  ASSERT_TRUE(complete) << seen.substr(0, 200);
  if (c.check != nullptr) {
    EXPECT_TRUE(c.check(seen)) << seen.size() << " bytes: " << seen.substr(0, 200);
  } else {
    EXPECT_EQ(seen, c.carried);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CarriedLines,
    ::testing::Values(CarryCase{"lines", {"one\ntwo\nlast\n"}, "one\ntwo\nlast\n"},
                      CarryCase{"crlf", {"one\r\n\r\nlast\r\n"}, "one\n\nlast\n"},
                      CarryCase{"split_across_reads", {"o", "ne\nla", "st"}, "one\nlast\n"},
                      CarryCase{"a_line_past_the_bound",
                                {std::string(1 << 20, 'x') + "\nlast\n"},
                                "",
                                [](const std::string& carried) {
                                  // A 1 MiB line must come out cut to at most
                                  // kMaxCarriedLineBytes, with 1024 bytes of slack, and still
                                  // begin with the line's own bytes.
                                  return carried.size() <= kMaxCarriedLineBytes + 1024 &&
                                         carried.starts_with("xxxx");
                                }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirevo_web
