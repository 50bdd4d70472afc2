// Builds the real application over a staged installation and measures, from a second thread,
// what its pages see: the command bridge's round trip and the pane relay. The GTK loop runs on
// the main thread, as in the shell itself.
//
//   mirevo-bench-driver --stage DIR --script bench/page-bench.js --out FILE
//                       [--calls 2000] [--warm 200] [--relay 2000] [--echoes 200]
//                       [--stall-bytes 15900000] [--stall-bodies 4] [--only stall]
#include <glib.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/eprint.h"
#include "base/json.h"
#include "base/result.h"
#include "main/application.h"
#include "main/run_events.h"
#include "window_shell/app.h"
#include "window_shell/window.h"

namespace {

namespace fs = std::filesystem;
namespace ws = mirevo_web::window_shell;
using mirevo_web::Json;
using mirevo_web::Result;
using mirevo_web::Status;
using mirevo_web::unexpected;

constexpr const char* kHostLabel = "main-host";
constexpr const char* kPaneLabel = "pane-bench";
constexpr const char* kInstanceId = "bench-1";
constexpr const char* kCheapPaneLabel = "pane-bench-cheap";
constexpr const char* kCheapInstanceId = "bench-2";
// Served by the demo server while its timing log is on.
constexpr const char* kCheapHostPath = "/bench-relay-host.html";
// The main-thread stall under large bodies: a probe pane times a cheap command while a sender
// pane posts the bodies. The probe's envelopes name an instance nobody binds.
constexpr const char* kProbeLabel = "pane-bench-probe";
constexpr const char* kProbeInstanceId = "bench-probe";
constexpr const char* kUnboundInstanceId = "bench-nobody";
constexpr const char* kSenderLabel = "pane-bench-sender";
constexpr const char* kSenderInstanceId = "bench-sender";
constexpr int kEpoch = 1;
constexpr int kSettleMs = 2000;
// The frozen host: its script runs without a break this long while the sender pane relays its
// envelopes to it, a few at a time.
constexpr int kFreezeMs = 6000;
constexpr int kFloodWindow = 4;

struct Options {
  fs::path stage;
  fs::path script;
  fs::path out;
  int calls = 2000;
  int warm = 200;
  int relay = 2000;
  int echoes = 200;
  int stall_bytes = 15'900'000;
  int stall_bodies = 4;
  bool only_stall = false;
};

int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// The exec stamp of t0exec when it started us, else our own start.
int64_t exec_anchor_ns() {
  static const int64_t fallback = monotonic_ns();
  auto text = mirevo_web::env_var("ANCHOR_T0_NS");
  if (!text) return fallback;
  char* end = nullptr;
  long long value = std::strtoll(text->c_str(), &end, 10);
  return end != nullptr && *end == '\0' && value > 0 ? value : fallback;
}

double since_exec_ms() { return static_cast<double>(monotonic_ns() - exec_anchor_ns()) / 1e6; }

bool wait_until(const std::function<bool()>& condition, int timeout_ms, int poll_ms = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
  return condition();
}

std::string eval_text(const ws::WebviewRef& page, const std::string& script) {
  auto answer = ws::webview_eval(page, script);
  return answer ? *answer : "error: " + answer.error();
}

Result<Json> parse_json(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& error) {
    return unexpected(std::string("not JSON (") + error.what() + "): " + text.substr(0, 200));
  }
}

std::optional<ws::WebviewRef> find_webview(const ws::AppHandle& app, const std::string& label) {
  auto window = ws::get_window(app, "main");
  if (!window) return std::nullopt;
  for (auto& webview : ws::list_window_webviews(*window)) {
    if (webview.label == label) return webview;
  }
  return std::nullopt;
}

Status install_script(const ws::WebviewRef& page, const std::string& script) {
  if (auto done = ws::webview_eval(page, script); !done) return unexpected(done.error());
  if (eval_text(page, "typeof window.__mirevoBench") != "\"object\"") {
    return unexpected("the bench script did not install in " + page.label);
  }
  return {};
}

Status start_in_page(const ws::WebviewRef& page, const std::string& name, const Json& options) {
  std::string start =
      "window.__mirevoBench.start(" + Json(name).dump() + ", " + options.dump() + ")";
  if (std::string started = eval_text(page, start); started != "true") {
    return unexpected(name + " did not start: " + started);
  }
  return {};
}

