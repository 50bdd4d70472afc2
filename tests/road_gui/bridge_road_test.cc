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
using window_shell::kPoolThreads;
using window_shell::WebviewRef;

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
  with_demo_ui(road, [&](const WebviewRef& page) {
    const size_t before = thread_count();
    eval(page,
         "window.__burst = undefined; Promise.allSettled(Array.from({length: 2000}, () => "
         "window.__SHELL__.core.invoke('load_credential'))).then(all => window.__burst = "
         "JSON.stringify({answered: all.length, failed: [...new Set(all.filter(a => a.status "
         "=== 'rejected').map(a => String(a.reason)))]})); 0");
    size_t most = before;
    std::string burst;
    EXPECT_TRUE(wait_for(
        [&] {
          most = std::max(most, thread_count());
          burst = eval(page, "window.__burst ?? null");
          return burst != "null";
        },
        std::chrono::seconds(60)));
    EXPECT_EQ(burst, json_write(Json(R"({"answered":2000,"failed":[]})")));
    // One pool's threads, and a few that the keyring client and GLib start once.
    EXPECT_LE(most, before + kPoolThreads + 8) << "threads before the burst: " << before;
  });
}

// The body's decoding is held where it runs: were that the main thread, nothing would answer
// until the hold ends. The page's own later calls wait behind its body, in order.
TEST(BridgeRoad, WhileABodyAtTheLimitIsDecodedTheMainThreadAnswers) {
  RoadInstall road = prepare_road();
  with_demo_ui(road, [&](const WebviewRef& page) {
    using window_shell::testing::Operation;
    namespace seam = window_shell::testing;
    const std::string command = "pane_relay_to_guest";
    seam::reset_operation_counts();
    seam::hold(Operation::BodyDecode, command);
    // Just under 16 MiB, slow to parse: a long text and close to a million numbers.
    eval(page,
         "window.__big = undefined; window.__SHELL__.core.invoke('pane_relay_to_guest', "
         "{envelope: {instanceId: 'none', epoch: 1, message: ['x'.repeat(12 << 20), "
         "Array(900000).fill(0)]}}).then(() => window.__big = 'answered', e => window.__big = "
         "String(e)); window.__after = undefined; window.__SHELL__.core.invoke("
         "'pane_layout_is_native').then(v => window.__after = v); 0");
    ASSERT_TRUE(wait_for([&] { return seam::held_count(Operation::BodyDecode, command) == 1; },
                         std::chrono::seconds(60)));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(direct_answer_text(dispatch_direct(page.app, "pane_layout_is_native")->wait(5000)),
                "ok true");
    }
    EXPECT_EQ(eval(page, "JSON.stringify([window.__big ?? null, window.__after ?? null])"),
              json_write(Json("[null,null]")));
    seam::release(Operation::BodyDecode, command);
    EXPECT_TRUE(wait_for_script(page, "window.__big ?? null", R"("PANE_RELAY_UNBOUND")", 60000));
    EXPECT_TRUE(wait_for_script(page, "window.__after ?? null", "true"));
    EXPECT_EQ(seam::operation_count(Operation::BodyDecode, command), 1u);
    EXPECT_EQ(seam::operation_count_on_main_thread(Operation::BodyDecode, command), 0u);
  });
}

TEST(BridgeRoad, QuitIsPromptWhileThePoolsAreFull) {
  RoadInstall road = prepare_road();
  std::atomic<bool> release{false};
  pid_t server = 0;
  with_demo_ui(road, [&](const WebviewRef& page) {
    server = own_servers().at(0);
    for (int i = 0; i < 2 * kPoolThreads; ++i) {
      auto hold = [&release] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      };
      window_shell::spawn_blocking(hold);
      window_shell::spawn_worker(hold);
    }
    EXPECT_EQ(direct_answer_text(dispatch_direct(page.app, "quit")->wait()), "ok null");
    EXPECT_TRUE(wait_for_loop_end(page.app, 10000));
    release = true;
  });
  release = true;
  EXPECT_FALSE(process_alive(server));
}

}  // namespace
}  // namespace mirevo_web::testing
