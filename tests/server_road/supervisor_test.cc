/*
 * Exercises the server supervisor against a Node fixture server whose behaviour is chosen through
 * FIXTURE_SERVER_MODE. start_server spawns the fixture on a loopback port scanned from first_port
 * and returns its URL, or a ServerStartError alternative (NotReady, ExitedEarly or
 * PortUnavailable). stop_server, and the supervisor's destruction, end the server's process group.
 * take_ended_server hands over a server that has exited on its own. After each call the tests
 * inspect the supervisor's child, port and tail fields; every failed start must leave child and
 * port empty. Some tests fill a supervisor by hand from spawn_process to reach particular stop
 * paths.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "server_supervisor/server_supervisor.h"
#include "test_support.h"

namespace mirevo_web::server_supervisor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using server_road_test::find_listening_range;
using server_road_test::free_port;
using server_road_test::kFixtureDir;
using server_road_test::kNodeBin;
using server_road_test::process_gone;
using server_road_test::read_file;
using server_road_test::read_to_end;
using server_road_test::ScopedEnv;
using server_road_test::TempDir;
using server_road_test::wait_for;

const std::filesystem::path kServerJs = kFixtureDir / "server.mjs";

// Each test gets its own port from free_port and its own readiness deadline in milliseconds.
ServerConfig test_config(uint64_t ready_timeout_ms) {
  auto config = build_server_config(kServerJs, kNodeBin, std::nullopt);
  config.first_port = free_port();
  config.ready_timeout_ms = ready_timeout_ms;
  return config;
}

// Returns nullptr both on success and when the error holds a different alternative, so one
// ASSERT_NE checks the kind of failure.
template <typename T>
const T* error_as(const Result<std::string, ServerStartError>& result) {
  if (result) return nullptr;
  return std::get_if<T>(&result.error());
}

// The port may lie above first_port, since start_server scans upward from it. stop_server must
// clear both fields and end the process.
TEST(StartServerTest, GoodServerGivesTheLoopbackUrl) {
  ScopedEnv mode("FIXTURE_SERVER_MODE", "http");
  ServerSupervisor supervisor;
  auto config = test_config(10000);
  auto url = start_server(supervisor, config);
  ASSERT_TRUE(url);
  ASSERT_TRUE(supervisor.port);
  EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(*supervisor.port));
  EXPECT_GE(*supervisor.port, config.first_port);
  ASSERT_TRUE(supervisor.child);
  const pid_t pid = supervisor.child->pid();
  EXPECT_FALSE(process_gone(pid));

  stop_server(supervisor);
  EXPECT_FALSE(supervisor.child);
  EXPECT_FALSE(supervisor.port);
  EXPECT_TRUE(process_gone(pid));
}

// In "http503" mode the fixture answers with an error status; any HTTP reply counts as ready.
TEST(StartServerTest, ErrorStatusIsReadyToo) {
  ScopedEnv mode("FIXTURE_SERVER_MODE", "http503");
  ServerSupervisor supervisor;
  auto url = start_server(supervisor, test_config(10000));
  ASSERT_TRUE(url);
  EXPECT_TRUE(supervisor.child);
}

// start_server must wait out the full 1500 ms, report that figure in NotReady, and leave nothing
// running.
TEST(StartServerTest, SilentServerIsNotReadyAndStopped) {
  ScopedEnv mode("FIXTURE_SERVER_MODE", "silent");
  ServerSupervisor supervisor;
  const auto start = Clock::now();
  auto result = start_server(supervisor, test_config(1500));
  const auto elapsed = Clock::now() - start;
  const auto* not_ready = error_as<NotReady>(result);
  ASSERT_NE(not_ready, nullptr);
  EXPECT_EQ(not_ready->timeout_ms, 1500u);
  EXPECT_GE(elapsed, 1500ms);  // not before its deadline
  EXPECT_FALSE(supervisor.child);
  EXPECT_FALSE(supervisor.port);
}

// In "exit3" mode the fixture writes one line to stderr and exits with 3; both the code and that
// tail reach ExitedEarly.
TEST(StartServerTest, ExitBeforeReadyGivesCodeAndTail) {
  ScopedEnv mode("FIXTURE_SERVER_MODE", "exit3");
  ServerSupervisor supervisor;
  auto result = start_server(supervisor, test_config(10000));
  const auto* exited = error_as<ExitedEarly>(result);
  ASSERT_NE(exited, nullptr);
  EXPECT_EQ(exited->exit_code, 3);
  EXPECT_EQ(exited->stderr_tail, "boom: the server could not start\n");
  EXPECT_FALSE(supervisor.child);
  EXPECT_FALSE(supervisor.port);
}

// A server killed by a signal has no exit code, yet the stderr it wrote before dying is still
// reported.
TEST(StartServerTest, KilledBySignalHasNoExitCode) {
  ScopedEnv mode("FIXTURE_SERVER_MODE", "sigkill");
  ServerSupervisor supervisor;
  auto result = start_server(supervisor, test_config(10000));
  const auto* exited = error_as<ExitedEarly>(result);
  ASSERT_NE(exited, nullptr);
  EXPECT_EQ(exited->exit_code, std::nullopt);
  EXPECT_EQ(exited->stderr_tail, "about to be killed\n");
}

// A spawn failure is reported as ExitedEarly with no code. Its tail is "[spawn error] " followed
// by the system's error text, here for a missing file.
TEST(StartServerTest, SpawnFailureClearsThePort) {
  ServerSupervisor supervisor;
  auto config = test_config(10000);
  config.node_bin = "/nonexistent/node";
  auto result = start_server(supervisor, config);
  const auto* exited = error_as<ExitedEarly>(result);
  ASSERT_NE(exited, nullptr);
  EXPECT_EQ(exited->exit_code, std::nullopt);
  EXPECT_EQ(exited->stderr_tail, "[spawn error] No such file or directory");
  EXPECT_FALSE(supervisor.port);
  EXPECT_FALSE(supervisor.child);
}

// The listeners vector holds the three ports open until the test ends. With port_span 3, every
// candidate from first_port on is taken, so PortUnavailable names the first of them.
TEST(StartServerTest, NoFreePortIsPortUnavailable) {
  std::vector<UniqueFd> listeners;
  ServerSupervisor supervisor;
  auto config = test_config(10000);
  config.first_port = find_listening_range(3, listeners);
  config.port_span = 3;
  auto result = start_server(supervisor, config);
  const auto* unavailable = error_as<PortUnavailable>(result);
  ASSERT_NE(unavailable, nullptr);
  EXPECT_EQ(unavailable->first_port, config.first_port);
  EXPECT_FALSE(supervisor.port);
}

// Starting again on a busy supervisor must stop the first server before picking a port, so the
// same port comes back.
TEST(StartServerTest, RestartStopsTheRunningServerFirst) {
  ScopedEnv mode("FIXTURE_SERVER_MODE", "http");
  ServerSupervisor supervisor;
  auto config = test_config(10000);
  ASSERT_TRUE(start_server(supervisor, config));
  const pid_t first_pid = supervisor.child->pid();
  const uint16_t first_port = *supervisor.port;
  ASSERT_TRUE(start_server(supervisor, config));
  EXPECT_TRUE(process_gone(first_pid));
  EXPECT_NE(supervisor.child->pid(), first_pid);
  // The old server was stopped before the port choice, so its port is free again.
  EXPECT_EQ(*supervisor.port, first_port);
}

// take_ended_server returns nothing for an empty supervisor and for a server that still runs.
TEST(TakeEndedServerTest, OnlyAServerThatEndedOnItsOwn) {
  ServerSupervisor empty;
  EXPECT_FALSE(take_ended_server(empty));

  ScopedEnv mode("FIXTURE_SERVER_MODE", "http");
  ServerSupervisor supervisor;
  ASSERT_TRUE(start_server(supervisor, test_config(10000)));
  EXPECT_FALSE(take_ended_server(supervisor)) << "it still runs";
  ASSERT_TRUE(supervisor.child && supervisor.port && supervisor.tail);
  const pid_t pid = supervisor.child->pid();
  ::kill(pid, SIGKILL);
  std::optional<ServerExit> ended;
  // Polls for up to 5 s (scaled). The assignment inside the lambda keeps the result that finally
  // held.
  ASSERT_TRUE(wait_for([&] { return (ended = take_ended_server(supervisor)).has_value(); }, 5s));
  EXPECT_EQ(ended->status.signal, SIGKILL);
  EXPECT_TRUE(ended->tail);
  EXPECT_FALSE(supervisor.child);
  EXPECT_FALSE(supervisor.port);
  EXPECT_FALSE(supervisor.tail);
  // Reaped: not even a zombie is left.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
}

// In "stubborn" mode the fixture ignores SIGTERM and reports a grandchild pid in FIXTURE_REPORT.
// The 2900 ms floor checks that stop_server gives the group its 3 s before SIGKILL, with a little
// slack for timing.
TEST(StopServerTest, StubbornGroupIsKilledAfterThreeSeconds) {
  TempDir dir;
  const auto report_path = dir.path() / "report.json";
  ScopedEnv mode("FIXTURE_SERVER_MODE", "stubborn");
  ScopedEnv report("FIXTURE_REPORT", report_path.string());
  ServerSupervisor supervisor;
  ASSERT_TRUE(start_server(supervisor, test_config(10000)));
  const pid_t pid = supervisor.child->pid();
  auto parsed = nlohmann::json::parse(read_file(report_path));
  const pid_t grandchild = parsed["grandchild"];
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(process_gone(grandchild));

  const auto start = Clock::now();
  stop_server(supervisor);
  EXPECT_GE(Clock::now() - start, 2900ms) << "SIGKILL before the group had its 3 s";
  EXPECT_TRUE(process_gone(pid));
  // The grandchild is polled rather than checked at once, because it may not be gone the moment
  // stop_server returns.
  EXPECT_TRUE(wait_for([&] { return process_gone(grandchild); }, 2s));
}

// The leader obeys SIGTERM and goes at once; a helper of its group ignores it. The stop still
// ends the group, at the 3 s mark, and returns only once nobody of it is left.
TEST(StopServerTest, AMemberThatIgnoresSigtermIsKilledWhenTheLeaderHasGone) {
  TempDir dir;
  const auto report_path = dir.path() / "report.json";
  ScopedEnv mode("FIXTURE_SERVER_MODE", "stubborn-helper");
  ScopedEnv report("FIXTURE_REPORT", report_path.string());
  ServerSupervisor supervisor;
  ASSERT_TRUE(start_server(supervisor, test_config(10000)));
  const pid_t pid = supervisor.child->pid();
  // The fixture writes the helper's pid to the report, and the helper creates the
  // ".helper-sigterm" marker when SIGTERM reaches it.
  const pid_t helper = nlohmann::json::parse(read_file(report_path))["helper"];
  ASSERT_GT(helper, 0);
  // A process group's id is its leader's pid, so this confirms that the helper is in the server's
  // group.
  ASSERT_EQ(::getpgid(helper), pid) << "the helper belongs to the server's group";

  const auto start = Clock::now();
  stop_server(supervisor);
  EXPECT_TRUE(std::filesystem::exists(report_path.string() + ".helper-sigterm"))
      << "the helper got no SIGTERM first";
  EXPECT_GE(Clock::now() - start, 2900ms) << "SIGKILL before the group had its 3 s";
  EXPECT_TRUE(process_gone(pid));
  EXPECT_TRUE(process_gone(helper)) << "the stop returned with a member of the group left";
}

// With no child, stop_server only clears the port.
TEST(StopServerTest, EmptySupervisorOnlyClearsThePort) {
  ServerSupervisor supervisor;
  supervisor.port = 1234;
  stop_server(supervisor);
  EXPECT_FALSE(supervisor.port);
  EXPECT_FALSE(supervisor.child);
}

// A leader that has already exited is only released: no signal goes to its group, so what it
// left there (a sleep) is untouched.
TEST(StopServerTest, ExitedChildIsReleasedWithoutASignal) {
  // sh starts a sleep in the background and prints its pid. The sleep's output goes to /dev/null
  // so that it does not hold the pipe, and read_to_end returns once sh exits. new_process_group
  // puts the sleep in sh's group.
  SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", "sleep 30 >/dev/null 2>&1 & echo $!"};
  options.new_process_group = true;
  options.stdout_mode = StdioMode::Pipe;
  auto spawned = spawn_process(options);
  ASSERT_TRUE(spawned);
  const std::string printed = read_to_end(spawned->stdout_pipe);
  ASSERT_TRUE(spawned->child.wait());
  const pid_t left_behind = std::stoi(printed);
  // The sleep shares the group whose id is the exited shell's pid; a killpg would reach it.
  ASSERT_EQ(::getpgid(left_behind), spawned->child.pid());

  ServerSupervisor supervisor;
  supervisor.child = std::move(spawned->child);
  supervisor.port = 4321;
  stop_server(supervisor);
  EXPECT_FALSE(supervisor.child);
  EXPECT_FALSE(supervisor.port);
  EXPECT_FALSE(process_gone(left_behind)) << "its group was signalled";
  ::kill(left_behind, SIGKILL);
}

// Leaving the scope destroys the supervisor, which must stop its server.
TEST(StopServerTest, DroppingTheSupervisorStopsTheServer) {
  ScopedEnv mode("FIXTURE_SERVER_MODE", "http");
  pid_t pid = -1;
  {
    ServerSupervisor supervisor;
    ASSERT_TRUE(start_server(supervisor, test_config(10000)));
    pid = supervisor.child->pid();
  }
  EXPECT_TRUE(process_gone(pid));
}

// A server without a group of its own (killpg reaches nobody) is still stopped, through its
// pidfd, and reaped.
TEST(StopServerTest, ReachesAServerOutsideAGroupOfItsOwn) {
  // Without new_process_group the sleep stays in the test's own group, which the next assertion
  // confirms.
  SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"10"};
  auto spawned = spawn_process(options);
  ASSERT_TRUE(spawned);
  const pid_t pid = spawned->child.pid();
  ASSERT_NE(::getpgid(pid), pid);
  ServerSupervisor supervisor;
  supervisor.child = std::move(spawned->child);
  stop_server(supervisor);
  EXPECT_FALSE(supervisor.child);
  EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace mirevo_web::server_supervisor
