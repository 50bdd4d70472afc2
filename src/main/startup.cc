#include "main/startup.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/bench_trace.h"
#include "base/eprint.h"
#include "base/fd.h"
#include "base/text.h"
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

bool exit_requested(AppState& state) {
  std::lock_guard lock(state.exit_requested.mutex);
  return state.exit_requested.value;
}

}  // namespace

void run_startup_sequence(const window_shell::AppHandle& app) {
  bench_trace("startup_run_start");
  AppState& state = app.state<AppState>();
  // An earlier run's failure is no longer the news for a page that loads from now on.
  forget_startup_error(app);

  std::optional<std::filesystem::path> exe_dir;
  if (auto exe = window_shell::executable_path(app); exe && exe->has_parent_path()) {
    exe_dir = exe->parent_path();
  }
  std::optional<std::filesystem::path> resource_dir = window_shell::resource_dir(app);

  if (!exe_dir) {
    present_startup_error(app, "无法定位应用组件",
                          "无法定位应用可执行文件所在目录，从而找不到随包 Node 运行时。");
    return;
  }
  std::filesystem::path node = *exe_dir / "node";
  if (!resource_dir) {
    present_startup_error(app, "无法定位应用组件",
                          "打包态无法定位自包含产物：缺少资源目录。应用可能已损坏，请重新安装。");
    return;
  }
  std::filesystem::path payload_dir = *resource_dir / "payload";

  std::optional<EarlyUnpack> early;
  {
    std::lock_guard lock(state.early_unpack.mutex);
    early.swap(state.early_unpack.value);
  }
  auto unpacked = unpack_for_run(std::move(early), node, payload_dir, state.unpackers);
  if (!unpacked) {
    // An unpacker that the exit has ended is the exit, not a failed start.
    if (exit_requested(state)) return;
    auto [title, detail] = runtime_payload::describe_payload_error(unpacked.error());
    present_startup_error(app, title, detail);
    return;
  }
  if (unpacked->unpacked) {
    eprint_line("[desktop] 首次启动，已解包运行时 → " + unpacked->runtime_dir);
  }

  auto config = server_supervisor::build_server_config(unpacked->server_js, node);

  // Held for the start: stopping the previous server, the port choice, the spawn and the
  // readiness wait; then the new server's pidfds, taken while nobody else can reap it, one for
  // the watch of its end and one that its origin is bound to.
  std::optional<UniqueFd> server_end;
  uint64_t ui_binding = 0;
  auto started = [&] {
    std::lock_guard lock(state.supervisor.mutex);
    // Not ours from before the stop on: a program that takes the old port meanwhile is no one's.
    forget_ui_origin(*state.ui_origin);
    auto result = server_supervisor::start_server(state.supervisor.value, config);
    if (result) {
      const ChildProcess& child = *state.supervisor.value.child;
      if (auto pidfd = child.open_pidfd()) server_end = std::move(*pidfd);
      auto bound_to = child.open_pidfd();
      auto parsed = url::parse(*result);
      ui_binding = bind_ui_origin(
          *state.ui_origin,
          url_origin_text(parsed ? std::optional<url::Url>(std::move(*parsed)) : std::nullopt),
          bound_to ? std::move(*bound_to) : UniqueFd());
    }
    return result;
  }();
  if (!started) {
    auto [title, detail] = describe_start_error(started.error());
    present_startup_error(app, title, detail);
    return;
  }
  const std::string& server_url = *started;

  // An overlapping run may have failed meanwhile; the server's UI must not be handed that.
  forget_startup_error(app);
  runtime_payload::spawn_runtime_gc(node, payload_dir, unpacked->runtime_root,
                                    unpacked->runtime_dir);
  bench_trace("navigation_start");
  auto navigated = navigate_host_webview(app, server_url);
  bench_trace("navigation_requested");
  if (!navigated && !exit_requested(state)) {
    // Once an exit is under way the loop may be gone; that is the exit, not a failed start.
    present_startup_error(app, "无法加载本地界面", navigated.error());
  }
  // After the navigation, so a server that ends at once still sends the page back last.
  if (server_end) watch_server_exit(app, std::move(*server_end), ui_binding);
}

void startup_task(const window_shell::AppHandle& app) { run_startup_sequence(app); }

}  // namespace mirevo_web
