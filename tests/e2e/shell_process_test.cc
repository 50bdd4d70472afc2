// The staged shell run as a user runs it: signals, start-up failures on standard error, a second
// instance, and no server left behind on any way out.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/common.h"
#include "support/shell_run.h"

// Last: Xlib's macros (Status, None, Bool) would otherwise rewrite the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace mirevo_web::testing {
namespace {

using namespace std::chrono_literals;
using mirevo_test::wait_for;

// A first port with 20 free ports after it (the shell's candidates), in a block of its own.
std::string first_port() { return std::to_string(claim_port_range()); }

ShellRun::Options options_for(const Install& install) {
  ShellRun::Options options;
  options.env["MIREVO_WEB_DESKTOP_PORT"] = first_port();
  options.env["MIREVO_WEB_RUNTIME_ROOT"] = (install.root / "runtime").string();
  options.env_remove = {"MIREVO_WEB_SHELL_TOKEN", "MIREVO_WEB_NATIVE_CHILD_WEBVIEWS"};
  return options;
}

std::unique_ptr<ShellRun> start(const Install& install, const ShellRun::Options& options) {
  auto run = ShellRun::start(install, options);
  EXPECT_TRUE(run) << (run ? "" : run.error());
  return run ? std::move(*run) : nullptr;
}

void expect_clean_exit(ShellRun& run) {
  auto status = run.wait_exit(20000);
  ASSERT_TRUE(status) << "the shell did not exit\n" << run.stderr_text();
  EXPECT_EQ(status->code, 0) << "signal " << status->signal << "\n" << run.stderr_text();
  EXPECT_TRUE(no_servers_left(run.pid())) << "a server outlived the shell";
}

TEST(ShellProcess, SigtermStopsTheServerAndExitsZero) {
  Install install = make_install();
  auto run = start(install, options_for(install));
  ASSERT_NE(wait_for_server(*run), 0) << run->stderr_text();
  std::vector<pid_t> servers = servers_of(run->pid());
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(getpgid(servers[0]), servers[0]) << "the server leads a process group of its own";
  run->send_signal(SIGTERM);
  expect_clean_exit(*run);
  EXPECT_EQ(run->count_in_stderr("[desktop] 收到信号 15，开始优雅退出\n"), 1u)
      << run->stderr_text();
}

TEST(ShellProcess, ASecondSignalChangesNothing) {
  Install install = make_install();
  auto run = start(install, options_for(install));
  ASSERT_NE(wait_for_server(*run), 0) << run->stderr_text();
  run->send_signal(SIGINT);
  // Two signals pending at once reach the shell in no set order; the first is the one it saw.
  ASSERT_TRUE(run->wait_for_stderr("[desktop] 收到信号 2，开始优雅退出\n")) << run->stderr_text();
  run->send_signal(SIGTERM);
  run->send_signal(SIGINT);
  expect_clean_exit(*run);
  EXPECT_EQ(run->count_in_stderr("开始优雅退出"), 1u) << run->stderr_text();
  EXPECT_EQ(run->count_in_stderr("[desktop] 收到信号 2，开始优雅退出\n"), 1u) << run->stderr_text();
}

TEST(ShellProcess, RunsWithStandardErrorClosed) {
  Install install = make_install();
  ShellRun::Options options = options_for(install);
  options.close_stderr = true;
  auto run = start(install, options);
  ASSERT_NE(wait_for_server(*run), 0);
  run->send_signal(SIGTERM);
  expect_clean_exit(*run);
}

TEST(ShellProcess, ASecondLaunchIsAnIndependentInstanceOnTheNextPort) {
  Install install = make_install();
  ShellRun::Options options = options_for(install);
  auto first = start(install, options);
  uint16_t first_server = wait_for_server(*first);
  ASSERT_NE(first_server, 0) << first->stderr_text();
  auto second = start(install, options);
  uint16_t second_server = wait_for_server(*second);
  ASSERT_NE(second_server, 0) << second->stderr_text();
  EXPECT_EQ(std::to_string(first_server), options.env["MIREVO_WEB_DESKTOP_PORT"]);
  EXPECT_EQ(second_server, first_server + 1);
  second->send_signal(SIGTERM);
  expect_clean_exit(*second);
  EXPECT_TRUE(http_get_status(first_server)) << "the first instance keeps its server";
  first->send_signal(SIGTERM);
  expect_clean_exit(*first);
}

// The unpacker starts before GTK and WebKit, yet sees what the shell's environment is once
// they are up: GDK has taken the launcher's start-up id by then. It runs once per start.
TEST(ShellProcess, TheUnpackerRunsOnceInTheShellsEnvironmentAndDirectory) {
  Install install = make_install(fixture_payload("records-unpack"));
  ShellRun::Options options = options_for(install);
  const std::filesystem::path record = install.root / "record.jsonl";
  options.env["FIXTURE_UNPACK_RECORD"] = record.string();
  options.env["DESKTOP_STARTUP_ID"] = "launcher-1_TIME42";
  options.working_dir = install.root;
  auto run = start(install, options);
  ASSERT_NE(wait_for_server(*run), 0) << run->stderr_text();

  std::map<std::string, std::string> expected;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    size_t equals = text.find('=');
    expected[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
  }
  for (const auto& [name, value] : options.env) expected[name] = value;
  for (const auto& name : options.env_remove) expected.erase(name);
  expected.erase("DESKTOP_STARTUP_ID");

  std::string text = mirevo_test::read_file(record);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  auto seen = nlohmann::json::parse(text);
  EXPECT_EQ(seen["cwd"], install.root.string());
  using Environment = std::map<std::string, std::string>;
  EXPECT_EQ(seen["env"].get<Environment>(), expected);
  run->send_signal(SIGTERM);
  expect_clean_exit(*run);
}

TEST(ShellProcess, SigtermDuringAStartWaitsForItAndStopsItsServer) {
  Install install = make_install(fixture_payload("slow-ready"));
  auto run = start(install, options_for(install));
  ASSERT_TRUE(wait_for([&] { return !servers_of(run->pid()).empty(); }, 5s)) << run->stderr_text();
  run->send_signal(SIGTERM);
  expect_clean_exit(*run);
  EXPECT_EQ(run->stderr_text().find("启动失败"), std::string::npos) << run->stderr_text();
}

// The shell's watchdogs: processes named "mirevo-watchdog" forked from a shell started with
// `options` (their environment is the shell's own, and the first port is unique to each test).
std::vector<pid_t> watchdogs_of(const ShellRun::Options& options) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(entry.path() / "comm");
    std::string command;
    std::getline(comm, command);
    if (command != "mirevo-watchdog") continue;
    auto pid = static_cast<pid_t>(std::stol(name));
    if (process_alive(pid) &&
        process_env(pid, "MIREVO_WEB_DESKTOP_PORT") == options.env.at("MIREVO_WEB_DESKTOP_PORT")) {
      found.push_back(pid);
    }
  }
  return found;
}

