#include "main/startup.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/bench_trace.h"
#include "base/eprint.h"
#include "base/fd.h"
#include "main/app_state.h"
#include "main/early_unpack.h"
#include "main/failure_report.h"
#include "main/failure_texts.h"
#include "main/navigation.h"
#include "main/server_exit.h"
#include "runtime_payload/runtime_payload.h"
#include "server_supervisor/server_supervisor.h"
#include "url/url.h"

namespace mirevo_web {
namespace {

// Where a run stops short: the failure it presents, or none once an exit is under way (that is
// the exit, not a failed start).
struct Failure {
  std::string title;
  std::string detail;
};
using Stop = std::optional<Failure>;
template <typename T>
using Step = Result<T, Stop>;

Stop failure(std::pair<std::string, std::string> text) {
  return Failure{std::move(text.first), std::move(text.second)};
}

bool exit_requested(AppState& state) {
  std::lock_guard lock(state.exit_requested.mutex);
  return state.exit_requested.value;
}

// The installed files the run starts from.
struct Installation {
  std::filesystem::path node;
  std::filesystem::path payload_dir;
};

Step<Installation> find_installation(const window_shell::AppHandle& app) {
  std::optional<std::filesystem::path> exe_dir;
  if (auto exe = window_shell::executable_path(app); exe && exe->has_parent_path()) {
    exe_dir = exe->parent_path();
  }
  std::optional<std::filesystem::path> resource_dir = window_shell::resource_dir(app);
  if (!exe_dir) {
    return unexpected(failure(
        {"无法定位应用组件", "无法定位应用可执行文件所在目录，从而找不到随包 Node 运行时。"}));
  }
  if (!resource_dir) {
    return unexpected(
        failure({"无法定位应用组件",
                 "打包态无法定位自包含产物：缺少资源目录。应用可能已损坏，请重新安装。"}));
  }
  return Installation{*exe_dir / "node", *resource_dir / "payload"};
}

// The early unpacker's answer for the first run that comes for it, a fresh unpacker's otherwise.
Step<runtime_payload::UnpackResult> unpack(AppState& state, const Installation& installation) {
  std::optional<EarlyUnpack> early;
  {
    std::lock_guard lock(state.early_unpack.mutex);
    early.swap(state.early_unpack.value);
  }
  auto unpacked = unpack_for_run(std::move(early), installation.node, installation.payload_dir,
                                 state.unpackers);
  if (!unpacked) {
    // An unpacker that the exit has ended is the exit, not a failed start.
    if (exit_requested(state)) return unexpected(Stop());
    return unexpected(failure(runtime_payload::describe_payload_error(unpacked.error())));
  }
  if (unpacked->unpacked) {
    eprint_line("[desktop] 首次启动，已解包运行时 → " + unpacked->runtime_dir);
  }
  return std::move(*unpacked);
}

// A server that answered its readiness probe, with its pidfd for the watch of its end and the
// binding of its origin.
struct StartedServer {
  std::string url;
  std::optional<UniqueFd> end;
  uint64_t ui_binding = 0;
};

// Held for the start: stopping the previous server, the port choice, the spawn and the
// readiness wait; then the new server's pidfds, taken while nobody else can reap it, one for the
// watch of its end and one that its origin is bound to.
Step<StartedServer> start_under_lock(AppState& state,
                                     const server_supervisor::ServerConfig& config) {
  std::lock_guard lock(state.supervisor.mutex);
  // Not ours from before the stop on: a program that takes the old port meanwhile is no one's.
  forget_ui_origin(*state.ui_origin);
  auto url = server_supervisor::start_server(state.supervisor.value, config);
  if (!url) return unexpected(failure(describe_start_error(url.error())));
  StartedServer started{std::move(*url), std::nullopt, 0};
  const ChildProcess& child = *state.supervisor.value.child;
  if (auto pidfd = child.open_pidfd()) started.end = std::move(*pidfd);
  auto bound_to = child.open_pidfd();
  auto parsed = url::parse(started.url);
  started.ui_binding = bind_ui_origin(
      *state.ui_origin,
      url_origin_text(parsed ? std::optional<url::Url>(std::move(*parsed)) : std::nullopt),
      bound_to ? std::move(*bound_to) : UniqueFd());
  return started;
}

// The host page goes to the server's user interface, and the server's end is watched from now.
Step<void> go_live(const window_shell::AppHandle& app, AppState& state,
                   const Installation& installation, const runtime_payload::UnpackResult& unpacked,
                   StartedServer started) {
  // An overlapping run may have failed meanwhile; the server's UI must not be handed that.
  forget_startup_error(app);
  runtime_payload::spawn_runtime_gc(installation.node, installation.payload_dir,
                                    unpacked.runtime_root, unpacked.runtime_dir);
  bench_trace("navigation_start");
  Status navigated = navigate_host_webview(app, started.url);
  bench_trace("navigation_requested");
  // After the navigation, so a server that ends at once still sends the page back last.
  if (started.end) watch_server_exit(app, std::move(*started.end), started.ui_binding);
  if (navigated) return {};
  // Once an exit is under way the loop may be gone; that is the exit, not a failed start.
  if (exit_requested(state)) return unexpected(Stop());
  return unexpected(failure({"无法加载本地界面", std::move(navigated).error()}));
}

Step<void> run_steps(const window_shell::AppHandle& app, AppState& state) {
  auto installation = find_installation(app);
  if (!installation) return unexpected(std::move(installation).error());
  // Read while the unpacker runs (the first run's has run since the process began): the
  // server's spawn waits for neither then.
  std::optional<std::string> credential = server_supervisor::read_server_credential();
  auto unpacked = unpack(state, *installation);
  if (!unpacked) return unexpected(std::move(unpacked).error());
  auto config = server_supervisor::build_server_config(unpacked->server_js, installation->node,
                                                       std::move(credential));
  auto started = start_under_lock(state, config);
  if (!started) return unexpected(std::move(started).error());
  return go_live(app, state, *installation, *unpacked, std::move(*started));
}

}  // namespace

void run_startup_sequence(const window_shell::AppHandle& app) {
  bench_trace("startup_run_start");
  // An earlier run's failure is no longer the news for a page that loads from now on.
  forget_startup_error(app);
  Step<void> ran = run_steps(app, app.state<AppState>());
  if (!ran && ran.error()) present_startup_error(app, ran.error()->title, ran.error()->detail);
}

void startup_task(const window_shell::AppHandle& app) { run_startup_sequence(app); }

}  // namespace mirevo_web