// Waits for the answer of the run started last in the page.
Result<Json> wait_in_page(const ws::WebviewRef& page, const std::string& name, int timeout_ms) {
  std::string answer;
  bool done = wait_until(
      [&] {
        answer = eval_text(page, "window.__mirevoBench.result");
        return answer != "null";
      },
      timeout_ms, 100);
  if (!done)
    return unexpected(name + " gave no answer within " + std::to_string(timeout_ms) + " ms");
  auto parsed = parse_json(answer);
  if (!parsed) return unexpected(parsed.error());
  Json& value = *parsed;
  if (!value.is_object() || value["ok"] != true) {
    const Json& error = value.is_object() ? value["error"] : value;
    return unexpected(name + " failed: " + (error.is_string() ? error.get<std::string>() : answer));
  }
  return value["value"];
}

// Starts one run of the page script and waits for its answer.
Result<Json> run_in_page(const ws::WebviewRef& page, const std::string& name, const Json& options,
                         int timeout_ms) {
  if (auto started = start_in_page(page, name, options); !started) {
    return unexpected(started.error());
  }
  return wait_in_page(page, name, timeout_ms);
}

// A pane opened and bound by the host page, listening, with the bench script installed.
Result<ws::WebviewRef> open_pane(const ws::AppHandle& app, const ws::WebviewRef& host,
                                 const std::string& script, const std::string& label,
                                 const std::string& instance_id) {
  std::string origin_json = eval_text(host, "location.origin");
  auto origin = parse_json(origin_json);
  if (!origin || !origin->is_string()) return unexpected("no host origin: " + origin_json);
  Json bind = {{"label", label},
               {"url", origin->get<std::string>() + "/pane.html"},
               {"instanceId", instance_id},
               {"epoch", kEpoch}};
  if (auto bound = run_in_page(host, "relayHost", bind, 20000); !bound) {
    return unexpected(bound.error());
  }
  std::optional<ws::WebviewRef> pane;
  bool listening = wait_until(
      [&] {
        pane = find_webview(app, label);
        return pane && eval_text(*pane, "document.getElementById('status')?.textContent") ==
                           "\"listening for the host page\"";
      },
      20000, 50);
  if (!listening) return unexpected("the pane page " + label + " did not start listening");
  if (auto installed = install_script(*pane, script); !installed) {
    return unexpected(installed.error());
  }
  return *pane;
}

// One burst of envelopes from the pane to the host, awaited one by one or all sent at once.
// Ends with the host's acknowledgement of the last; every envelope must have arrived, in order.
Result<Json> relay_burst(const ws::WebviewRef& host, const ws::WebviewRef& pane,
                         const std::string& instance_id, const std::string& run, bool awaited,
                         int n) {
  Json options = {
      {"instanceId", instance_id}, {"epoch", kEpoch}, {"n", n}, {"run", run}, {"awaited", awaited}};
  auto guest = run_in_page(pane, "relayGuest", options, 120000);
  if (!guest) return unexpected(guest.error());
  auto count =
      parse_json(eval_text(host, "window.__mirevoBench.relayCount(" + Json(run).dump() + ")"));
  if (!count || !count->is_object()) return unexpected("no host count for " + run);
  Json result;
  result["guest"] = *guest;
  result["host"] = *count;
  const Json& ack = (*guest)["ack"];
  if (count->value("count", 0) != n || count->value("outOfOrder", -1) != 0 ||
      (*guest).value("failed", -1) != 0 || ack.value("count", 0) != n) {
    return unexpected("run " + run + ": not all delivered in order: " + result.dump());
  }
  double start = (*guest)["start"].get<double>();
  result["n"] = n;
  result["delivered_per_s"] = n * 1000.0 / (ack["at"].get<double>() - start);
  result["sent_per_s"] = n * 1000.0 / ((*guest)["end"].get<double>() - start);
  return result;
}

