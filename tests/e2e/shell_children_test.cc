// Every process the staged shell starts ends with it, however it ends: an unpacker that hangs, a
// server's helper that ignores SIGTERM, a watchdog that was killed first; and an unpacker that
// floods its output does not flood the shell.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "support/common.h"
#include "support/loopback.h"
#include "support/shell_run.h"

namespace mirevo_web::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using mirevo_test::wait_for;

// A shell on an installation of `payload`, on a port range of its own, whose children write
// marker files into `markers`. Standard error carries the start-up stamps, so a test can tell
// when the setup hook has run.
struct ChildRun {
  Install install;
  fs::path markers = install.root / "markers";
  ShellRun::Options options;
  std::unique_ptr<ShellRun> run;

  explicit ChildRun(const std::string& payload) : install(make_install(fixture_payload(payload))) {
    fs::create_directories(markers);
    options.env["MIREVO_WEB_DESKTOP_PORT"] = std::to_string(claim_port_range());
    options.env["MIREVO_WEB_RUNTIME_ROOT"] = (install.root / "runtime").string();
    options.env["MIREVO_ROAD_MARKER_DIR"] = markers.string();
    options.env["MIREVO_BENCH_TRACE"] = "1";
    options.env_remove = {"MIREVO_WEB_SHELL_TOKEN", "MIREVO_WEB_NATIVE_CHILD_WEBVIEWS"};
  }
  bool start() {
    auto started = ShellRun::start(install, options);
    if (started) run = std::move(*started);
    return run != nullptr;
  }
  bool marker(const std::string& name) const { return fs::exists(markers / name); }
  // The pid a child wrote into a marker file (written whole, by a rename), once it is there.
  pid_t wait_for_pid(const std::string& name) const {
    if (!wait_for([&] { return marker(name); }, 20s)) return 0;
    return static_cast<pid_t>(std::stol(mirevo_test::read_file(markers / name)));
  }
  // Live processes named `command` with this run's environment.
  std::vector<pid_t> processes(const std::string& command) const {
    std::vector<pid_t> found;
    for (pid_t pid : processes_with_env("MIREVO_ROAD_MARKER_DIR", markers.string())) {
      std::string name;
      std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
      if (name == command) found.push_back(pid);
    }
    return found;
  }
  // The product's processes: unpacker, server and helpers (WebKit's come and go on their own).
  std::vector<pid_t> children() const { return processes("node"); }
  std::vector<pid_t> watchdogs() const { return processes("mirevo-watchdog"); }
};

// An X display that takes the connection and never answers it, so GTK's start, and with it the
// shell's, waits there before the setup hook for as long as the test likes. Abstract unix sockets
// are where Xlib looks first for a local display.
struct StalledDisplay {
  UniqueFd listener;
  std::string name;

  StalledDisplay() {
    for (int number = 600 + ::getpid() % 300; number < 1000 && name.empty(); ++number) {
      UniqueFd fd = mirevo_test::bind_abstract_unix("/tmp/.X11-unix/X" + std::to_string(number));
      if (!fd || ::listen(fd.get(), 8) != 0) continue;
      listener = std::move(fd);
      name = ":" + std::to_string(number);
    }
  }
};

enum class Road { Sigterm, NoDisplay, SignalBeforeSetupHook, Sigkill };

struct UnpackerRoad {
  const char* name;
  Road road;
  bool ignores_sigterm;
  const char* child = nullptr;  // the unpacker starts a child: "obeys" or "ignores-sigterm"
};

void PrintTo(const UnpackerRoad& c, std::ostream* out) { *out << c.name; }

class HangingUnpacker : public ::testing::TestWithParam<UnpackerRoad> {};

