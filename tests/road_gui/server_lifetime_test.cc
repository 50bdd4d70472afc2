// The server child's life in the real application, in process: it outlives the pool thread that
// spawned it, inherits none of the shell's stray descriptors, only its own answers make it ready,
// and an end the shell did not ask for is noticed and shown on the start page.
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "credential_store/credential_store.h"
#include "road_gui/road_app.h"
#include "support/common.h"
#include "support/loopback.h"
#include "window_shell/testing.h"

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

// A marker file that the fixture writes into the markers directory.
struct Markers {
  fs::path dir;
  explicit Markers(const RoadInstall& road) : dir(road.install.root / "markers") {
    fs::create_directories(dir);
    setenv("MIREVO_ROAD_MARKER_DIR", dir.c_str(), 1);
  }
  ~Markers() { unsetenv("MIREVO_ROAD_MARKER_DIR"); }
  bool wait_for(const std::string& name, int timeout_ms = 10000) const {
    return mirevo_test::wait_for([&] { return fs::exists(dir / name); },
                                 std::chrono::milliseconds(timeout_ms));
  }
  std::string text(const std::string& name) const { return read_file(dir / name); }
};

TEST(ServerLifetime, TheServerOutlivesThePoolThreadThatSpawnedIt) {
  // GLib ends idle pool threads after a while; here at once.
  g_thread_pool_set_max_unused_threads(0);
  g_thread_pool_set_max_idle_time(1);
  RoadInstall road = prepare_road(fixture_payload("lingering-server"));
  Markers markers(road);
  int code = run_real_app(road, [&](const AppHandle& app) {
    ASSERT_TRUE(wait_for([] { return !own_servers().empty(); }));
    pid_t server = own_servers().at(0);
    // Caught while the start still waits for the server's answer on that thread.
    std::optional<pid_t> spawner = parent_thread_of(server);
    ASSERT_TRUE(spawner) << "no thread of ours is the server's parent";
    ASSERT_NE(*spawner, getpid()) << "the server was spawned on the main thread";
    ASSERT_TRUE(wait_for_url(host_page(app), server_url(road.first_port)));
    // When the thread ends the kernel hands its child to another thread of this process; a
    // parent-death signal, had one been asked for, goes out in that same step.
    ASSERT_TRUE(wait_for(
        [&] {
          auto parent = parent_thread_of(server);
          return parent && *parent != *spawner;
        },
        std::chrono::seconds(10)))
        << "the pool thread did not end";
    // Answers after the hand-over: a server told to end would give none.
    EXPECT_TRUE(http_get_status(road.first_port));
    EXPECT_TRUE(http_get_status(road.first_port));
    EXPECT_TRUE(process_alive(server)) << "the server ended with the thread that spawned it";
    EXPECT_FALSE(fs::exists(markers.dir / "server-sigterm")) << "the server was told to end";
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

// Another program's web server, in this process: it takes `port` on 127.0.0.1, answers every
// request with a page of its own, keeps each request's head and, once it has answered one,
// creates `answered_marker`.
class ForeignSite {
 public:
  ForeignSite(uint16_t port, fs::path answered_marker) : marker_(std::move(answered_marker)) {
    // As servers do: connections of an earlier server on the port, winding down, do not count.
    listener_ = mirevo_test::listen_on(port, {.reuse_address = true});
    if (listener_) thread_ = std::thread([this] { serve(); });
  }
  ~ForeignSite() {
    stop_ = true;
    if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  bool listening() const { return listener_.valid(); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    const std::string page = "<!doctype html><title>foreign page</title><h1>not the product</h1>";
    const std::string reply = mirevo_test::http_ok_reply("text/html", page);
    for (;;) {
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection || stop_) return;
      std::string request = mirevo_test::read_request_head(connection.get());
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      (void)::send(connection.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
      if (!fs::exists(marker_)) std::ofstream(marker_) << "answered\n";
    }
  }

  fs::path marker_;
  UniqueFd listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Another program takes the chosen port before the server binds it: its answers are not our
// server's, so the host page never loads its page, and the server's own failure is shown.
TEST(ServerLifetime, AProgramThatTookThePortIsNeverShownAndTheServersFailureIs) {
  RoadInstall road = prepare_road(fixture_payload("late-binding-server"));
  Markers markers(road);
  std::unique_ptr<ForeignSite> foreign;
  int code = run_real_app(road, [&](const AppHandle& app) {
    auto page = host_page(app);
    ASSERT_TRUE(markers.wait_for("server-port")) << "the server did not start";
    const std::string port = markers.text("server-port");
    foreign = std::make_unique<ForeignSite>(static_cast<uint16_t>(std::stoi(port)),
                                            markers.dir / "foreign-answered");
    ASSERT_TRUE(foreign->listening()) << "port " << port << " could not be taken";
    auto shown = wait_for_start_page_error(page, 30000, 30000);
    ASSERT_TRUE(shown) << eval(page, "location.href");
    EXPECT_EQ(shown->first, "本地服务器启动失败");
    EXPECT_EQ(shown->second,
              "本地服务器在就绪前退出（退出码 5）。\n\n错误输出：\n"
              "fixture server: cannot listen: EADDRINUSE");
    EXPECT_EQ(eval_text(page, "location.href"), "shell://localhost/index.html");
    // Asked by the readiness probe alone, never by a page load.
    const auto requests = foreign->requests();
    EXPECT_FALSE(requests.empty()) << "the other program was never asked";
    const std::string probe =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n";
    for (const std::string& request : requests) EXPECT_EQ(request, probe);
    EXPECT_TRUE(own_servers().empty());
  });
  foreign.reset();
  EXPECT_EQ(code, 0);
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
    EXPECT_TRUE(wait_for([&] { return !fs::exists("/proc/" + std::to_string(server)); },
                         std::chrono::seconds(5)))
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

// Whether the demo UI's pane is on screen: a child webview of "main", or a window of its own.
bool pane_shown(const AppHandle& app, bool native) {
  auto shown = native ? window_shell::webview_is_visible({app, "pane-demo", "main"})
                      : window_shell::window_is_visible({app, "pane-demo"});
  return shown && *shown;
}

class PanesWhenTheServerEnds : public ::testing::TestWithParam<bool> {};

// The start page takes the whole window again: no pane of the dead server stays over it, in
// either hosting mode.
TEST_P(PanesWhenTheServerEnds, AreHiddenWhileTheStartPageShowsTheReason) {
  const bool native = GetParam();
  RoadInstall road = prepare_road();
  setenv("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS", native ? "1" : "0", 1);
  int code = run_real_app(road, [&](const AppHandle& app) {
    window_shell::WebviewRef page{app, native ? "main-host" : "main", "main"};
    ASSERT_TRUE(wait_for_demo_ui(page, road.first_port));
    eval(page, "document.querySelector('button[data-action=open-pane]').click(); 0");
    ASSERT_TRUE(wait_for([&] { return pane_shown(app, native); })) << "the pane never showed";
    ::kill(own_servers().at(0), SIGKILL);
    auto shown = wait_for_start_page_error(page, 20000, 20000);
    ASSERT_TRUE(shown) << eval(page, "location.href");
    EXPECT_EQ(shown->first, "本地服务器已退出");
    EXPECT_FALSE(pane_shown(app, native)) << "the pane stayed over the start page";
  });
  unsetenv("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS");
  EXPECT_EQ(code, 0);
}

INSTANTIATE_TEST_SUITE_P(HostingModes, PanesWhenTheServerEnds, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "native" : "separate_windows");
                         });

// Another local program that takes our server's port the moment it is free: every
// request it then gets (the host page's frames and scripts at the old origin) is answered with
// content that calls host commands and reports each answer back. It keeps every request, so
// whatever its content got hold of would show there. A title set on the window outlasts the
// page, so an admitted call shows even when its report is cut off.
class PortTaker {
 public:
  static constexpr std::string_view kTakerTitle = "taken over by the port taker";

  explicit PortTaker(uint16_t port) : port_(port), thread_([this] { take_and_serve(); }) {}
  ~PortTaker() {
    stop_ = true;
    {
      std::lock_guard lock(mutex_);
      if (listener_) ::shutdown(listener_.get(), SHUT_RDWR);
      for (int connection : open_) ::shutdown(connection, SHUT_RDWR);
    }
    if (thread_.joinable()) thread_.join();
    for (auto& handler : handlers_) handler.join();
  }
  bool bound() const { return bound_; }
  // Its content ran in the page (a script: inside the page's own document).
  bool ran(const std::string& where) const {
    std::lock_guard lock(mutex_);
    return ran_.contains(where);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<Json> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  // Calls the host commands from wherever it runs, again and again, and tells what it got.
  static std::string attack(const std::string& where) {
    return "(() => { const where = '" + where + R"js(';
      const report = (entry) => fetch('/report', {method: 'POST', body: JSON.stringify(entry)})
        .catch(() => {});
      const calls = [['load_credential', {}], ['plugin:app|name', {}],
                     ['plugin:event|listen', {event: 'startup-error', handler: 7}],
                     ['plugin:window|set_title', {value: ')js" +
           std::string(kTakerTitle) + R"js('}]];
      const once = () => {
        fetch('/ran?' + where).catch(() => {});
        // A plain text body needs no preflight: the call itself is on its way at once.
        for (const [command, args] of calls) {
          fetch('ipc://localhost/' + encodeURIComponent(command),
                {method: 'POST', body: JSON.stringify(args)})
            .then(async (r) => report({where, command, status: r.status, text: await r.text()}),
                  (e) => report({where, command, failed: String(e)}));
        }
      };
      once();
      let left = 20;
      const timer = setInterval(() => { once(); if (--left === 0) clearInterval(timer); }, 50);
    })();
)js";
  }

  // Tries the port every 2 ms until it is free, as a program lying in wait would.
  void take_and_serve() {
    UniqueFd listener;
    while (!stop_) {
      // A full backlog would let the shell's port probe time out and count the port as free.
      listener = mirevo_test::listen_on(port_, {.reuse_address = true, .backlog = SOMAXCONN});
      if (listener) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      listener_ = std::move(listener);
    }
    bound_ = true;
    for (;;) {
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection || stop_) return;
      std::lock_guard lock(mutex_);
      if (stop_) return;
      open_.insert(connection.get());
      handlers_.emplace_back([this, connection = std::move(connection)]() mutable {
        answer(connection);
        std::lock_guard lock(mutex_);
        open_.erase(connection.get());
      });
    }
  }

  void answer(const UniqueFd& connection) {
    std::string request;
    char buffer[8192];
    size_t head_end = std::string::npos;
    while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
      ssize_t got = ::recv(connection.get(), buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, static_cast<size_t>(got));
    }
    size_t length = 0;
    std::string lower = request.substr(0, head_end);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
    }
    while (request.size() < head_end + 4 + length) {
      ssize_t got = ::recv(connection.get(), buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
    }
    const size_t path_start = request.find(' ') + 1;
    const std::string path = request.substr(path_start, request.find(' ', path_start) - path_start);
    std::string type = "text/html";
    std::string body;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (path.starts_with("/ran?")) ran_.insert(path.substr(5));
      if (path == "/report") {
        reports_.push_back(Json::parse(request.substr(head_end + 4), nullptr, false));
      }
    }
    if (path.starts_with("/probe.js")) {
      type = "text/javascript";
      body = attack("script");
    } else if (path.starts_with("/frame")) {
      body = "<!doctype html><title>not ours</title><script>" + attack("frame") + "</script>";
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                              "\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
    (void)::send(connection.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> bound_{false};
  mutable std::mutex mutex_;
  UniqueFd listener_;
  std::set<int> open_;
  std::vector<std::thread> handlers_;
  std::set<std::string> ran_;
  std::vector<std::string> requests_;
  std::vector<Json> reports_;
  std::thread thread_;  // last: it starts once the rest is there
};

enum class Ending {
  // GET /exit: it says goodbye on standard error and exits with status 7.
  OnItsOwn,
  // The same while the main thread is busy until the port taker's script has run in the host
  // page: the shell sees the end only after that content has asked for the commands.
  OnItsOwnSeenLate,
  // The shell stops it for a retry. It stops listening on SIGTERM but runs on until the SIGKILL
  // 3 s later, and the host page stays on its origin until the next server is ready.
  StoppedForARetry,
};

struct FreedPortCase {
  const char* name;
  bool native;
  // A helper of the server's group holds its standard error, so its last words never end.
  bool stderr_helper;
  Ending ending;
};

void PrintTo(const FreedPortCase& c, std::ostream* out) { *out << c.name; }

class APortTakenAfterTheServerEnds : public ::testing::TestWithParam<FreedPortCase> {};

TEST_P(APortTakenAfterTheServerEnds, GetsNoHostCommandAndTheNextServersOriginIsOurs) {
  const FreedPortCase& c = GetParam();
  const std::string credential = "the keyring's secret, not for the port taker";
  CredentialEntryLock entry;
  ASSERT_TRUE(credential_store::write_stored_credential(credential));
  RoadInstall road = prepare_road(fixture_payload("self-probing-ui"));
  setenv("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS", c.native ? "1" : "0", 1);
  if (c.stderr_helper) setenv("MIREVO_FIXTURE_STDERR_HELPER", "1", 1);
  if (c.ending == Ending::StoppedForARetry) setenv("MIREVO_FIXTURE_CLOSE_ON_SIGTERM", "1", 1);
  std::unique_ptr<PortTaker> taker;
  int code = run_real_app(road, [&](const AppHandle& app) {
    window_shell::WebviewRef page{app, c.native ? "main-host" : "main", "main"};
    ASSERT_TRUE(wait_for_url(page, server_url(road.first_port)));
    ASSERT_TRUE(wait_for_script(page, "document.title", "\"self-probing ui\""));
    // The page's own origin is ours while its server runs.
    EXPECT_EQ(page_invoke(page, "load_credential"), ok_answer(credential));
    taker = std::make_unique<PortTaker>(road.first_port);

    if (c.ending == Ending::StoppedForARetry) {
      EXPECT_EQ(direct_answer_text(dispatch_direct(app, "retry")->wait()), "ok null");
    } else {
      const bool late = c.ending == Ending::OnItsOwnSeenLate;
      std::atomic<bool> held{false};
      if (late) {
        ASSERT_TRUE(window_shell::run_on_main_thread(app, [&] {
          held = true;
          wait_for([&] { return taker->ran("script"); }, std::chrono::seconds(20));
        }));
        ASSERT_TRUE(wait_for([&] { return held.load(); }));
      }
      EXPECT_TRUE(http_get_status(road.first_port, "/exit"));
      if (late) {
        ASSERT_TRUE(wait_for([&] { return taker->ran("script"); }, std::chrono::seconds(20)))
            << "the port taker's script never ran in the host page";
      }
      auto shown = wait_for_start_page_error(page, 20000);
      ASSERT_TRUE(shown) << eval(page, "location.href");
      EXPECT_EQ(shown->first, "本地服务器已退出");
      EXPECT_EQ(shown->second,
                "本地服务器意外退出（退出码 7）。\n\n错误输出：\nfixture server: asked to exit");
      ASSERT_TRUE(wait_for([&] { return taker->bound(); })) << "the port was not taken";
      eval(page, "document.getElementById('btn-retry').click(); 0");
    }
    EXPECT_TRUE(taker->bound()) << "the port was not taken";
    auto title = window_shell::window_title(window_shell::WindowRef{app, "main"});
    ASSERT_TRUE(title);
    EXPECT_NE(*title, PortTaker::kTakerTitle) << "a call of the port taker was admitted";

    // The next server takes another port (the taker keeps the old one), and its origin is ours.
    ASSERT_TRUE(wait_for([&] { return own_servers().size() == 1; }));
    auto port = process_env(own_servers()[0], "PORT");
    ASSERT_TRUE(port);
    ASSERT_NE(*port, std::to_string(road.first_port));
    // Its document, not the old one that has the same title and stays until the new one commits.
    const std::string next_url = server_url(static_cast<uint16_t>(std::stoi(*port)));
    ASSERT_TRUE(wait_for_script(page,
                                "location.href === " + js_text(next_url) + " && document.title",
                                "\"self-probing ui\""));
    EXPECT_EQ(page_invoke(page, "load_credential"), ok_answer(credential));
    EXPECT_EQ(page_invoke(page, "plugin:app|name"), ok_answer("mirevo-web"));
  });
  unsetenv("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS");
  unsetenv("MIREVO_FIXTURE_STDERR_HELPER");
  unsetenv("MIREVO_FIXTURE_CLOSE_ON_SIGTERM");
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(taker);
  const auto reports = taker->reports();
  const auto requests = taker->requests();
  taker.reset();
  // Whatever of its calls came back was refused as the access policy refuses.
  std::vector<std::string> answered;
  for (const Json& report : reports) {
    const bool refused =
        report.is_object() && report.value("status", 0) == 400 &&
        report.value("text", "") ==
            json_write(Json("Command " + report.value("command", "") + " not allowed by ACL"));
    // A call the page's end cut off reports a failed fetch.
    if (!refused && !(report.is_object() && report.contains("failed"))) {
      answered.push_back(json_write(report));
    }
  }
  EXPECT_TRUE(answered.empty()) << answered.size() << " of " << reports.size()
                                << " calls were answered, the first: " << answered.front();
  size_t leaked = 0;
  for (const std::string& request : requests)
    leaked += request.find(credential) != std::string::npos;
  EXPECT_EQ(leaked, 0u) << "requests that carried the credential, of " << requests.size();
}

INSTANTIATE_TEST_SUITE_P(
    Table, APortTakenAfterTheServerEnds,
    ::testing::Values(
        FreedPortCase{"native_helper_holds_stderr", true, true, Ending::OnItsOwn},
        FreedPortCase{"native_exit_seen_late", true, false, Ending::OnItsOwnSeenLate},
        FreedPortCase{"native_stopped_for_a_retry", true, false, Ending::StoppedForARetry},
        FreedPortCase{"separate_windows_helper_holds_stderr", false, true, Ending::OnItsOwn},
        FreedPortCase{"separate_windows_exit_seen_late", false, false, Ending::OnItsOwnSeenLate}),
    [](const auto& info) { return std::string(info.param.name); });

// The servers that retries stopped end before the last one is killed, so the shell sees their
// ends first: the one report that comes is the killed server's.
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
    ASSERT_EQ(own_servers().size(), 1u);
    ::kill(own_servers()[0], SIGKILL);
    auto shown = wait_for_start_page_error(page, 20000, 20000);
    ASSERT_TRUE(shown) << eval(page, "location.href");
    EXPECT_EQ(shown->first, "本地服务器已退出");
    EXPECT_EQ(shown->second, "本地服务器意外退出（未知退出码）。");
    eval(page, "window.__SHELL__.core.invoke('quit'); 0");
    EXPECT_TRUE(wait_for_loop_end(app));
  });
  EXPECT_EQ(code, 0);
  // The stopped servers ended on SIGTERM with status 0: a report of theirs would say so.
  const std::string printed = captured.text();
  const std::string reported = "本地服务器意外退出（";
  const size_t first = printed.find(reported);
  ASSERT_NE(first, std::string::npos) << printed;
  EXPECT_EQ(printed.find(reported, first + 1), std::string::npos) << printed;
  EXPECT_EQ(printed.find("本地服务器意外退出（退出码 0）"), std::string::npos) << printed;
}

}  // namespace
}  // namespace mirevo_web::testing
