// Child processes get only the standard descriptors, whatever the parent holds open.
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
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
    // posix_spawn returns once the program runs, so its descriptors are final.
    EXPECT_EQ(descriptors_of(spawned->child.pid()), "0 1 2 ") << c.name;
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

}  // namespace
}  // namespace mirevo_web