// The unpacker never answers. Whichever way the shell ends, the unpacker's group gets SIGTERM
// (SIGKILL 3 s later if one of it ignores that) and is gone, with whatever the unpacker started:
// by the time the shell has exited when the shell ends it itself, soon after when the shell
// dies and its watchdog does.
TEST_P(HangingUnpacker, EndsWithTheShell) {
  const UnpackerRoad& c = GetParam();
  ChildRun child("unpack-hangs");
  if (c.ignores_sigterm) child.options.env["MIREVO_FIXTURE_IGNORE_SIGTERM"] = "1";
  if (c.child != nullptr) child.options.env["MIREVO_FIXTURE_UNPACK_CHILD"] = c.child;
  std::optional<StalledDisplay> stalled;
  if (c.road == Road::NoDisplay || c.road == Road::SignalBeforeSetupHook) {
    child.options.env_remove.insert(child.options.env_remove.end(), {"DISPLAY", "WAYLAND_DISPLAY"});
    child.options.env["GDK_BACKEND"] = "x11";
  }
  if (c.road == Road::SignalBeforeSetupHook) {
    stalled.emplace();
    ASSERT_FALSE(stalled->name.empty()) << "no display number was free";
    child.options.env["DISPLAY"] = stalled->name;
  }
  ASSERT_TRUE(child.start());
  ShellRun& run = *child.run;
  ASSERT_TRUE(run.wait_for_stderr("[bench] unpacker_spawn ")) << run.stderr_text();

  pid_t unpacker = 0;
  pid_t unpackers_child = 0;
  if (c.road != Road::NoDisplay) {
    unpacker = child.wait_for_pid("unpack-pid");
    ASSERT_NE(unpacker, 0) << run.stderr_text();
    EXPECT_EQ(::getpgid(unpacker), unpacker) << "the unpacker leads no group of its own";
  }
  if (c.child != nullptr) {
    unpackers_child = child.wait_for_pid("unpack-child-pid");
    ASSERT_NE(unpackers_child, 0) << run.stderr_text();
    ASSERT_EQ(::getpgid(unpackers_child), unpacker);
  }
  if (c.road == Road::Sigterm || c.road == Road::Sigkill) {
    // Past the setup hook: SIGTERM is the graceful exit's now, not the default action.
    ASSERT_TRUE(run.wait_for_stderr("[bench] setup_hook_end ")) << run.stderr_text();
  }
  const auto signalled = Clock::now();
  if (c.road == Road::Sigterm || c.road == Road::SignalBeforeSetupHook) run.send_signal(SIGTERM);
  if (c.road == Road::Sigkill) run.send_signal(SIGKILL);
  auto status = run.wait_exit();
  ASSERT_TRUE(status) << "the shell did not exit\n" << run.stderr_text();

  switch (c.road) {
    case Road::Sigterm:
      EXPECT_EQ(status->code, 0) << run.stderr_text();
      EXPECT_EQ(run.stderr_text().find("启动失败"), std::string::npos) << run.stderr_text();
      break;
    case Road::NoDisplay:
      EXPECT_EQ(status->code, 1);
      EXPECT_NE(run.stderr_text().find(
                    "构建 mirevo-web 桌面壳失败: cannot open the display (GTK init failed)\n"),
                std::string::npos)
          << run.stderr_text();
      break;
    case Road::SignalBeforeSetupHook:
      EXPECT_EQ(status->signal, SIGTERM) << "the signal came after the setup hook\n"
                                         << run.stderr_text();
      EXPECT_EQ(run.stderr_text().find("[bench] setup_hook_start"), std::string::npos);
      break;
    case Road::Sigkill:
      EXPECT_EQ(status->signal, SIGKILL);
      break;
  }

  const bool by_the_shell = c.road == Road::Sigterm || c.road == Road::NoDisplay;
  if (by_the_shell) {
    EXPECT_EQ(child.children(), std::vector<pid_t>{}) << "left when the shell had exited";
  } else {
    EXPECT_TRUE(wait_for([&] { return child.children().empty(); }, 10s))
        << "the watchdog did not end the unpacker";
  }
  if (unpacker != 0) {
    // A process on its way out has no environment left before it is a zombie, so the watchdog's
    // kill is seen in the list above a moment before the process is gone.
    if (by_the_shell) {
      EXPECT_FALSE(process_alive(unpacker));
      EXPECT_FALSE(process_group_alive(unpacker)) << "its group was left when the shell had exited";
    } else {
      EXPECT_TRUE(wait_for([&] { return !process_alive(unpacker); }, 5s));
      EXPECT_TRUE(wait_for([&] { return !process_group_alive(unpacker); }, 10s))
          << "the watchdog left the unpacker's group";
    }
    EXPECT_TRUE(child.marker("unpack-sigterm")) << "no SIGTERM came first";
  }
  if (unpackers_child != 0) {
    EXPECT_FALSE(process_alive(unpackers_child)) << "the unpacker's child outlived it";
    EXPECT_TRUE(child.marker("unpack-child-sigterm")) << "the child got no SIGTERM first";
  }
  if (c.child != nullptr && std::string(c.child) == "ignores-sigterm") {
    EXPECT_GE(Clock::now() - signalled, 2900ms) << "SIGKILL before the child had its 3 s";
  }
  if (c.ignores_sigterm) {
    EXPECT_GE(Clock::now() - signalled, 2900ms) << "SIGKILL before the unpacker had its 3 s";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HangingUnpacker,
    ::testing::Values(UnpackerRoad{"sigterm", Road::Sigterm, false},
                      UnpackerRoad{"sigterm_ignored", Road::Sigterm, true},
                      UnpackerRoad{"no_display", Road::NoDisplay, false},
                      UnpackerRoad{"signal_before_setup_hook", Road::SignalBeforeSetupHook, false},
                      UnpackerRoad{"sigkill", Road::Sigkill, false},
                      UnpackerRoad{"sigkill_sigterm_ignored", Road::Sigkill, true},
                      UnpackerRoad{"sigterm_with_child", Road::Sigterm, false, "obeys"},
                      UnpackerRoad{"sigterm_with_child_ignoring_sigterm", Road::Sigterm, false,
                                   "ignores-sigterm"},
                      UnpackerRoad{"sigkill_with_child", Road::Sigkill, false, "obeys"},
                      UnpackerRoad{"sigkill_with_child_ignoring_sigterm", Road::Sigkill, false,
                                   "ignores-sigterm"}),
    [](const auto& info) { return std::string(info.param.name); });

enum class StandardError { Pipe, TerminalWithTostop, Stuck };

struct SpeakingCase {
  const char* name;
  StandardError stderr_kind;
  int flood_mib;  // progress written after the first line
};

void PrintTo(const SpeakingCase& c, std::ostream* out) { *out << c.name; }

class SpeakingUnpacker : public ::testing::TestWithParam<SpeakingCase> {};

// The unpacker's standard error reaches the shell's, whatever that is: a pipe, or a terminal
// with `stty tostop`, where an unpacker outside the foreground group that wrote to it itself
// would be stopped. A standard error nobody reads loses the unpacker's lines and never holds
// the unpacker up.
TEST_P(SpeakingUnpacker, IsHeardAndNeverHeldUp) {
  const SpeakingCase& c = GetParam();
  ChildRun child("unpack-speaks");
  child.options.env["FIXTURE_STDERR_MIB"] = std::to_string(c.flood_mib);
  child.options.terminal_stderr = c.stderr_kind == StandardError::TerminalWithTostop;
  child.options.stuck_stderr = c.stderr_kind == StandardError::Stuck;
  ASSERT_TRUE(child.start());
  ShellRun& run = *child.run;
  ASSERT_NE(child.wait_for_pid("unpack-done"), 0) << "the unpacker was held up";
  if (c.stderr_kind == StandardError::Stuck) return;
  ASSERT_NE(wait_for_server(run), 0) << run.stderr_text();
  EXPECT_TRUE(run.wait_for_stderr("\nfixture unpacker: speaking on standard error\n"))
      << run.stderr_text();
  run.send_signal(SIGTERM);
  auto status = run.wait_exit();
  ASSERT_TRUE(status) << "the shell did not exit\n" << run.stderr_text();
  EXPECT_EQ(status->code, 0) << run.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Table, SpeakingUnpacker,
                         ::testing::Values(SpeakingCase{"pipe", StandardError::Pipe, 0},
                                           SpeakingCase{"terminal_with_tostop",
                                                        StandardError::TerminalWithTostop, 0},
                                           SpeakingCase{"stuck", StandardError::Stuck, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

struct HelperRoad {
  const char* name;
  int signal;  // sent to the shell
};

void PrintTo(const HelperRoad& c, std::ostream* out) { *out << c.name; }

class StubbornHelper : public ::testing::TestWithParam<HelperRoad> {};

// The server obeys SIGTERM, the helper in its group does not. The graceful exit and the watchdog
// both SIGKILL the group at the 3 s mark, although its leader went at once.
TEST_P(StubbornHelper, IsKilledWithTheServersGroup) {
  ChildRun child("stubborn-helper");
  ASSERT_TRUE(child.start());
  ShellRun& run = *child.run;
  ASSERT_NE(wait_for_server(run), 0) << run.stderr_text();
  const pid_t helper = child.wait_for_pid("helper-pid");
  ASSERT_NE(helper, 0);

  const auto signalled = Clock::now();
  run.send_signal(GetParam().signal);
  auto status = run.wait_exit();
  ASSERT_TRUE(status) << "the shell did not exit\n" << run.stderr_text();
  if (GetParam().signal == SIGTERM) {
    EXPECT_EQ(status->code, 0) << run.stderr_text();
    // The graceful exit waits for the whole group.
    EXPECT_FALSE(process_alive(helper)) << "left when the shell had exited";
  } else {
    EXPECT_TRUE(wait_for([&] { return !process_alive(helper); }, 10s)) << "no SIGKILL came";
  }
  EXPECT_TRUE(child.marker("helper-sigterm")) << "no SIGTERM came first";
  EXPECT_GE(Clock::now() - signalled, 2900ms) << "SIGKILL before the group had its 3 s";
  EXPECT_TRUE(wait_for([&] { return child.children().empty(); }, 5s));
}

INSTANTIATE_TEST_SUITE_P(Table, StubbornHelper,
                         ::testing::Values(HelperRoad{"graceful_exit", SIGTERM},
                                           HelperRoad{"shell_killed", SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that ends on its own can leave a helper of its group behind. The shell, still
// running, ends it as a stop would (SIGTERM, SIGKILL at 3 s), so it cannot outlive a later
// graceful exit, which has no server left to stop.
TEST(StubbornHelper, OfAServerThatEndedOnItsOwnIsEndedByTheRunningShell) {
  ChildRun child("stubborn-helper");
  ASSERT_TRUE(child.start());
  ShellRun& run = *child.run;
  ASSERT_NE(wait_for_server(run), 0) << run.stderr_text();
  const pid_t helper = child.wait_for_pid("helper-pid");
  ASSERT_NE(helper, 0);
  const pid_t leader = ::getpgid(helper);
  ASSERT_GT(leader, 0);
  ASSERT_NE(leader, helper);
  // Ended on its own only once the start is over: the shell has asked for the server's UI.
  ASSERT_TRUE(run.wait_for_stderr("[bench] navigation_requested")) << run.stderr_text();

  ASSERT_EQ(::kill(leader, SIGKILL), 0);
  ASSERT_TRUE(run.wait_for_stderr("[desktop] 本地服务器已退出")) << run.stderr_text();
  EXPECT_TRUE(wait_for([&] { return !process_alive(helper); }, 20s)) << "the helper was left";
  EXPECT_TRUE(child.marker("helper-sigterm")) << "no SIGTERM came first";
  EXPECT_TRUE(process_alive(run.pid())) << "the shell ended instead";

  run.send_signal(SIGTERM);
  auto status = run.wait_exit();
  ASSERT_TRUE(status) << "the shell did not exit\n" << run.stderr_text();
  EXPECT_EQ(status->code, 0) << run.stderr_text();
  EXPECT_TRUE(child.children().empty());
}

struct WatchedChild {
  const char* name;
  const char* payload;
  const char* sigterm_marker;
};

void PrintTo(const WatchedChild& c, std::ostream* out) { *out << c.name; }

class KilledWatchdog : public ::testing::TestWithParam<WatchedChild> {};

// A watchdog killed before the shell is replaced at once, and the new one knows what the old one
// watched: a later kill of the shell still takes its server, or its running unpacker, with it.
TEST_P(KilledWatchdog, IsReplacedByOneThatKnowsTheShellsChildren) {
  const WatchedChild& c = GetParam();
  ChildRun child(c.payload);
  ASSERT_TRUE(child.start());
  ShellRun& run = *child.run;
  pid_t watched = 0;
  if (std::string(c.payload) == "unpack-hangs") {
    watched = child.wait_for_pid("unpack-pid");
  } else {
    ASSERT_NE(wait_for_server(run), 0) << run.stderr_text();
    auto servers = servers_of(run.pid());
    ASSERT_EQ(servers.size(), 1u);
    watched = servers[0];
  }
  ASSERT_NE(watched, 0) << run.stderr_text();
  std::vector<pid_t> first;
  ASSERT_TRUE(wait_for([&] { return (first = child.watchdogs()).size() == 1; }, 5s));

  ::kill(first[0], SIGKILL);
  ASSERT_TRUE(run.wait_for_stderr("[desktop] 看门狗进程已退出，已重新启动\n")) << run.stderr_text();
  std::vector<pid_t> second;
  ASSERT_TRUE(wait_for(
      [&] {
        second = child.watchdogs();
        return second.size() == 1 && second[0] != first[0];
      },
      5s))
      << "no new watchdog";

  run.send_signal(SIGKILL);
  ASSERT_TRUE(run.wait_exit());
  EXPECT_TRUE(wait_for([&] { return child.marker(c.sigterm_marker); }, 5s))
      << "the new watchdog sent no SIGTERM";
  EXPECT_TRUE(wait_for([&] { return !process_alive(watched); }, 5s)) << "it outlived the shell";
  EXPECT_TRUE(wait_for([&] { return child.children().empty(); }, 5s));
  EXPECT_TRUE(wait_for([&] { return child.watchdogs().empty(); }, 5s))
      << "the new watchdog outlived its work";
}

INSTANTIATE_TEST_SUITE_P(
    Table, KilledWatchdog,
    ::testing::Values(WatchedChild{"server", "lingering-server", "server-sigterm"},
                      WatchedChild{"unpacker", "unpack-hangs", "unpack-sigterm"}),
    [](const auto& info) { return std::string(info.param.name); });

// A watchdog that keeps dying is replaced at a rate, never given up on: five times within a
// minute at once, a sixth once the first of those has left the minute (saying once that it
// waits), and later ones as the minute allows. However often it died, a killed shell still takes
// its server's group with it. The window is the real minute.
TEST(KilledWatchdog, IsReplacedAgainOnceTheMinuteHasPassed) {
  const std::string restarted = "[desktop] 看门狗进程已退出，已重新启动\n";
  const std::string waiting = "[desktop] 看门狗进程已退出，稍后重新启动: 短时间内反复退出\n";
  ChildRun child("lingering-server");
  ASSERT_TRUE(child.start());
  ShellRun& run = *child.run;
  ASSERT_NE(wait_for_server(run), 0) << run.stderr_text();
  auto servers = servers_of(run.pid());
  ASSERT_EQ(servers.size(), 1u);
  const pid_t server = servers[0];

  pid_t watchdog = 0;
  // Kills the watchdog that runs now, once it is another than the one killed last.
  auto kill_watchdog = [&] {
    std::vector<pid_t> found;
    const bool one = wait_for(
        [&] { return (found = child.watchdogs()).size() == 1 && found[0] != watchdog; }, 5s);
    if (one) ::kill(watchdog = found[0], SIGKILL);
    return one;
  };
  auto restarts_reach = [&](size_t count, std::chrono::milliseconds limit) {
    return wait_for([&] { return run.count_in_stderr(restarted) >= count; }, limit);
  };
  Clock::time_point first_restart;
  for (size_t kill = 1; kill <= 5; ++kill) {
    ASSERT_TRUE(kill_watchdog()) << "no watchdog to kill\n" << run.stderr_text();
    ASSERT_TRUE(restarts_reach(kill, 5s)) << run.stderr_text();
    if (kill == 1) first_restart = Clock::now();
  }

  ASSERT_TRUE(kill_watchdog()) << run.stderr_text();
  ASSERT_TRUE(run.wait_for_stderr(waiting, 5000)) << run.stderr_text();
  EXPECT_EQ(run.count_in_stderr(restarted), 5u) << "replaced a sixth time within the minute";
  EXPECT_EQ(run.count_in_stderr(waiting), 1u) << run.stderr_text();
  EXPECT_EQ(child.watchdogs(), std::vector<pid_t>{});
  ASSERT_TRUE(restarts_reach(6, 65s)) << "not replaced once the minute had passed\n"
                                      << run.stderr_text();
  // A floor with room for a late look at the first restart: the fault is a replacement at once.
  EXPECT_GE(Clock::now() - first_restart, 55s) << "replaced before the minute had passed";

  // After the window: replaced again, at once or as soon as the minute allows.
  ASSERT_TRUE(kill_watchdog()) << run.stderr_text();
  ASSERT_TRUE(restarts_reach(7, 20s)) << run.stderr_text();
  ASSERT_TRUE(wait_for([&] { return child.watchdogs().size() == 1; }, 5s));

  run.send_signal(SIGKILL);
  ASSERT_TRUE(run.wait_exit());
  EXPECT_TRUE(wait_for([&] { return child.marker("server-sigterm"); }, 5s))
      << "the last watchdog sent no SIGTERM";
  EXPECT_TRUE(wait_for([&] { return !process_group_alive(server); }, 5s))
      << "the server's group outlived the shell";
  EXPECT_TRUE(wait_for([&] { return child.watchdogs().empty(); }, 5s));
}

// The peak resident size of a live process, in KiB.
long peak_resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The shell's peak resident size when it has refused an unpacker that wrote `mib` MiB before its
// answer, in KiB; 0 when the refusal did not come.
long peak_after_flood(int mib) {
  ChildRun child("unpack-floods");
  child.options.env["FIXTURE_FLOOD_MIB"] = std::to_string(mib);
  if (!child.start()) return 0;
  ShellRun& run = *child.run;
  const bool failed = run.wait_for_stderr("[desktop] 启动失败: ", 60000);
  const bool refused =
      failed &&
      run.stderr_text().find(
          "[desktop] 启动失败: 无法准备运行时\n解包运行时失败。\n\n详情：解包器输出不是合法 "
          "JSON：标准输出超过 1048576 字节，应答应为一行 JSON（extract-failed）\n") !=
          std::string::npos;
  EXPECT_TRUE(refused) << run.stderr_text();
  const long peak = refused ? peak_resident_kib(run.pid()) : 0;
  run.send_signal(SIGTERM);
  auto status = run.wait_exit();
  EXPECT_TRUE(status && status->code == 0) << run.stderr_text();
  return peak;
}

// Output past 1 MiB is refused as not JSON and never held: 256 MiB of it leave the shell's peak
// size where 1 MiB leaves it.
TEST(FloodingUnpacker, IsRefusedWithoutBeingHeld) {
  const long baseline = peak_after_flood(1);
  const long flooded = peak_after_flood(256);
  ASSERT_GT(baseline, 0);
  ASSERT_GT(flooded, 0);
  EXPECT_LT(flooded, baseline + 64 * 1024) << "the shell held the output";
}

}  // namespace
}  // namespace mirevo_web::testing
