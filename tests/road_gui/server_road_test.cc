// The server road of the real application, in process: the start page, its failures, retry, and
// every way out stopping the server.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "base/fd.h"
#include "main/application.h"
#include "main/run_events.h"
#include "road_gui/road_app.h"
#include "support/loopback.h"
#include "window_shell/events.h"
#include "window_shell/testing.h"

namespace mirevo_web::testing {
namespace {
namespace fs = std::filesystem;
using window_shell::AppHandle;
using window_shell::WebviewRef;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

TEST(ServerRoad, HostPageReachesTheDemoUi) {
  RoadInstall road = prepare_road();
  pid_t server = 0;
  with_demo_ui(road, [&](const WebviewRef& page) {
    EXPECT_EQ(eval_text(page, "document.title"), "mirevo-web demo");
    auto servers = own_servers();
    ASSERT_EQ(servers.size(), 1u);
    server = servers[0];
    EXPECT_EQ(process_env(server, "PORT"), std::to_string(road.first_port));
  });
  ASSERT_NE(server, 0);
  EXPECT_TRUE(wait_gone(server)) << "the server outlived the application";
}

struct StartPageCase {
  const char* name;
  const char* payload;  // a fixture payload, or "" for the demo's
  const char* title;
  const char* detail;             // the whole detail, or its beginning when `detail_is_prefix`
  bool detail_is_prefix = false;  // the rest is the operating system's own wording
};

void PrintTo(const StartPageCase& c, std::ostream* out) { *out << c.name; }

class StartPageFailure : public ::testing::TestWithParam<StartPageCase> {};

TEST_P(StartPageFailure, ShowsTheTableTitleAndDetail) {
  const StartPageCase& c = GetParam();
  std::optional<fs::path> payload;
  if (c.payload[0] != '\0') payload = fixture_payload(c.payload);
  RoadInstall road = prepare_road(payload);
  std::string name = c.name;
  if (name == "payload_missing") fs::remove(road.install.payload() / "unpack.mjs");

  // Every candidate port taken by a listener of our own.
  std::vector<UniqueFd> listeners;
  if (name == "port_unavailable") {
    for (uint16_t port = road.first_port; port < road.first_port + 20; ++port) {
      // An earlier test's connections on these ports may linger in TIME_WAIT.
      UniqueFd fd = mirevo_test::listen_on(port, {.reuse_address = true, .backlog = 64});
      ASSERT_TRUE(fd) << port;
      listeners.push_back(std::move(fd));
    }
  }

  std::string title = c.title;
  std::string detail = c.detail;
  if (name == "payload_missing") {
    detail += (road.install.payload() / "unpack.mjs").string() + "（payload-missing）";
  }
  if (name == "port_unavailable") {
    detail = "本地服务器找不到可用端口（从 " + std::to_string(road.first_port) +
             " 起的一段范围均被占用）。\n请关闭占用端口的程序后重试。";
  }

  int code = run_real_app(road, [&](const AppHandle& app) {
    auto page = host_page(app);
    auto shown = wait_for_start_page_error(page);
    ASSERT_TRUE(shown) << eval(page, "document.body.innerText");
    EXPECT_EQ(shown->first, title);
    if (c.detail_is_prefix) {
      EXPECT_TRUE(shown->second.starts_with(detail)) << shown->second;
      EXPECT_GT(shown->second.size(), detail.size()) << shown->second;
    } else {
      EXPECT_EQ(shown->second, detail);
    }
    EXPECT_TRUE(own_servers().empty());
    // The page is still the start page: a failed run never navigates.
    EXPECT_EQ(eval_text(page, "location.protocol"), "shell:");
  });
  EXPECT_EQ(code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartPageFailure,
    ::testing::Values(
        StartPageCase{"unpacker_failure", "unpack-fails", "无法准备运行时",
                      "磁盘空间不足，无法解包运行时。请清理磁盘后重试。\n\n"
                      "详情：no space left on the test disk（disk-full）"},
        StartPageCase{"payload_corrupt", "fixable", "无法准备运行时",
                      "随包运行时载荷缺失或已损坏。请重新安装应用。\n\n"
                      "详情：runtime.bin 校验失败（payload-corrupt）"},
        StartPageCase{"payload_missing", "", "无法准备运行时",
                      "随包运行时载荷缺失或已损坏。请重新安装应用。\n\n详情：随包解包器缺失："},
        StartPageCase{"server_exits_early", "server-exits-early", "本地服务器启动失败",
                      "本地服务器在就绪前退出（退出码 3）。\n\n错误输出：\n"
                      "fixture server: cannot open its database"},
        StartPageCase{"spawn_fails", "spawn-fails", "本地服务器启动失败",
                      "本地服务器在就绪前退出（未知退出码）。\n\n错误输出：\n[spawn error] ", true},
        StartPageCase{"port_unavailable", "", "无法启动：端口不可用", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The one 60 s case (the readiness deadline is fixed): the start page, standard error and the
// stopped server all come from this one run.
TEST(ServerRoadSlow, ServerThatNeverAnswersTimesOutOnTheStartPage) {
  RoadInstall road = prepare_road(fixture_payload("server-never-ready"));
  StderrCapture captured;
  int code = run_real_app(road, [&](const AppHandle& app) {
    auto page = host_page(app);
    auto shown = wait_for_start_page_error(page, 75000);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->first, "启动超时");
    EXPECT_EQ(shown->second,
              "本地服务器在 60 "
              "秒（60000ms）内未就绪。\n请重试；若反复超时，可能是本机资源紧张或产物损坏。");
    EXPECT_TRUE(
        captured.wait_for("[desktop] 启动失败: 启动超时\n本地服务器在 60 秒（60000ms）内未就绪。\n"
                          "请重试；若反复超时，可能是本机资源紧张或产物损坏。\n"))
        << captured.text();
    EXPECT_TRUE(own_servers().empty()) << "the server that never answered is stopped";
  });
  EXPECT_EQ(code, 0);
}

TEST(ServerRoad, UnknownExecutableDirectoryIsShownOnTheStartPage) {
  RoadInstall road = prepare_road();
  // A bare file name has no parent directory.
  auto app = build_application(fs::path("mirevo-web-desktop"));
  ASSERT_TRUE(app) << app.error();
  int code = run_built_app(std::move(*app), handle_run_event, [&](const AppHandle& app) {
    auto shown = wait_for_start_page_error(host_page(app));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->first, "无法定位应用组件");
    EXPECT_EQ(shown->second, "无法定位应用可执行文件所在目录，从而找不到随包 Node 运行时。");
  });
  EXPECT_EQ(code, 0);
}

TEST(ServerRoad, FailedHostNavigationIsShownOnTheStartPage) {
  RoadInstall road = prepare_road(fixture_payload("slow-ready"));
  int code = run_real_app(road, [&](const AppHandle& app) {
    auto page = host_page(app);
    ASSERT_TRUE(wait_for([] { return !own_servers().empty(); }));
    // The server is not ready yet. Its navigation fails both on the host page's own label and on
    // the page found by the lookup that follows.
    window_shell::testing::fail_next(window_shell::testing::Operation::WebviewNavigate, page.label);
    window_shell::testing::fail_next(window_shell::testing::Operation::WebviewNavigate, page.label);
    auto shown = wait_for_start_page_error(page, 20000, 20000);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->first, "无法加载本地界面");
    EXPECT_EQ(shown->second, "injected failure");
    // The new server keeps running.
    EXPECT_EQ(own_servers().size(), 1u);
  });
  EXPECT_EQ(code, 0);
}

TEST(ServerRoad, RetryAfterFixingThePayloadLeavesTheStartPage) {
  RoadInstall road = prepare_road(fixture_payload("fixable"));
  int code = run_real_app(road, [&](const AppHandle& app) {
    auto page = host_page(app);
    auto shown = wait_for_start_page_error(page);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->first, "无法准备运行时");
    std::ofstream(road.install.payload() / "fixed") << "fixed\n";
    eval(page, "document.getElementById('btn-retry').click(); 0");
    ASSERT_TRUE(wait_for_url(page, server_url(road.first_port)));
    ASSERT_TRUE(wait_for_script(page, "document.title", "\"fixed product\""));
    EXPECT_EQ(own_servers().size(), 1u);
  });
  EXPECT_EQ(code, 0);
}

TEST(ServerRoad, OverlappingRetriesSerialiseAndTheLaterOneWins) {
  // Three seconds to readiness, so the two retries overlap for certain.
  RoadInstall road = prepare_road(fixture_payload("slow-ready"));
  int code = run_real_app(road, [&](const AppHandle& app) {
    auto page = host_page(app);
    ASSERT_TRUE(wait_for_url(page, server_url(road.first_port)));
    auto first = own_servers();
    ASSERT_EQ(first.size(), 1u);

    std::atomic<bool> watching{true};
    std::atomic<size_t> most_at_once{0};
    std::mutex seen_mutex;
    std::set<pid_t> seen;
    std::thread watcher([&] {
      while (watching) {
        auto servers = own_servers();
        most_at_once = std::max(most_at_once.load(), servers.size());
        {
          std::lock_guard lock(seen_mutex);
          seen.insert(servers.begin(), servers.end());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    auto earlier = dispatch_direct(app, "retry");
    auto later = dispatch_direct(app, "retry");
    auto earlier_answer = earlier->wait(30000);
    auto later_answer = later->wait(30000);
    watching = false;
    watcher.join();

    EXPECT_EQ(direct_answer_text(earlier_answer), "ok null");
    EXPECT_EQ(direct_answer_text(later_answer), "ok null");
    // Whichever unpacked first started first; the other one's start waited for it, so the two
    // answers lie about one readiness wait (3 s) apart. A floor well below it, since a loaded
    // machine may answer the first one late; two starts side by side answer together.
    auto apart = earlier->answered_at > later->answered_at
                     ? earlier->answered_at - later->answered_at
                     : later->answered_at - earlier->answered_at;
    EXPECT_GT(apart, std::chrono::milliseconds(1000));
    EXPECT_LE(most_at_once.load(), 1u) << "two servers ran at the same time";
    auto left = own_servers();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_FALSE(process_alive(first[0])) << "the server before the retries is stopped";
    {
      std::lock_guard lock(seen_mutex);
      seen.insert(first[0]);
      EXPECT_EQ(seen.size(), 3u) << "one server per run";
    }
    for (pid_t pid : seen) {
      if (pid != left[0]) {
        EXPECT_FALSE(process_alive(pid));
      }
    }
    auto port = process_env(left[0], "PORT");
    ASSERT_TRUE(port);
    ASSERT_TRUE(wait_for_url(page, server_url(static_cast<uint16_t>(std::stoi(*port)))));
    EXPECT_TRUE(wait_for_script(page, "document.title", "\"fixed product\""));
  });
  EXPECT_EQ(code, 0);
}

TEST(ServerRoad, TwoRetriesFromTheLoopbackPageEndWithOneServer) {
  RoadInstall road = prepare_road();
  with_demo_ui(road, [&](const WebviewRef& page) {
    pid_t first = own_servers().at(0);
    mark_document(page);
    // Both calls leave before the first run navigates the page away.
    eval(page, "window.__SHELL__.core.invoke('retry'); window.__SHELL__.core.invoke('retry'); 0");
    ASSERT_TRUE(wait_gone(first, 15000));
    // The second run stops the first run's server and starts the one that stays.
    std::set<pid_t> seen;
    EXPECT_TRUE(wait_for(
        [&] {
          for (pid_t pid : own_servers()) seen.insert(pid);
          return seen.size() >= 2 && own_servers().size() == 1 && !process_alive(*seen.begin()) &&
                 http_get_status(road.first_port);
        },
        std::chrono::seconds(20)));
    ASSERT_TRUE(wait_for_fresh_demo_ui(page, road.first_port));
    EXPECT_EQ(own_servers().size(), 1u);
  });
}

TEST(ServerRoad, RetryAnswersOnlyAfterAFailedRun) {
  RoadInstall road = prepare_road(fixture_payload("unpack-fails"));
  int code = run_real_app(road, [&](const AppHandle& app) {
    auto page = host_page(app);
    ASSERT_TRUE(wait_for_start_page_error(page));
    // What the start page relies on: the run's failure arrives before the answer of its retry.
    eval(page,
         "window.__order = []; window.__SHELL__.event.listen('startup-error', () => "
         "window.__order.push('startup-error')).then(() => "
         "window.__SHELL__.core.invoke('retry')).then(v => "
         "window.__order.push('answer ' + JSON.stringify(v))); 0");
    EXPECT_TRUE(wait_for_script(page, "window.__order.length", "2"));
    EXPECT_EQ(eval(page, "window.__order"), R"(["startup-error","answer null"])");
  });
  EXPECT_EQ(code, 0);
}

TEST(ServerRoad, RetryAnswersOnlyAfterAGoodRun) {
  RoadInstall road = prepare_road();
  with_demo_ui(road, [&](const WebviewRef& page) {
    pid_t before = own_servers().at(0);
    std::vector<pid_t> at_answer;
    std::optional<int> status_at_answer;
    auto call = dispatch_direct(page.app, "retry", Json::object(), [&] {
      at_answer = own_servers();
      status_at_answer = http_get_status(road.first_port);
    });
    auto answer = call->wait();
    EXPECT_EQ(direct_answer_text(answer), "ok null");
    // By the answer the new server runs and answers, and the old one is gone.
    ASSERT_EQ(at_answer.size(), 1u);
    EXPECT_NE(at_answer[0], before);
    EXPECT_TRUE(status_at_answer);
    EXPECT_TRUE(wait_for_demo_ui(page, road.first_port));
  });
}

TEST(ServerRoad, QuitFromTheDemoUiStopsTheServerAndExitsZero) {
  RoadInstall road = prepare_road();
  pid_t server = 0;
  std::atomic<bool> quit_clicked{false};
  with_demo_ui(road, [&](const WebviewRef& page) {
    server = own_servers().at(0);
    eval(page, "document.querySelector('button[data-action=quit]').click(); 0");
    quit_clicked = true;
    EXPECT_TRUE(wait_for_loop_end(page.app));
  });
  ASSERT_TRUE(quit_clicked);
  // The loop ended only after the stop: the server is gone already.
  EXPECT_FALSE(process_alive(server));
  EXPECT_TRUE(own_servers().empty());
}

TEST(ServerRoad, QuitSignalsTheServersWholeProcessGroup) {
  RoadInstall road = prepare_road(fixture_payload("group-server"));
  fs::path markers = road.install.root / "markers";
  fs::create_directories(markers);
  setenv("MIREVO_ROAD_MARKER_DIR", markers.c_str(), 1);
  pid_t server = 0;
  pid_t helper = 0;
  int code = run_real_app(road, [&](const AppHandle& app) {
    auto page = host_page(app);
    ASSERT_TRUE(wait_for_url(page, server_url(road.first_port)));
    ASSERT_TRUE(wait_for_script(page, "document.title", "\"group server\""));
    helper = static_cast<pid_t>(std::stol(read_file(markers / "helper-pid")));
    // The helper inherits the server's environment, so it is among our servers too.
    for (pid_t pid : own_servers()) {
      if (pid != helper) server = pid;
    }
    ASSERT_TRUE(process_alive(helper));
    EXPECT_EQ(getpgid(helper), server);
    // Not waited for: the window closes while the answer travels.
    eval(page, "window.__SHELL__.core.invoke('quit'); 0");
    EXPECT_TRUE(wait_for_loop_end(app));
  });
  unsetenv("MIREVO_ROAD_MARKER_DIR");
  EXPECT_EQ(code, 0);
  ASSERT_NE(server, 0);
  EXPECT_EQ(read_file(markers / "server-sigterm"), std::to_string(server));
  EXPECT_TRUE(wait_gone(helper));
  EXPECT_EQ(read_file(markers / "helper-sigterm"), std::to_string(helper));
  EXPECT_FALSE(process_alive(server));
}

TEST(ServerRoad, ClosingTheMainWindowStopsTheServerAndExitsZero) {
  RoadInstall road = prepare_road();
  pid_t server = 0;
  with_demo_ui(road, [&](const WebviewRef& page) {
    server = own_servers().at(0);
    auto window = window_shell::get_window(page.app, "main");
    ASSERT_TRUE(window);
    auto closed = window_shell::window_close(*window);
    EXPECT_TRUE(closed) << (closed ? "" : closed.error());
    EXPECT_TRUE(wait_for_loop_end(page.app));
  });
  ASSERT_NE(server, 0);
  EXPECT_FALSE(process_alive(server));
  EXPECT_TRUE(own_servers().empty());
}

// The visible top-level windows of this process (main thread, after the loop has ended).
size_t visible_toplevels() {
  size_t count = 0;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (gtk_widget_get_visible(GTK_WIDGET(item->data))) ++count;
  }
  g_list_free(toplevels);
  return count;
}

// The hosting mode is the one the switch gave as the shell started: one that changes later moves
// neither the host page's navigation nor the pane commands' answer.
TEST(ServerRoad, TheHostingModeIsTheOneReadAsTheShellStarts) {
  RoadInstall road = prepare_road();
  setenv("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS", "0", 1);
  int code = run_real_app(road, [&](const AppHandle& app) {
    unsetenv("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS");
    window_shell::WebviewRef page{app, "main", "main"};
    ASSERT_TRUE(wait_for_demo_ui(page, road.first_port));
    EXPECT_EQ(direct_answer_text(dispatch_direct(app, "pane_layout_is_native")->wait()),
              "ok false");
  });
  unsetenv("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS");
  EXPECT_EQ(code, 0);
}

TEST(ServerRoad, ClosingMainInSeparateWindowModeExitsAndTakesThePaneWindows) {
  RoadInstall road = prepare_road();
  setenv("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS", "0", 1);
  pid_t server = 0;
  bool loop_ended = false;
  int code = run_real_app(road, [&](const AppHandle& app) {
    window_shell::WebviewRef page{app, "main", "main"};
    ASSERT_TRUE(wait_for_demo_ui(page, road.first_port));
    server = own_servers().at(0);
    Json pane = {{"label", "pane-a"}, {"url", server_url(road.first_port) + "pane.html"},
                 {"x", 20},           {"y", 20},
                 {"width", 300},      {"height", 200},
                 {"visible", true}};
    EXPECT_EQ(direct_answer_text(dispatch_direct(app, "pane_webview_window_create", pane)->wait()),
              "ok null");
    ASSERT_TRUE(window_shell::get_webview_window(app, "pane-a"));
    auto main = window_shell::get_window(app, "main");
    ASSERT_TRUE(main);
    auto closed = window_shell::window_close(*main);
    EXPECT_TRUE(closed) << (closed ? "" : closed.error());
    loop_ended = wait_for_loop_end(app);
  });
  unsetenv("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS");
  EXPECT_TRUE(loop_ended) << "closing main did not end the application";
  EXPECT_EQ(code, 0);
  ASSERT_NE(server, 0);
  EXPECT_FALSE(process_alive(server));
  EXPECT_EQ(visible_toplevels(), 0u) << "a pane window stayed on screen";
}

TEST(ServerRoad, TwoQuitsInARowStillStopTheServerBeforeTheEnd) {
  RoadInstall road = prepare_road();
  pid_t server = 0;
  with_demo_ui(road, [&](const WebviewRef& page) {
    server = own_servers().at(0);
    // The second request passes at once; the exit waits for the stop the first one started.
    eval(page, "window.__SHELL__.core.invoke('quit'); window.__SHELL__.core.invoke('quit'); 0");
    EXPECT_TRUE(wait_for_loop_end(page.app));
  });
  ASSERT_NE(server, 0);
  EXPECT_FALSE(process_alive(server));
}

TEST(ServerRoad, ARestartRequestIsNotHeldButTheServerIsStillStopped) {
  RoadInstall road = prepare_road();
  pid_t server = 0;
  int code = run_real_app(road, [&](const AppHandle& app) {
    ASSERT_TRUE(wait_for_demo_ui(host_page(app), road.first_port));
    server = own_servers().at(0);
    window_shell::app_exit(app, window_shell::kRestartExitCode);
    EXPECT_TRUE(wait_for_loop_end(app));
  });
  EXPECT_EQ(code, window_shell::kRestartExitCode);
  ASSERT_NE(server, 0);
  EXPECT_FALSE(process_alive(server));
}

TEST(ServerRoad, AFailedRetryBeforeTheStartKeepsTheServerAndThePage) {
  RoadInstall road = prepare_road();
  with_demo_ui(road, [&](const WebviewRef& page) {
    pid_t server = own_servers().at(0);
    mark_document(page);
    fs::remove(road.install.payload() / "unpack.mjs");
    EXPECT_EQ(direct_answer_text(dispatch_direct(page.app, "retry")->wait()), "ok null");
    // The run failed at the unpacker, before the server's start: nothing was stopped.
    EXPECT_EQ(own_servers(), std::vector<pid_t>{server});
    EXPECT_TRUE(http_get_status(road.first_port));
    EXPECT_EQ(eval(page, "window.__roadMarked === true"), "true") << "the page was reloaded";
    EXPECT_EQ(page_invoke(page, "pane_layout_is_native"), ok_answer(true));
  });
}

TEST(ServerRoad, AFailedStartAfterAGoodOneLeavesNoServerAndThePageWhereItWas) {
  RoadInstall road = prepare_road(fixture_payload("fixable"));
  std::ofstream(road.install.payload() / "fixed") << "fixed\n";
  int code = run_real_app(road, [&](const AppHandle& app) {
    auto page = host_page(app);
    ASSERT_TRUE(wait_for_url(page, server_url(road.first_port)));
    ASSERT_TRUE(wait_for_script(page, "document.title", "\"fixed product\""));
    pid_t server = own_servers().at(0);
    mark_document(page);
    // The next server exits before it is ready.
    std::ofstream(road.install.payload() / "server.mjs", std::ios::trunc)
        << "process.stderr.write('broken now\\n'); process.exit(4);\n";
    EXPECT_EQ(direct_answer_text(dispatch_direct(app, "retry")->wait()), "ok null");
    EXPECT_FALSE(process_alive(server)) << "the good server was stopped before the new start";
    EXPECT_TRUE(own_servers().empty());
    EXPECT_EQ(eval(page, "window.__roadMarked === true"), "true") << "the page was navigated";
    EXPECT_EQ(direct_answer_text(dispatch_direct(app, "sync_credential")->wait()),
              "err server 尚未就绪");
    // The stopped server's origin is no longer ours: its page stays, but gets no command.
    EXPECT_EQ(page_invoke(page, "sync_credential"),
              err_answer("Command sync_credential not allowed by ACL"));
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace mirevo_web::testing