using Env = std::map<std::string, std::string>;

// A shell whose server does not look for it, with marker files in the installation.
struct LingeringRun {
  Install install = make_install(fixture_payload("lingering-server"));
  std::filesystem::path markers = install.root / "markers";
  ShellRun::Options options = options_for(install);
  std::unique_ptr<ShellRun> run;
  pid_t server = 0;

  explicit LingeringRun(Env env = {}) {
    std::filesystem::create_directories(markers);
    options.env["MIREVO_ROAD_MARKER_DIR"] = markers.string();
    options.env.merge(env);
  }
  bool start_and_wait() {
    run = start(install, options);
    if (!run || wait_for_server(*run) == 0) return false;
    auto servers = servers_of(run->pid());
    if (servers.size() != 1) return false;
    server = servers[0];
    return true;
  }
  bool marker(const std::string& name) const { return std::filesystem::exists(markers / name); }
};

TEST(ShellProcess, AKilledShellTakesItsServerWithIt) {
  LingeringRun lingering;
  ASSERT_TRUE(lingering.start_and_wait()) << lingering.run->stderr_text();
  EXPECT_EQ(watchdogs_of(lingering.options).size(), 1u);
  lingering.run->send_signal(SIGKILL);
  ASSERT_TRUE(lingering.run->wait_exit());
  EXPECT_TRUE(wait_for([&] { return lingering.marker("server-sigterm"); }, 5s))
      << "the server's group got no SIGTERM";
  EXPECT_TRUE(wait_for([&] { return !process_alive(lingering.server); }, 5s))
      << "the server outlived the shell";
  EXPECT_TRUE(wait_for([&] { return watchdogs_of(lingering.options).empty(); }, 2s))
      << "the watchdog outlived its work";
}