// Both bursts of one host page; the awaited one first. As for the round trip, the pages settle
// and a warm-up burst goes first, unreported: a pane page that has just loaded is still
// painting and compiling.
Result<Json> relay_bursts(const ws::WebviewRef& host, const ws::WebviewRef& pane,
                          const std::string& instance_id, const std::string& prefix, int n,
                          int warm) {
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  if (auto warmed = relay_burst(host, pane, instance_id, prefix + "-warm", true, warm); !warmed) {
    return unexpected(warmed.error());
  }
  Json result;
  auto awaited = relay_burst(host, pane, instance_id, prefix + "-awaited", true, n);
  if (!awaited) return unexpected(awaited.error());
  auto burst = relay_burst(host, pane, instance_id, prefix + "-burst", false, n);
  if (!burst) return unexpected(burst.error());
  result["awaited"] = *awaited;
  result["not_awaited"] = *burst;
  return result;
}

// The host page waits for the page at `path` of its own origin to be loaded, with the shell API.
bool wait_for_page(const ws::WebviewRef& host, const std::string& path) {
  std::string check = "location.pathname === " + Json(path).dump() +
                      " && document.readyState === 'complete' && !!window.__SHELL__";
  return wait_until([&] { return eval_text(host, check) == "true"; }, 30000, 50);
}

// The host page opens `path` of its own origin and gets the bench script once it has loaded.
Status open_page(const ws::WebviewRef& host, const std::string& path, const std::string& script) {
  if (std::string sent = eval_text(host, "location.assign(" + Json(path).dump() + "); true");
      sent != "true") {
    return unexpected("cannot open " + path + ": " + sent);
  }
  if (!wait_for_page(host, path)) return unexpected(path + " did not load (is it served?)");
  return install_script(host, script);
}

// The host page opens `path`, settles, and times the round trip there.
Result<Json> round_trip_in(const ws::WebviewRef& host, const std::string& path,
                           const std::string& script, const Json& options) {
  if (auto opened = open_page(host, path, script); !opened) return unexpected(opened.error());
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  return run_in_page(host, "roundTrip", options, 120000);
}

// The relay under the demo UI's own listener, the echo through the demo pane, then the same
// bursts under the bench's relay host page, whose only listener is the cheap one.
Result<Json> relay_runs(const ws::AppHandle& app, const ws::WebviewRef& host,
                        const std::string& script, const Options& options) {
  Json result;
  auto pane = open_pane(app, host, script, kPaneLabel, kInstanceId);
  if (!pane) return unexpected(pane.error());
  auto demo = relay_bursts(host, *pane, kInstanceId, "demo", options.relay, options.warm);
  if (!demo) return unexpected(demo.error());
  result["demo_host"] = *demo;

  Json echo_options = {{"instanceId", kInstanceId},
                       {"epoch", kEpoch},
                       {"n", options.echoes},
                       {"warm", std::max(1, options.echoes / 10)}};
  auto echo = run_in_page(host, "relayEcho", echo_options, 120000);
  if (!echo) return unexpected(echo.error());
  result["echo"] = *echo;

  if (auto opened = open_page(host, kCheapHostPath, script); !opened) {
    return unexpected(opened.error());
  }
  auto cheap_pane = open_pane(app, host, script, kCheapPaneLabel, kCheapInstanceId);
  if (!cheap_pane) return unexpected(cheap_pane.error());
  auto cheap =
      relay_bursts(host, *cheap_pane, kCheapInstanceId, "cheap", options.relay, options.warm);
  if (!cheap) return unexpected(cheap.error());
  result["cheap_host"] = *cheap;
  return result;
}

// The main loop's own view: a 1 ms timer on the main thread records the longest gap between
// its ticks, so a stall of the shell's main thread is told apart from one of a page's process.
struct LoopWatch {
  std::atomic<int64_t> longest_us{0};
  int64_t last_us = 0;  // main thread only
  guint source = 0;     // main thread only
};

gboolean on_loop_tick(gpointer data) {
  auto* watch = static_cast<LoopWatch*>(data);
  const int64_t now = g_get_monotonic_time();
  if (watch->last_us > 0 && now - watch->last_us > watch->longest_us) {
    watch->longest_us = now - watch->last_us;
  }
  watch->last_us = now;
  return G_SOURCE_CONTINUE;
}

