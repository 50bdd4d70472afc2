// Child processes get only the standard descriptors, whatever the parent holds open.
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/fd.h"

namespace mirevo_web {
namespace {

// A descriptor without close-on-exec, as libraries open them behind our back.
class StrayDescriptor {
 public:
  StrayDescriptor() {
    UniqueFd opened(::open("/dev/null", O_RDONLY));
    fd_.reset(::dup2(opened.get(), 97));
  }
  bool valid() const { return fd_.valid() && (::fcntl(fd_.get(), F_GETFD) & FD_CLOEXEC) == 0; }

 private:
  UniqueFd fd_;
};

// The descriptors of a live process, in the order /proc lists them.
std::string descriptors_of(pid_t pid) {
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

TEST(SpawnProcess, ChildrenGetOnlyTheStandardDescriptors) {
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
    for (int i = 0; i < 100 && (descriptors = descriptors_of(spawned->child.pid())) != "0 1 2 ";
         ++i) {
      ::usleep(20000);
    }
    EXPECT_EQ(descriptors, "0 1 2 ") << c.name;
    ::kill(spawned->child.pid(), SIGKILL);
    (void)spawned->child.wait();
  }
}

TEST(RunProcessOutput, TheChildGetsOnlyTheStandardDescriptors) {
  StrayDescriptor stray;
  ASSERT_TRUE(stray.valid());
  // The shell lists its own descriptors through a child of its own.
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "ls /proc/$$/fd"};
  auto output = run_process_output(options);
  ASSERT_TRUE(output && output->status.success());
  EXPECT_EQ(output->stdout_bytes, "0\n1\n2\n");
}

// The state letter of a process in /proc ('Z' for a zombie), or 0 when there is none.
char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < line.size() ? line[close_paren + 2]
                                                                           : 0;
}

// The hook sees the ended child still unreaped, so its pid cannot name anybody else yet.
TEST(ChildProcess, BeforeReapRunsOnceWhileThePidIsStillTheChilds) {
  enum class Road { Poll, Wait, Drop };
  for (Road road : {Road::Poll, Road::Wait, Road::Drop}) {
    SpawnOptions options;
    options.program = "/bin/sleep";
    options.args = {"0.1"};
    auto spawned = spawn_process(options);
    ASSERT_TRUE(spawned);
    const pid_t pid = spawned->child.pid();
    std::atomic<int> calls{0};
    std::atomic<char> state_seen{0};
    spawned->child.set_before_reap([&](pid_t ended) {
      state_seen = ended == pid ? process_state(ended) : '?';
      ++calls;
    });
    switch (road) {
      case Road::Poll:
        for (;;) {
          auto polled = spawned->child.try_wait();
          ASSERT_TRUE(polled);
          if (*polled) break;
          ::usleep(5000);
        }
        EXPECT_TRUE(*spawned->child.try_wait());
        break;
      case Road::Wait:
        EXPECT_TRUE(spawned->child.wait());
        EXPECT_TRUE(spawned->child.wait());
        break;
      case Road::Drop:
        // Dropped while it runs: the background reaper sees the end.
        spawned->child = ChildProcess();
        for (int i = 0; i < 300 && calls == 0; ++i) ::usleep(10000);
        ::usleep(20000);
        break;
    }
    EXPECT_EQ(calls.load(), 1) << static_cast<int>(road);
    EXPECT_EQ(state_seen.load(), 'Z') << static_cast<int>(road);
  }
}

}  // namespace
}  // namespace mirevo_web
