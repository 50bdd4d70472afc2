// A page that listens but takes nothing (its script loops) while another floods it: a pane its
// host page with envelopes, or the host page a pane with envelopes and events. The frozen page's
// web process and the shell stay bounded, the sender ends up waiting, a third page's small
// commands are answered meanwhile, and once the page thaws everything arrives, in order.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "panes_gui/pane_fixture.h"
#include "support/common.h"
#include "support/gui_harness.h"
#include "window_shell/events.h"

namespace mirevo_web::panes_test {
namespace {

namespace ws = window_shell;
using mirevo_web::testing::eval;
using mirevo_web::testing::wait_for_script;
using namespace std::chrono_literals;

const Answer kNull = ok("null");
constexpr uint64_t kMiB = uint64_t{1} << 20;
// What the frozen page's web process and the shell may grow by while the page is frozen.
constexpr uint64_t kMostGrowth = 300 * kMiB;

// The parent of `pid` (0 when it cannot be read).
pid_t parent_of(pid_t pid) {
  const std::string stat = mirevo_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  if (end == std::string::npos || end + 2 >= stat.size()) return 0;
  std::istringstream rest(stat.substr(end + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// The WebKit web processes that descend from this process.
std::set<pid_t> web_processes() {
  std::set<pid_t> found;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = mirevo_test::read_file("/proc/" + name + "/cmdline");
    if (cmdline.find("WebKitWebProcess") == std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    for (pid_t up = parent_of(pid); up > 1; up = parent_of(up)) {
      if (up == ::getpid()) {
        found.insert(pid);
        break;
      }
    }
  }
  return found;
}

// Resident bytes of a process ("self" for this one); 0 when it cannot be read.
uint64_t resident_bytes(const std::string& pid) {
  std::istringstream status(mirevo_test::read_file("/proc/" + pid + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// What the shell (this process) holds: its resident bytes once malloc has handed back what it
// keeps free, so the large bodies it worked on earlier do not count.
uint64_t shell_resident_bytes() {
  (void)::malloc_trim(0);
  return resident_bytes("self");
}

// Reads and sets the fixture server's flags with a synchronous request, so a page whose script
// loops still reads them; `wait` reads once the flag is set or a second has passed.
const std::string kFlagScript =
    "window.__flag = (name, set, wait) => { const x = new XMLHttpRequest();"
    "  x.open(set ? 'POST' : 'GET', '/flags/' + name + (wait ? '?wait' : ''), false); x.send();"
    "  return x.responseText === '1'; }; 0";

// The web process that appeared since `before`, none when not exactly one did.
std::optional<std::string> new_web_process(const std::set<pid_t>& before) {
  const std::set<pid_t> now = web_processes();
  std::vector<pid_t> fresh;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                      std::back_inserter(fresh));
  if (fresh.size() != 1) return std::nullopt;
  return std::to_string(fresh.front());
}

// Who floods whom: a pane its host page (the relay towards the host), or the host page a pane
// (the relay towards the guest, or an event the host page emits to it).
enum class Road { PaneToHost, HostToPane, HostEmitToPane };

struct Flood {
  const char* name;
  Road road;
  int bytes;            // of each message
  int count;            // messages
  int window;           // sent at once: the next goes when one is answered
  int small_bytes = 0;  // when set, every other message is this small (an event written inline)

  int bytes_of(int seq) const { return small_bytes > 0 && seq % 2 == 1 ? small_bytes : bytes; }
};

void PrintTo(const Flood& flood, std::ostream* out) { *out << flood.name; }

// Within the bridge's limit each, and well past the bound in all: the first two by more than the
// web process may grow, the others by what shows the sender held back. The smallest fits the
// bridge's first piece, so its calls hold no large share. Small messages between large ones
// keep their place behind those that wait.
const Flood kFloods[] = {
    {"PaneToHost16MB", Road::PaneToHost, 16'000'000, 24, 4},
    {"PaneToHost1MB", Road::PaneToHost, 1'000'000, 400, 4},
    {"PaneToHost1MBAndSmall", Road::PaneToHost, 1'000'000, 240, 4, 100},
    {"PaneToHost15KB", Road::PaneToHost, 15'000, 8'000, 16},
    {"HostToPane1MB", Road::HostToPane, 1'000'000, 120, 4},
    {"HostEmitToPane1MB", Road::HostEmitToPane, 1'000'000, 120, 4},
};

// The sender's call for message {seq, pad}.
std::string send_js(Road road) {
  const std::string envelope = "{instanceId: 'A', epoch: 1, message: {seq, pad}}";
  switch (road) {
    case Road::PaneToHost:
      return "window.__SHELL__.core.invoke('pane_relay_to_host', {envelope: " + envelope + "})";
    case Road::HostToPane:
      return "window.__SHELL__.core.invoke('pane_relay_to_guest', {envelope: " + envelope + "})";
    case Road::HostEmitToPane:
      return "window.__SHELL__.event.emitTo('pane-r', 'pane-relay-guest', " + envelope + ")";
  }
  return "";
}

// The host page, pane "pane-r" bound to instance A and pane "pane-p" that probes, each with
// its web process; the frozen page counts what it hears of `event`.
struct Scene {
  ws::WebviewRef pane;
  ws::WebviewRef probe;
  std::string host_pid;
  std::string pane_pid;
};

void open_scene(PaneEnv& env, Scene& scene) {
  std::set<pid_t> before = web_processes();
  ASSERT_TRUE(open_main(env));
  const auto host_pid = new_web_process(before);
  ASSERT_TRUE(host_pid) << "the host's web process";
  std::optional<std::string> pane_pid;
  for (const char* label : {"pane-r", "pane-p"}) {
    before = web_processes();
    CreateRequest request;
    request.label = label;
    ASSERT_EQ(create_pane(env, request), kNull);
    ASSERT_TRUE(wait_listening(env.pane(label)));
    if (!pane_pid) pane_pid = new_web_process(before);
  }
  ASSERT_TRUE(pane_pid) << "the pane's web process";
  ASSERT_EQ(invoke(env.host, "pane_relay_bind", "{instanceId: 'A', epoch: 1, label: 'pane-r'}"),
            kNull);
  scene = Scene{env.pane("pane-r"), env.pane("pane-p"), *host_pid, *pane_pid};
  for (const ws::WebviewRef& page : {env.host, scene.pane, scene.probe}) {
    eval(page, kFlagScript);
  }
}

// The page keeps only what it needs of each message of `event`: its number and its size, and
// whether it came while the page was frozen. Then it freezes until the thaw flag is set: its
// script waits for the flag in one synchronous request after another, so it takes nothing and
// costs no CPU meanwhile.
void count_and_freeze(const ws::WebviewRef& page, const ws::WebviewRef& probe,
                      const std::string& event) {
  eval(page,
       "window.__seen = []; window.__whileFrozen = 0; window.__frozen = false;"
       "window.__SHELL__.event.listen('" +
           event +
           "', (e) => {"
           "  const m = e.payload.message; window.__seen.push(m.seq + ':' + m.pad.length);"
           "  if (window.__frozen) window.__whileFrozen++; window.__events = []; })"
           ".then(() => window.__counting = true); 0");
  ASSERT_TRUE(wait_for_script(page, "window.__counting === true", "true"));
  eval(page,
       "setTimeout(() => { window.__frozen = true; window.__flag('frozen', true);"
       "  while (!window.__flag('thaw', false, true)) {}"
       "  window.__frozen = false; }, 0); 0");
  ASSERT_TRUE(wait_for_script(probe, "window.__flag('frozen')", "true"));
}

// The sender sends the flood's messages {seq, pad}, `window` at a time, and counts the answers;
// any that is not null is kept.
void start_flood(const ws::WebviewRef& sender, const Flood& flood) {
  const std::string pad = flood.small_bytes > 0 ? "seq % 2 ? small : large" : "large";
  eval(sender,
       "window.__flood = {answered: 0, refused: []}; {"
       "  const large = 'x'.repeat(" +
           std::to_string(flood.bytes) +
           ");"
           "  const small = 'x'.repeat(" +
           std::to_string(flood.small_bytes) +
           ");"
           "  let next = 0;"
           "  const send = () => { if (next >= " +
           std::to_string(flood.count) +
           ") return;"
           "    const seq = next++; const pad = " +
           pad + ";" + send_js(flood.road) +
           "      .then((v) => v, (e) => String(e)).then((v) => {"
           "        window.__flood.answered++;"
           "        if (v !== null) window.__flood.refused.push(seq + ': ' + v);"
           "        send(); }); };"
           "  for (let w = 0; w < " +
           std::to_string(flood.window) + "; w++) send(); } 0");
}

struct Watched {
  int answered = 0;   // of the sender's calls
  uint64_t most = 0;  // resident bytes of the watched process
  int probes = 0;
  std::chrono::steady_clock::duration longest{};
};

// The probe's small commands go on, each answered, while the sender floods, until the sender,
// past what the bound lets through, has not moved on for four times as many of them as it ever
// took between two answers before (and at least a hundred), or has had every answer for fifty.
// The watched process's resident bytes are sampled meanwhile.
void watch_flood(const ws::WebviewRef& probe, const ws::WebviewRef& sender, const Flood& flood,
                 const std::string& pid, Watched& watched) {
  const int let_through =
      static_cast<int>(ws::kMaxPageWriteBytes / (static_cast<size_t>(flood.bytes) + 1000));
  const auto give_up = std::chrono::steady_clock::now() + mirevo_test::hang_limit(240s);
  int unmoved = 0;
  int longest_gap = 0;
  int after_all = 0;
  while (!(watched.answered >= let_through && unmoved >= std::max(100, 4 * longest_gap)) &&
         after_all < 50) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the flood neither ended nor waited";
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(invoke(probe, "pane_relay_to_host", "{envelope: ['nobody', 1, 0]}"),
              err("PANE_RELAY_UNBOUND"));
    watched.longest = std::max(watched.longest, std::chrono::steady_clock::now() - sent);
    ++watched.probes;
    watched.most = std::max(watched.most, resident_bytes(pid));
    const int now = std::atoi(eval(sender, "window.__flood.answered").c_str());
    if (now == watched.answered) {
      ++unmoved;
    } else {
      longest_gap = std::max(longest_gap, unmoved + 1);
      unmoved = 0;
    }
    watched.answered = now;
    if (watched.answered == flood.count) ++after_all;
  }
}

class FrozenPage : public ::testing::TestWithParam<Flood> {};

TEST_P(FrozenPage, AFloodWaitsForAPageThatTakesNothingAndArrivesInOrderOnceItThaws) {
  const Flood flood = GetParam();
  PaneTestOptions options;
  options.build_main = false;
  run_pane_test(options, [&flood](PaneEnv& env) {
    Scene scene;
    ASSERT_NO_FATAL_FAILURE(open_scene(env, scene));
    const bool to_host = flood.road == Road::PaneToHost;
    const ws::WebviewRef& frozen = to_host ? env.host : scene.pane;
    const ws::WebviewRef& sender = to_host ? scene.pane : env.host;
    const std::string& frozen_pid = to_host ? scene.host_pid : scene.pane_pid;

    Watched watched;
    watched.most = resident_bytes(frozen_pid);
    const uint64_t frozen_baseline = watched.most;
    const uint64_t shell_baseline = shell_resident_bytes();
    ASSERT_GT(frozen_baseline, 0u);
    ASSERT_NO_FATAL_FAILURE(
        count_and_freeze(frozen, scene.probe, to_host ? "pane-relay-host" : "pane-relay-guest"));
    start_flood(sender, flood);
    ASSERT_NO_FATAL_FAILURE(watch_flood(scene.probe, sender, flood, frozen_pid, watched));
    const uint64_t shell_held = shell_resident_bytes();
    const std::string thawed_early = eval(scene.probe, "window.__flag('thaw')");
    eval(scene.probe, "window.__flag('thaw', true)");
    std::cerr << flood.name << ": " << watched.answered << " of " << flood.count
              << " answered while frozen; growth of the frozen page's web process "
              << (watched.most - frozen_baseline) / kMiB << " MiB, of the shell "
              << (static_cast<int64_t>(shell_held) - static_cast<int64_t>(shell_baseline)) /
                     static_cast<int64_t>(kMiB)
              << " MiB; " << watched.probes << " probes, the longest "
              << std::chrono::duration_cast<std::chrono::milliseconds>(watched.longest).count()
              << " ms\n";
    EXPECT_EQ(thawed_early, "false");
    EXPECT_LT(watched.answered, flood.count) << "the sender ends up waiting";
    EXPECT_LE(watched.most, frozen_baseline + kMostGrowth) << "the frozen page's web process";
    EXPECT_LE(shell_held, shell_baseline + kMostGrowth) << "the shell";

    // Thawed: every message arrives, in order, none while the page was frozen, and every call
    // is answered.
    std::string expected = "[";
    for (int seq = 0; seq < flood.count; ++seq) {
      expected += (seq > 0 ? ",\"" : "\"") + std::to_string(seq) + ":" +
                  std::to_string(flood.bytes_of(seq)) + "\"";
    }
    expected += "]";
    const std::string count = std::to_string(flood.count);
    EXPECT_TRUE(wait_for_script(frozen, "window.__seen.length", count, 120000));
    EXPECT_EQ(eval(frozen, "JSON.stringify(window.__seen)"), json_write(Json(expected)));
    EXPECT_EQ(eval(frozen, "window.__whileFrozen"), "0");
    EXPECT_TRUE(wait_for_script(sender, "window.__flood.answered", count, 60000));
    EXPECT_EQ(eval(sender, "JSON.stringify(window.__flood.refused)"), "\"[]\"");
  });
}

// What waits for a page that goes away ends with it, as events to a page that stopped listening
// do: the sender's line goes on, and every call is answered.
TEST(FrozenPage, WhatWaitsForAPageThatIsClosedEndsAndTheSenderGoesOn) {
  PaneTestOptions options;
  options.build_main = false;
  run_pane_test(options, [](PaneEnv& env) {
    Scene scene;
    ASSERT_NO_FATAL_FAILURE(open_scene(env, scene));
    const Flood flood{"", Road::HostToPane, 1'000'000, 120, 4};
    ASSERT_NO_FATAL_FAILURE(count_and_freeze(scene.pane, scene.probe, "pane-relay-guest"));
    start_flood(env.host, flood);
    Watched watched;
    ASSERT_NO_FATAL_FAILURE(watch_flood(scene.probe, env.host, flood, scene.pane_pid, watched));
    ASSERT_LT(watched.answered, flood.count);
    ASSERT_TRUE(ws::webview_close(scene.pane));
    EXPECT_TRUE(
        wait_for_script(env.host, "window.__flood.answered", std::to_string(flood.count), 60000));
    EXPECT_EQ(eval(env.host, "JSON.stringify(window.__flood.refused)"), "\"[]\"");
    // Its web process leaves the loop and goes.
    eval(scene.probe, "window.__flag('thaw', true)");
  });
}

INSTANTIATE_TEST_SUITE_P(Floods, FrozenPage, ::testing::ValuesIn(kFloods),
                         [](const ::testing::TestParamInfo<Flood>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace mirevo_web::panes_test