TEST(ShellProcess, AKilledShellsServerThatIgnoresSigtermIsKilledThreeSecondsLater) {
  LingeringRun lingering(Env{{"MIREVO_FIXTURE_IGNORE_SIGTERM", "1"}});
  ASSERT_TRUE(lingering.start_and_wait()) << lingering.run->stderr_text();
  lingering.run->send_signal(SIGKILL);
  ASSERT_TRUE(lingering.run->wait_exit());
  auto died = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return lingering.marker("server-sigterm"); }, 5s));
  ASSERT_TRUE(wait_for([&] { return !process_alive(lingering.server); }, 8s)) << "no SIGKILL came";
  // A floor with room for a late look at the shell's end: the fault is a SIGKILL at once.
  EXPECT_GE(std::chrono::steady_clock::now() - died, std::chrono::milliseconds(1500))
      << "SIGKILL came before the server had its 3 s";
  EXPECT_TRUE(wait_for([&] { return watchdogs_of(lingering.options).empty(); }, 2s));
}

TEST(ShellProcess, AKilledShellLeavesTheCleanUpRunAlone) {
  LingeringRun lingering(Env{{"MIREVO_FIXTURE_GC_MS", "2000"}});
  ASSERT_TRUE(lingering.start_and_wait()) << lingering.run->stderr_text();
  ASSERT_TRUE(wait_for([&] { return lingering.marker("gc-started"); }, 10s));
  lingering.run->send_signal(SIGKILL);
  ASSERT_TRUE(lingering.run->wait_exit());
  EXPECT_TRUE(wait_for([&] { return !process_alive(lingering.server); }, 5s));
  EXPECT_TRUE(wait_for([&] { return lingering.marker("gc-done"); }, 8s))
      << "the clean-up run was ended too";
}

// A server that ends on its own after a good start is no failed start: standard error names
// the exit with the first line of its detail, and the shell goes on (retry, quit).
TEST(ShellProcess, AServerThatEndsOnItsOwnIsReportedAsAnExitNotAFailedStart) {
  LingeringRun lingering;
  ASSERT_TRUE(lingering.start_and_wait()) << lingering.run->stderr_text();
  // The clean-up run starts once the shell has counted the server ready.
  ASSERT_TRUE(wait_for([&] { return lingering.marker("gc-started"); }, 10s));
  uint16_t port = static_cast<uint16_t>(std::stoi(*process_env(lingering.server, "PORT")));
  EXPECT_TRUE(http_get_status(port, "/exit"));
  ASSERT_TRUE(lingering.run->wait_for_stderr(
      "[desktop] 本地服务器已退出: 本地服务器意外退出（退出码 7）。\n"))
      << lingering.run->stderr_text();
  EXPECT_EQ(lingering.run->stderr_text().find("启动失败"), std::string::npos)
      << lingering.run->stderr_text();
  lingering.run->send_signal(SIGTERM);
  expect_clean_exit(*lingering.run);
}

TEST(ShellProcess, TheWatchdogEndsWithAShellThatExitsNormally) {
  Install install = make_install();
  ShellRun::Options options = options_for(install);
  auto run = start(install, options);
  ASSERT_NE(wait_for_server(*run), 0) << run->stderr_text();
  EXPECT_EQ(watchdogs_of(options).size(), 1u);
  run->send_signal(SIGTERM);
  expect_clean_exit(*run);
  EXPECT_TRUE(wait_for([&] { return watchdogs_of(options).empty(); }, 1s));
}