// One case of the stall: the probe runs, the sender posts its bodies (none for "quiet"), the
// probe stops. The probe's longest round trip is the longest it was kept waiting, by the shell's
// main thread or by a page's process; the loop watch's longest gap is the main thread's alone.
Result<Json> stall_case(const ws::WebviewRef& probe, const ws::WebviewRef& sender,
                        const Options& options, const std::string& command,
                        const std::string& instance_id, LoopWatch& watch) {
  if (auto started = start_in_page(probe, "probe", {{"instanceId", kUnboundInstanceId}});
      !started) {
    return unexpected(started.error());
  }
  // The probe warms up before the bodies come.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  watch.longest_us = 0;
  Json result;
  if (command.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  } else {
    Json send = {{"command", command},
                 {"instanceId", instance_id},
                 {"epoch", kEpoch},
                 {"count", options.stall_bodies},
                 {"bytes", options.stall_bytes}};
    auto sent = run_in_page(sender, "sendBodies", send, 120000);
    if (!sent) return unexpected(sent.error());
    result["sender"] = *sent;
  }
  result["main_loop_longest_gap_ms"] = static_cast<double>(watch.longest_us.load()) / 1000.0;
  (void)eval_text(probe, "window.__mirevoBench.stopProbe()");
  auto probed = wait_in_page(probe, "probe", 30000);
  if (!probed) return unexpected(probed.error());
  result["probe"] = *probed;
  return result;
}

