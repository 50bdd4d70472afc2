// The server child's life in the real application, in process: it outlives the pool thread that
// spawned it, inherits none of the shell's stray descriptors, and an end the shell did not ask for
// is noticed and shown on the start page.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "base/fd.h"
#include "road_gui/road_app.h"
#include "support/common.h"

namespace mirevo_web::testing {
namespace {
namespace fs = std::filesystem;
using window_shell::AppHandle;

using mirevo_test::read_file;

// The thread of this process that `child` is a child of (Linux keeps that per thread).
std::optional<pid_t> parent_thread_of(pid_t child) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::istringstream children(read_file(task.path() / "children"));
    for (pid_t pid; children >> pid;) {
      if (pid == child) return static_cast<pid_t>(std::stol(task.path().filename().string()));
    }
  }
  return std::nullopt;
}

bool thread_alive(pid_t tid) { return fs::exists("/proc/self/task/" + std::to_string(tid)); }

// A marker file that the fixture writes into the markers directory.
struct Markers {
  fs::path dir;
  explicit Markers(const RoadInstall& road) : dir(road.install.root / "markers") {
    fs::create_directories(dir);
    setenv("MIREVO_ROAD_MARKER_DIR", dir.c_str(), 1);
  }
  ~Markers() { unsetenv("MIREVO_ROAD_MARKER_DIR"); }
  bool wait_for(const std::string& name, int timeout_ms = 10000) const {
    return wait_until([&] { return fs::exists(dir / name); }, timeout_ms);
  }
  std::string text(const std::string& name) const { return read_file(dir / name); }
};

TEST(ServerLifetime, TheServerOutlivesThePoolThreadThatSpawnedIt) {
  // GLib ends idle pool threads after a while; here at once.
  g_thread_pool_set_max_unused_threads(0);
  g_thread_pool_set_max_idle_time(1);
  RoadInstall road = prepare_road(fixture_payload("lingering-server"));
  int code = run_real_app(road, [&](const AppHandle& app) {
    ASSERT_TRUE(wait_until([] { return !own_servers().empty(); }));
    pid_t server = own_servers().at(0);
    // Caught while the start still waits for the server's answer on that thread.
    std::optional<pid_t> spawner = parent_thread_of(server);
    ASSERT_TRUE(spawner) << "no thread of ours is the server's parent";
    ASSERT_NE(*spawner, getpid()) << "the server was spawned on the main thread";
    ASSERT_TRUE(wait_for_url(host_page(app), server_url(road.first_port)));
    ASSERT_TRUE(wait_until([&] { return !thread_alive(*spawner); }, 10000))
        << "the pool thread did not end";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(process_alive(server)) << "the server ended with the thread that spawned it";
    EXPECT_TRUE(http_get_status(road.first_port));
  });
  EXPECT_EQ(code, 0);
}

TEST(ServerLifetime, UnpackerServerAndCleanUpGetNoneOfTheShellsStrayDescriptors) {
  RoadInstall road = prepare_road(fixture_payload("lingering-server"));
  Markers markers(road);
  // Opened without close-on-exec, as libraries do behind the shell's back.
  fs::path probe = road.install.root / "stray-descriptor-probe";
  std::ofstream(probe) << "probe\n";
  UniqueFd stray(::open(probe.c_str(), O_RDONLY));
  ASSERT_TRUE(stray.valid());
  int code = run_real_app(road, [&](const AppHandle& app) {
    ASSERT_TRUE(wait_for_url(host_page(app), server_url(road.first_port)));
    ASSERT_TRUE(markers.wait_for("gc-done"));
  });
  EXPECT_EQ(code, 0);
  for (const char* run : {"fds-unpack", "fds-server", "fds-gc"}) {
    std::string descriptors = markers.text(run);
    EXPECT_FALSE(descriptors.empty()) << run;
    EXPECT_EQ(descriptors.find(probe.string()), std::string::npos) << run << ":\n" << descriptors;
  }
}

struct ServerEndCase {
  const char* name;
  bool asked_to_exit;  // GET /exit: status 7 and last words; otherwise SIGKILL
  const char* detail;
};

void PrintTo(const ServerEndCase& c, std::ostream* out) { *out << c.name; }

class ServerEndsOnItsOwn : public ::testing::TestWithParam<ServerEndCase> {};

TEST_P(ServerEndsOnItsOwn, IsReapedAndReportedOnTheStartPage) {
  RoadInstall road = prepare_road(fixture_payload("lingering-server"));
  int code = run_real_app(road, [&](const AppHandle& app) {
    auto page = host_page(app);
    ASSERT_TRUE(wait_for_url(page, server_url(road.first_port)));
    pid_t server = own_servers().at(0);
    if (GetParam().asked_to_exit) {
      EXPECT_TRUE(http_get_status(road.first_port, "/exit"));
    } else {
      ::kill(server, SIGKILL);
    }
    // Reaped at once: not even a zombie is left.
    EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + std::to_string(server)); }, 5000))
        << "the server stayed a zombie";
    auto shown = wait_for_start_page_error(page, 20000, 20000);
    ASSERT_TRUE(shown) << eval(page, "location.href");
    EXPECT_EQ(shown->first, "本地服务器已退出");
    EXPECT_EQ(shown->second, GetParam().detail);
    EXPECT_EQ(eval_text(page, "location.href"), "shell://localhost/index.html");
    // The supervisor is empty: no port to sync from.
    EXPECT_EQ(direct_answer_text(dispatch_direct(app, "sync_credential")->wait()),
              "err server 尚未就绪");
    // Retry starts a new server as after any failed start.
    eval(page, "document.getElementById('btn-retry').click(); 0");
    ASSERT_TRUE(wait_for_url(page, server_url(road.first_port)));
    ASSERT_EQ(own_servers().size(), 1u);
    EXPECT_NE(own_servers()[0], server);
  });
  EXPECT_EQ(code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerEndsOnItsOwn,
    ::testing::Values(ServerEndCase{"exit_status_and_last_words", true,
                                    "本地服务器意外退出（退出码 7）。\n\n错误输出：\n"
                                    "fixture server: asked to exit"},
                      ServerEndCase{"killed_by_a_signal", false,
                                    "本地服务器意外退出（未知退出码）。"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerLifetime, AServerTheShellStopsIsNeverReported) {
  RoadInstall road = prepare_road(fixture_payload("lingering-server"));
  StderrCapture captured;
  int code = run_real_app(road, [&](const AppHandle& app) {
    auto page = host_page(app);
    ASSERT_TRUE(wait_for_url(page, server_url(road.first_port)));
    for (int i = 0; i < 2; ++i) {
      pid_t before = own_servers().at(0);
      EXPECT_EQ(direct_answer_text(dispatch_direct(app, "retry")->wait()), "ok null");
      EXPECT_TRUE(wait_gone(before));
    }
    ASSERT_TRUE(wait_for_url(page, server_url(road.first_port)));
    // Time for a wrong report to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(eval(page, "document.title"), "\"lingering server\"");
    eval(page, "window.__SHELL__.core.invoke('quit'); 0");
    EXPECT_TRUE(wait_for_loop_end(app));
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(captured.text().find("本地服务器已退出"), std::string::npos) << captured.text();
}

}  // namespace
}  // namespace mirevo_web::testing
