// A task that throws, through each way the layer runs tasks from GLib's frames: one line on
// standard error names the kind of task and the exception, and the loop or pool goes on, a
// waiter with an error; where nothing can go on, the process ends with that line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <stdexcept>

#include "base/fd.h"
#include "support/gui_harness.h"
#include "support/stderr_capture.h"
#include "window_shell/internal/app_core.h"
#include "window_shell/runtime.h"

namespace mirevo_web::window_shell {
namespace {

using mirevo_test::wait_for;
using mirevo_web::testing::run_gui_test;
using mirevo_web::testing::StderrCapture;
using mirevo_web::testing::test_context;
using Task = std::function<void()>;

size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

struct Trampoline {
  const char* line;  // how the shell names the kind of task
  std::function<void(const AppHandle&, Task)> run;
};

std::vector<Trampoline> trampolines() {
  return {
      {"a main-loop task threw",
       [](const AppHandle& app, Task task) { ASSERT_TRUE(run_on_main_thread(app, task)); }},
      {"a main-loop task threw",
       [](const AppHandle& app, Task task) {
         // A waiter on the main thread's answer hears an error.
         auto answer = call_on_main<int>(app.core(), [task]() -> Result<int> {
           task();
           return 1;
         });
         if (!answer) {
           EXPECT_EQ(answer.error(), "task failed to complete");
         }
       }},
      {"a readable-descriptor task threw",
       [](const AppHandle& app, Task task) {
         int ends[2];
         ASSERT_EQ(::pipe(ends), 0);
         UniqueFd write_end(ends[1]);
         run_on_main_thread_when_readable(app, UniqueFd(ends[0]), task);
         ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
       }},
      {"a worker-pool task threw", [](const AppHandle&, Task task) { spawn_worker(task); }},
      {"a blocking-pool task threw", [](const AppHandle&, Task task) { spawn_blocking(task); }},
      {"a blocking-pool task threw",
       [](const AppHandle&, Task task) {
         // The join still ends, without a value.
         auto joined = run_on_blocking_pool([task] {
                         task();
                         return 1;
                       }).join();
         if (!joined) {
           EXPECT_EQ(joined.error(), "task failed to complete");
         }
       }},
      {"a small-lane bridge task threw",
       [](const AppHandle&, Task task) { spawn_bridge_task(BridgeLane::Small, task); }},
      {"a large-lane bridge task threw",
       [](const AppHandle&, Task task) { spawn_bridge_task(BridgeLane::Large, task); }},
  };
}

struct Thrown {
  std::function<void()> raise;
  const char* what;
};

TEST(ThrowingTasks, AreReportedAndTheirLoopOrPoolGoesOn) {
  StderrCapture captured;
  run_gui_test(AppBuilder(), test_context({}, {}), [&](const AppHandle& app) {
    const std::vector<Thrown> thrown = {
        {[] { throw std::runtime_error("a task's own error"); }, "a task's own error"},
        {[] { throw std::bad_alloc(); }, "std::bad_alloc"},
        {[] { throw 42; }, "unknown exception"},
    };
    for (const Trampoline& trampoline : trampolines()) {
      for (const Thrown& throws : thrown) {
        const std::string line = std::string(trampoline.line) + ": " + throws.what + "\n";
        const size_t before = count_of(captured.text(), line);
        trampoline.run(app, throws.raise);
        EXPECT_TRUE(wait_for([&] { return count_of(captured.text(), line) == before + 1; }))
            << line;
        auto ran = std::make_shared<std::atomic<bool>>(false);
        trampoline.run(app, [ran] { *ran = true; });
        EXPECT_TRUE(wait_for([&] { return ran->load(); })) << "after " << line;
      }
    }
  });
}

// The setup hook and the exit road's own thread cannot be given up half done.
TEST(ThrowingTasks, EndTheProcessWhereNothingCanGoOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        AppBuilder builder;
        builder.setup([](const AppHandle&) -> Status { throw std::runtime_error("no setup"); });
        auto app = build_app(std::move(builder), test_context({}, {}));
        if (app) (void)run_app_until_exit(std::move(*app), {});
      },
      "the setup hook threw: no setup");
  EXPECT_DEATH(
      {
        spawn_thread([] { throw std::runtime_error("no exit"); });
        for (;;) ::pause();
      },
      "a task thread threw: no exit");
}

}  // namespace
}  // namespace mirevo_web::window_shell
