// The UI origin is bound to the server that answered on it: live only while that process runs,
// forgotten by its own end's notice and never by a late notice of an earlier server.
#include "main/ui_origin.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "base/process.h"

namespace mirevo_web {
namespace {

ChildProcess start_sleeper() {
  SpawnOptions options;
  options.program = "sleep";
  options.args = {"600"};
  auto spawned = spawn_process(options);
  EXPECT_TRUE(spawned) << (spawned ? "" : spawned.error());
  return spawned ? std::move(spawned->child) : ChildProcess();
}

UniqueFd pidfd_of(const ChildProcess& child) {
  auto pidfd = child.open_pidfd();
  EXPECT_TRUE(pidfd) << (pidfd ? "" : pidfd.error());
  return pidfd ? std::move(*pidfd) : UniqueFd();
}

constexpr const char* kOrigin = "http://127.0.0.1:31415";

TEST(UiOrigin, IsLiveOnlyWhileItsServerRunsAlthoughNoNoticeCameYet) {
  ChildProcess server = start_sleeper();
  UiOrigin ui;
  (void)bind_ui_origin(ui, kOrigin, pidfd_of(server));
  EXPECT_EQ(live_ui_origin(ui), kOrigin);
  ::kill(server.pid(), SIGKILL);
  // Ended but not reaped, as before the main loop hears of it.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(server.pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(live_ui_origin(ui), std::nullopt);
  ASSERT_TRUE(server.wait());
  EXPECT_EQ(live_ui_origin(ui), std::nullopt);
}

TEST(UiOrigin, ALateNoticeOfAnEarlierServerLeavesTheNewerBinding) {
  ChildProcess first = start_sleeper();
  ChildProcess second = start_sleeper();
  UiOrigin ui;
  const uint64_t first_binding = bind_ui_origin(ui, kOrigin, pidfd_of(first));
  forget_ui_origin(ui);  // the shell takes the first one out to stop it
  EXPECT_EQ(live_ui_origin(ui), std::nullopt);
  const uint64_t second_binding = bind_ui_origin(ui, kOrigin, pidfd_of(second));
  EXPECT_FALSE(forget_ui_origin_of(ui, first_binding));
  EXPECT_EQ(live_ui_origin(ui), kOrigin);
  EXPECT_TRUE(forget_ui_origin_of(ui, second_binding));
  EXPECT_EQ(live_ui_origin(ui), std::nullopt);
  EXPECT_FALSE(forget_ui_origin_of(ui, second_binding));
  ::kill(first.pid(), SIGKILL);
  ::kill(second.pid(), SIGKILL);
}

TEST(UiOrigin, OnlyTheHostPageIsHeldToTheLiveOrigin) {
  ChildProcess server = start_sleeper();
  UiOrigin ui;
  (void)bind_ui_origin(ui, kOrigin, pidfd_of(server));
  struct Case {
    const char* label;
    const char* origin;
    bool admitted;
  };
  const Case cases[] = {
      {"main", kOrigin, true},
      {"main-host", kOrigin, true},
      {"main-host", "http://127.0.0.1:31416", false},
      {"main", "http://localhost:31415", false},
      {"main-host", "", false},
      // Pane pages are left to the access policy.
      {"pane-a", "http://127.0.0.1:31416", true},
  };
  for (const Case& c : cases) {
    window_shell::Caller caller{c.label, "main", {false, c.origin}};
    EXPECT_EQ(host_call_from_live_origin(ui, caller), c.admitted) << c.label << " " << c.origin;
  }
  ::kill(server.pid(), SIGKILL);
  ASSERT_TRUE(server.wait());
  window_shell::Caller host{"main-host", "main", {false, kOrigin}};
  EXPECT_FALSE(host_call_from_live_origin(ui, host));
}

}  // namespace
}  // namespace mirevo_web
