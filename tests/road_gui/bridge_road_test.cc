// The real application under page loads that no page should make: bursts of worker commands,
// a body at the size limit, and pools kept full while the user quits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "road_gui/road_app.h"
#include "window_shell/runtime.h"
#include "window_shell/testing.h"

namespace mirevo_web::testing {
namespace {
using window_shell::AppHandle;
using window_shell::kPoolThreads;

size_t thread_count() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

TEST(BridgeRoad, ABurstOfWorkerCommandsIsAnsweredWithoutAThreadPerCall) {
  CredentialEntryLock entry;  // no other test changes the entry while the burst reads it
  RoadInstall road = prepare_road();
  int code = run_real_app(road, [&](const AppHandle& app) {
    auto page = host_page(app);
    ASSERT_TRUE(wait_for_demo_ui(page, road.first_port));
    const size_t before = thread_count();
    eval(page,
         "window.__burst = undefined; Promise.allSettled(Array.from({length: 2000}, () => "
         "window.__SHELL__.core.invoke('load_credential'))).then(all => window.__burst = "
         "JSON.stringify({answered: all.length, failed: [...new Set(all.filter(a => a.status "
         "=== 'rejected').map(a => String(a.reason)))]})); 0");
    size_t most = before;
    std::string burst;
    EXPECT_TRUE(wait_until(
        [&] {
          most = std::max(most, thread_count());
          burst = eval(page, "window.__burst ?? null");
          return burst != "null";
        },
        60000));
    EXPECT_EQ(burst, json_write(Json(R"({"answered":2000,"failed":[]})")));
    // One pool's threads, and a few that the keyring client and GLib start once.
    EXPECT_LE(most, before + kPoolThreads + 8) << "threads before the burst: " << before;
  });
  EXPECT_EQ(code, 0);
}

TEST(BridgeRoad, WhileAWorkerDecodesABodyAtTheLimitTheMainThreadAnswers) {
  RoadInstall road = prepare_road();
  int code = run_real_app(road, [&](const AppHandle& app) {
    auto page = host_page(app);
    ASSERT_TRUE(wait_for_demo_ui(page, road.first_port));
    using window_shell::testing::Operation;
    window_shell::testing::reset_operation_counts();
    // From the start of the body's reading, through its decoding, to the answer, commands of the
    // main thread are answered (what WebKit does before it hands the request over is its own).
    // Watched from a thread of its own: the test's own calls into the page may wait behind the
    // body on its way in.
    std::atomic<bool> answered{false};
    int calls = 0;
    double slowest_ms = 0;
    std::thread watcher([&] {
      if (!wait_until(
              [] {
                return window_shell::testing::operation_count(Operation::BodyRead,
                                                              "load_credential") > 0;
              },
              30000)) {
        return;
      }
      while (!answered) {
        auto started = std::chrono::steady_clock::now();
        auto call = dispatch_direct(app, "pane_layout_is_native");
        if (!call->wait()) break;
        slowest_ms = std::max(
            slowest_ms,
            std::chrono::duration<double, std::milli>(call->answered_at - started).count());
        ++calls;
      }
    });
    // Just under 16 MiB, slow to parse: a long text and almost two million numbers.
    eval(page,
         "window.__big = undefined; window.__SHELL__.core.invoke('load_credential', {text: "
         "'x'.repeat(12 << 20), numbers: Array(1900000).fill(0)}).then(() => window.__big = "
         "'answered', e => window.__big = String(e)); 0");
    EXPECT_TRUE(wait_for_script(page, "window.__big ?? null", "\"answered\"", 60000));
    answered = true;
    watcher.join();
    EXPECT_GT(window_shell::testing::operation_count(Operation::BodyDecode, "load_credential"), 0);
    EXPECT_GT(calls, 0);
    EXPECT_LE(slowest_ms, 50.0) << "the slowest of " << calls << " calls";
  });
  EXPECT_EQ(code, 0);
}

TEST(BridgeRoad, QuitIsPromptWhileThePoolsAreFull) {
  RoadInstall road = prepare_road();
  std::atomic<bool> release{false};
  pid_t server = 0;
  int code = run_real_app(road, [&](const AppHandle& app) {
    auto page = host_page(app);
    ASSERT_TRUE(wait_for_demo_ui(page, road.first_port));
    server = own_servers().at(0);
    for (int i = 0; i < 2 * kPoolThreads; ++i) {
      auto hold = [&release] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      };
      window_shell::spawn_blocking(hold);
      window_shell::spawn_worker(hold);
    }
    EXPECT_EQ(direct_answer_text(dispatch_direct(app, "quit")->wait()), "ok null");
    EXPECT_TRUE(wait_for_loop_end(app, 10000));
    release = true;
  });
  release = true;
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(process_alive(server));
}

}  // namespace
}  // namespace mirevo_web::testing