// The shell's main window: the top-level X window titled "mirevo-web" whose _NET_WM_PID is the
// shell's. Without a window manager top-level windows are children of the root.
// Other tests' windows on the same display may go while they are looked at: a request about a
// window that is gone fails, and the scan goes on (Xlib's own handler would end the process).
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

std::optional<Window> main_window_of(Display* display, pid_t shell) {
  XSetErrorHandler(ignore_x_error);
  Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  Window root_return = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count) ==
      0) {
    return std::nullopt;
  }
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    bool ours = false;
    if (XGetWindowProperty(display, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data != nullptr) {
      ours = format == 32 && items == 1 &&
             static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == shell;
      XFree(data);
    }
    char* name = nullptr;
    if (ours && XFetchName(display, children[i], &name) != 0 && name != nullptr) {
      if (std::string(name) == "mirevo-web") found = children[i];
      XFree(name);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// What a window manager sends when the user closes a window.
void send_delete_window(Display* display, Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
}

TEST(ShellProcess, ClosingTheWindowFromOutsideStopsTheServerAndExitsZero) {
  std::unique_ptr<Display, decltype(&XCloseDisplay)> display(XOpenDisplay(nullptr), &XCloseDisplay);
  ASSERT_TRUE(display) << "no X display";
  Install install = make_install();
  auto run = start(install, options_for(install));
  ASSERT_NE(wait_for_server(*run), 0) << run->stderr_text();
  std::optional<Window> window;
  ASSERT_TRUE(wait_for(
      [&] {
        window = main_window_of(display.get(), run->pid());
        return window.has_value();
      },
      10s))
      << "the main window was not found";
  send_delete_window(display.get(), *window);
  expect_clean_exit(*run);
  EXPECT_EQ(run->stderr_text().find("收到信号"), std::string::npos) << run->stderr_text();
}

struct FailureCase {
  const char* payload;
  const char* report;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.payload; }

class StartupFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartupFailure, IsReportedOnStandardErrorAndLeavesNoServer) {
  Install install = make_install(fixture_payload(GetParam().payload));
  auto run = start(install, options_for(install));
  ASSERT_TRUE(run->wait_for_stderr(GetParam().report)) << run->stderr_text();
  // Whatever the failure carried, the user's terminal gets no control sequence.
  EXPECT_EQ(run->stderr_text().find('\x1b'), std::string::npos);
  EXPECT_TRUE(no_servers_left(run->pid()));
  run->send_signal(SIGTERM);
  expect_clean_exit(*run);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartupFailure,
    ::testing::Values(FailureCase{"unpack-fails",
                                  "[desktop] 启动失败: 无法准备运行时\n"
                                  "磁盘空间不足，无法解包运行时。请清理磁盘后重试。\n\n"
                                  "详情：no space left on the test disk（disk-full）\n"},
                      FailureCase{"unpack-fails-hostile",
                                  "[desktop] 启动失败: 无法准备运行时\n解包运行时失败。\n\n"
                                  "详情：\\x1b[2J\\x00\\x07mmmmmmmmmm（disk-full\\x1b[31m）\n"},
                      FailureCase{"server-exits-early",
                                  "[desktop] 启动失败: 本地服务器启动失败\n"
                                  "本地服务器在就绪前退出（退出码 3）。\n\n错误输出：\n"
                                  "fixture server: cannot open its database\n"}),
    [](const auto& info) {
      std::string name = info.param.payload;
      std::erase(name, '-');
      return name;
    });

TEST(ShellProcess, MissingPayloadIsReported) {
  Install install = make_install();
  std::filesystem::remove(install.payload() / "unpack.mjs");
  auto run = start(install, options_for(install));
  std::string report =
      "[desktop] 启动失败: "
      "无法准备运行时\n随包运行时载荷缺失或已损坏。请重新安装应用。\n\n详情：随包解包器缺失：" +
      (install.payload() / "unpack.mjs").string() + "（payload-missing）\n";
  ASSERT_TRUE(run->wait_for_stderr(report)) << run->stderr_text();
  run->send_signal(SIGTERM);
  expect_clean_exit(*run);
}

}  // namespace
}  // namespace mirevo_web::testing