// The WebKit web processes that are children of this process.
std::set<pid_t> web_processes() {
  std::set<pid_t> found;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string command;
    std::getline(cmdline, command, '\0');
    if (command.find("WebKitWebProcess") == std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream rest(text.substr(end + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) found.insert(std::stoi(name));
  }
  return found;
}

// VmRSS of a process in bytes, 0 when it cannot be read.
uint64_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The host page frozen: its script runs for kFreezeMs without a break while the sender relays
// `count` envelopes of `bytes` to it, kFloodWindow at a time, and the probe runs throughout.
// The host's web process is sampled while it is frozen; after it thaws, every envelope must
// arrive, in order.
Result<Json> frozen_host_case(const ws::WebviewRef& host, const ws::WebviewRef& probe,
                              const ws::WebviewRef& sender, const std::string& run, int bytes,
                              int count, std::optional<pid_t> host_pid) {
  if (auto started = start_in_page(probe, "probe", {{"instanceId", kUnboundInstanceId}});
      !started) {
    return unexpected(started.error());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t baseline = host_pid ? resident_bytes(*host_pid) : 0;
  uint64_t most = baseline;
  if (std::string frozen =
          eval_text(host, "window.__mirevoBench.freeze(" + std::to_string(kFreezeMs) + ")");
      frozen != "true") {
    return unexpected("the host page did not freeze: " + frozen);
  }
  const auto frozen_at = std::chrono::steady_clock::now();
  Json flood = {
      {"instanceId", kSenderInstanceId}, {"epoch", kEpoch}, {"count", count}, {"bytes", bytes},
      {"window", kFloodWindow},          {"run", run}};
  if (auto started = start_in_page(sender, "relayFlood", flood); !started) {
    return unexpected(started.error());
  }
  // Sampled until shortly before the host thaws; the sender's answers so far are those it had
  // while the host took nothing.
  int answered = 0;
  while (std::chrono::steady_clock::now() - frozen_at <
         std::chrono::milliseconds(kFreezeMs - 300)) {
    if (host_pid) most = std::max(most, resident_bytes(*host_pid));
    answered = std::atoi(eval_text(sender, "window.__mirevoBench.floodAnswered").c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto flooded = wait_in_page(sender, "relayFlood", 180000);
  if (!flooded) return unexpected(flooded.error());
  auto counted =
      parse_json(eval_text(host, "window.__mirevoBench.relayCount(" + Json(run).dump() + ")"));
  auto thawed = parse_json(eval_text(host, "window.__mirevoBench.frozen.to ?? null"));
  (void)eval_text(probe, "window.__mirevoBench.stopProbe()");
  auto probed = wait_in_page(probe, "probe", 30000);
  if (!probed) return unexpected(probed.error());
  if (!counted || !counted->is_object() || counted->value("count", 0) != count ||
      counted->value("outOfOrder", -1) != 0 || flooded->value("failed", -1) != 0) {
    return unexpected("run " + run + ": not all delivered in order: " +
                      (counted ? counted->dump() : counted.error()) + " " + flooded->dump());
  }
  Json result;
  result["probe"] = *probed;
  result["sender"] = *flooded;
  result["answered_while_frozen"] = answered;
  if (host_pid) {
    result["host_growth_mb"] = static_cast<double>(most - std::min(most, baseline)) / 1e6;
  }
  const double acked_at = (*flooded)["ack"]["at"].get<double>();
  if (thawed && thawed->is_number()) {
    result["thaw_to_last_ms"] = acked_at - thawed->get<double>();
  }
  return result;
}

// The stall cases on the cheap relay host page: quiet; WebKit's own cost (the bodies to a
// command the policy refuses before any byte is read); the bodies read, decoded and refused
// (an instance nobody binds); read, decoded and written back to the host page; and the host
// page frozen while the sender relays large envelopes to it (`first_web_processes`: those there
// before any pane, the host's among them).
Result<Json> stall_runs(const ws::AppHandle& app, const ws::WebviewRef& host,
                        const std::string& script, const Options& options,
                        const std::set<pid_t>& first_web_processes) {
  // The relay runs leave the host page there; a second load of the same page would be taken
  // for loaded before it starts.
  if (eval_text(host, "location.pathname") != Json(kCheapHostPath).dump()) {
    if (auto opened = open_page(host, kCheapHostPath, script); !opened) {
      return unexpected(opened.error());
    }
  }
  auto probe = open_pane(app, host, script, kProbeLabel, kProbeInstanceId);
  if (!probe) return unexpected(probe.error());
  auto sender = open_pane(app, host, script, kSenderLabel, kSenderInstanceId);
  if (!sender) return unexpected(sender.error());
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  struct Case {
    const char* name;
    const char* command;
    const char* instance_id;
  };
  const Case cases[] = {
      {"quiet", "", ""},
      {"refused_before_reading", "pane_relay_bind", kSenderInstanceId},
      {"decoded_unbound", "pane_relay_to_host", kUnboundInstanceId},
      {"decoded_written_back", "pane_relay_to_host", kSenderInstanceId},
  };
  auto watch = std::make_shared<LoopWatch>();
  (void)ws::run_on_main_thread(
      app, [watch] { watch->source = g_timeout_add(1, on_loop_tick, watch.get()); });
  Json result;
  std::string failed;
  for (const Case& c : cases) {
    auto run = stall_case(*probe, *sender, options, c.command, c.instance_id, *watch);
    if (!run) {
      failed = std::string(c.name) + ": " + run.error();
      break;
    }
    result[c.name] = *run;
  }
  // Removed on the main thread; the watch lives until then.
  (void)ws::run_on_main_thread(app, [watch] { g_source_remove(watch->source); });
  if (!failed.empty()) return unexpected(failed);

  // The host's web process: the one of those there before any pane that is still there.
  std::optional<pid_t> host_pid;
  std::vector<pid_t> host_candidates;
  const std::set<pid_t> now = web_processes();
  std::set_intersection(first_web_processes.begin(), first_web_processes.end(), now.begin(),
                        now.end(), std::back_inserter(host_candidates));
  if (host_candidates.size() == 1) host_pid = host_candidates.front();
  struct Frozen {
    const char* name;
    int bytes;
    int count;
  };
  const Frozen frozen_cases[] = {
      {"frozen_host_16mb", options.stall_bytes, 46},
      {"frozen_host_1mb", 1'000'000, 400},
  };
  for (const Frozen& c : frozen_cases) {
    auto run = frozen_host_case(host, *probe, *sender, c.name, c.bytes, c.count, host_pid);
    if (!run) return unexpected(std::string(c.name) + ": " + run.error());
    result[c.name] = *run;
  }
  return result;
}

Json drive(const ws::AppHandle& app, const Options& options, const std::string& script) {
  Json out;
  Json phases;
  auto fail = [&](const std::string& text) {
    out["ok"] = false;
    out["error"] = text;
    out["phases_since_exec_ms"] = phases;
    return out;
  };

  std::optional<ws::WebviewRef> host;
  if (!wait_until([&] { return (host = find_webview(app, kHostLabel)).has_value(); }, 30000)) {
    return fail("no host webview");
  }
  phases["host_webview_found"] = since_exec_ms();
  if (!wait_until([&] { return eval_text(*host, "location.protocol") == "\"http:\""; }, 30000)) {
    return fail("the host page never reached the local server");
  }
  phases["host_on_server"] = since_exec_ms();
  if (!wait_until(
          [&] {
            return eval_text(*host, "document.readyState === 'complete' && !!window.__SHELL__") ==
                   "true";
          },
          30000)) {
    return fail("the demo UI did not finish loading");
  }
  phases["host_complete"] = since_exec_ms();
  out["phases_since_exec_ms"] = phases;
  // Before any pane: the host page's web process is among these.
  const std::set<pid_t> first_web_processes = web_processes();

  if (options.only_stall) {
    auto stall = stall_runs(app, *host, script, options, first_web_processes);
    if (!stall) return fail(stall.error());
    out["stall"] = *stall;
    out["ok"] = true;
    return out;
  }

  // The round trip in a plain page, as the floor's, then in the demo UI: the page itself
  // weighs on it. No pane is open yet: a visible one slows every webview's round trip.
  Json round_trip = {
      {"command", "pane_layout_is_native"}, {"n", options.calls}, {"warm", options.warm}};
  auto plain = round_trip_in(*host, kCheapHostPath, script, round_trip);
  if (!plain) return fail(plain.error());
  out["round_trip_plain_page"] = *plain;
  auto timed = round_trip_in(*host, "/", script, round_trip);
  if (!timed) return fail(timed.error());
  out["round_trip"] = *timed;

  auto relay = relay_runs(app, *host, script, options);
  if (!relay) return fail(relay.error());
  out["relay"] = *relay;
  auto stall = stall_runs(app, *host, script, options, first_web_processes);
  if (!stall) return fail(stall.error());
  out["stall"] = *stall;
  out["ok"] = true;
  return out;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    std::string value = argv[i + 1];
    auto number = [&](int& into) {
      into = std::atoi(value.c_str());
      return into > 0;
    };
    bool ok = true;
    if (name == "--stage") {
      options.stage = value;
    } else if (name == "--script") {
      options.script = value;
    } else if (name == "--out") {
      options.out = value;
    } else if (name == "--calls") {
      ok = number(options.calls);
    } else if (name == "--warm") {
      ok = number(options.warm);
    } else if (name == "--relay") {
      ok = number(options.relay);
    } else if (name == "--echoes") {
      ok = number(options.echoes);
    } else if (name == "--stall-bytes") {
      ok = number(options.stall_bytes);
    } else if (name == "--stall-bodies") {
      ok = number(options.stall_bodies);
    } else if (name == "--only") {
      options.only_stall = value == "stall";
      ok = options.only_stall;
    } else {
      ok = false;
    }
    if (!ok) return std::nullopt;
  }
  if (argc % 2 == 0 || options.stage.empty() || options.script.empty() || options.out.empty()) {
    return std::nullopt;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  (void)exec_anchor_ns();
  ::signal(SIGPIPE, SIG_IGN);
  auto options = parse_options(argc, argv);
  if (!options) {
    mirevo_web::eprint_line(
        "usage: mirevo-bench-driver --stage DIR --script FILE --out FILE [--calls N] [--warm N] "
        "[--relay N] [--echoes N] [--stall-bytes N] [--stall-bodies N] [--only stall]");
    return 2;
  }
  std::ifstream script_file(options->script);
  std::stringstream script;
  script << script_file.rdbuf();
  if (!script_file || script.str().empty()) {
    mirevo_web::eprint_line("cannot read " + options->script.string());
    return 2;
  }

  // Absolute: the server starts in its own directory, and node is found next to the executable.
  auto app =
      mirevo_web::build_application(fs::absolute(options->stage) / "bin" / "mirevo-web-desktop");
  if (!app) {
    mirevo_web::eprint_line("cannot build the application: " + app.error());
    return 1;
  }
  double built_ms = since_exec_ms();
  ws::AppHandle handle = app->handle();
  try {
    std::thread([handle, options = *options, script = script.str(), built_ms] {
      Json result = drive(handle, options, script);
      result["phases_since_exec_ms"]["application_built"] = built_ms;
      std::ofstream(options.out) << result.dump(2) << "\n";
      ws::app_exit(handle, 0);
    }).detach();
  } catch (const std::system_error& error) {
    mirevo_web::eprint_line(std::string("cannot start the driver thread: ") + error.what());
    return 1;
  }
  ws::run_app(std::move(*app), mirevo_web::handle_run_event);
}
