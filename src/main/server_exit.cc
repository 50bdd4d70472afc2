#include "main/server_exit.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/eprint.h"
#include "main/app_state.h"
#include "main/navigation.h"
#include "main/start_error.h"
#include "main/startup_error.h"
#include "server_supervisor/server_supervisor.h"
#include "window_shell/runtime.h"

namespace mirevo_web {
void report_server_exit(const window_shell::AppHandle& app) {
  AppState& state = app.state<AppState>();
  std::optional<server_supervisor::ServerExit> ended;
  {
    std::lock_guard lock(state.supervisor.mutex);
    ended = server_supervisor::take_ended_server(state.supervisor.value);
  }
  if (!ended) return;
  std::string tail = ended->tail ? server_supervisor::copy_output_tail_at_end(
                                       ended->tail, server_supervisor::kLastWordsWait)
                                 : "";
  auto [title, detail] = describe_server_exit(ended->status, tail);
  if (Status shown = show_start_page(app); !shown) {
    eprint_line("[desktop] 无法返回启动页: " + shown.error());
  }
  present_server_exit(app, title, detail);
  // Helpers the server left behind would otherwise outlive the shell's graceful exit.
  server_supervisor::end_server_remnants(ended->group);
}

void watch_server_exit(const window_shell::AppHandle& app, UniqueFd server_end) {
  // Weak: a watch that outlives the application does nothing.
  std::weak_ptr<window_shell::AppCore> weak = app.core_ptr();
  window_shell::run_on_main_thread_when_readable(app, std::move(server_end), [weak] {
    auto core = weak.lock();
    if (!core) return;
    // The reaction waits for the supervisor lock, which a start holds for up to a minute.
    (void)window_shell::run_on_blocking_pool(
        [app = window_shell::AppHandle(std::move(core))] { report_server_exit(app); });
  });
}

}  // namespace mirevo_web
