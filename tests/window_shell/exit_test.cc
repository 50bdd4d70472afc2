// The process is ended by exactly one thread, also when a late exit request finds the event loop
// gone while the main thread is already ending the process. Each case runs the application in a
// child process of its own, since the road ends that process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/common.h"
#include "support/gui_harness.h"
#include "window_shell/app.h"

namespace mirevo_web::testing {
namespace {

using window_shell::AppHandle;
using window_shell::RunEvent;

int marker_fd = -1;
std::atomic<bool> process_ending{false};
std::atomic<bool> late_request_made{false};

void write_marker(char marker) { (void)!::write(marker_fd, &marker, 1); }

// The last of the exit handlers: it takes its time, as the real ones may, and only once the late
// request is under way; the time it then takes is the chance that request has to end the
// process a second time.
void slow_exit_handler() {
  write_marker('S');
  process_ending = true;
  (void)mirevo_test::wait_for([] { return late_request_made.load(); }, std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  write_marker('E');
}

// As the shell's exit road: the first request is held and answered by a task that asks again
// later; here the second request passes first, and the task's request comes only once the main
// thread is ending the process.
[[noreturn]] void run_child() {
  std::atexit(slow_exit_handler);
  auto app = window_shell::build_app(window_shell::AppBuilder(), test_context({}, {}));
  if (!app) std::_Exit(90);
  AppHandle handle = app->handle();
  auto handler = [first = true](const AppHandle& app, RunEvent& event) mutable {
    if (event.kind != RunEvent::Kind::ExitRequested || !first) return;
    first = false;
    event.prevent_exit();
    std::thread([app] {
      while (!process_ending) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      late_request_made = true;
      window_shell::app_exit(app, 0);
      write_marker('L');  // the late request returned: the loop was gone and nothing ended
    }).detach();
    window_shell::app_exit(app, 0);
  };
  window_shell::app_exit(handle, 0);
  window_shell::run_app(std::move(*app), handler);
}

TEST(ProcessEnd, ALateExitRequestDoesNotEndTheProcessASecondTime) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ends[0]);
    marker_fd = ends[1];
    run_child();
  }
  ::close(ends[1]);
  std::string markers;
  char buffer[16];
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;)
    markers.append(buffer, got);
  ::close(ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The exit handlers ran once and to their end; the late request never ended the process.
  EXPECT_EQ(markers, "SE");
}

}  // namespace
}  // namespace mirevo_web::testing
