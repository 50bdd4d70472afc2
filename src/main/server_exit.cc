#include "main/server_exit.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/eprint.h"
#include "main/app_state.h"
#include "main/failure_report.h"
#include "main/failure_texts.h"
#include "main/navigation.h"
#include "server_supervisor/server_supervisor.h"
#include "window_shell/runtime.h"

namespace mirevo_web {
namespace {

// Blocking pool: reports the supervisor's server if it has ended on its own, on the start page
// that `start_page` loads. A server the shell stopped (retry, quit, signals, exit) was taken out
// under the lock first and is never reported.
void report_server_exit(const window_shell::AppHandle& app,
                        const std::optional<StartPageVisit>& start_page) {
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
  if (start_page) {
    if (Status shown = await_start_page(*start_page); !shown) {
      eprint_line("[desktop] 无法返回启动页: " + shown.error());
    }
  }
  present_server_exit(app, title, detail);
  // Helpers the server left behind would otherwise outlive the shell's graceful exit.
  server_supervisor::end_server_remnants(ended->group);
}

}  // namespace

void watch_server_exit(const window_shell::AppHandle& app, UniqueFd server_end,
                       uint64_t ui_binding) {
  // Weak: a watch that outlives the application does nothing.
  std::weak_ptr<window_shell::AppCore> weak = app.core_ptr();
  window_shell::run_on_main_thread_when_readable(app, std::move(server_end), [weak, ui_binding] {
    auto core = weak.lock();
    if (!core) return;
    window_shell::AppHandle app(std::move(core));
    // Taken out by the shell, or replaced by a later start: that road reports, if anything.
    if (!forget_ui_origin_of(*app.state<AppState>().ui_origin, ui_binding)) return;
    // Before the last words: whatever takes the freed port must find the host page gone.
    auto start_page = send_host_to_start_page(app);
    if (!start_page) eprint_line("[desktop] 无法返回启动页: " + start_page.error());
    std::optional<StartPageVisit> visit;
    if (start_page) visit = std::move(*start_page);
    // The reaction waits for the supervisor lock, which a start holds for up to a minute.
    (void)window_shell::run_on_blocking_pool([app, visit] { report_server_exit(app, visit); });
  });
}

}  // namespace mirevo_web
