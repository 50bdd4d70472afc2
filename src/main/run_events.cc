#include "main/run_events.h"

#include <mutex>
#include <thread>

#include "base/guarded.h"
#include "main/app_state.h"
#include "native_layout/layout_commands.h"
#include "pane_common/labels.h"
#include "runtime_payload/runtime_payload.h"
#include "server_supervisor/server_supervisor.h"
#include "window_shell/runtime.h"

namespace mirevo_web {
namespace {

// Stops the server (after any start in progress) and the unpackers, then asks to exit with 0.
void stop_server_task(window_shell::AppHandle app) {
  AppState& state = app.state<AppState>();
  // Beside the server's stop, not behind it: a start in progress may hold the server's lock for
  // its readiness wait, and the two stops then take no longer than one.
  // One that throws must not keep the exit from going on.
  std::thread unpackers([&state] {
    run_guarded("[desktop] 结束解包进程时抛出异常",
                [&] { runtime_payload::end_running_unpackers(*state.unpackers); });
  });
  {
    std::lock_guard lock(state.supervisor.mutex);
    // The host page may stay up for the stop's seconds; whatever takes the port then is no one's.
    forget_ui_origin(*state.ui_origin);
    server_supervisor::stop_server(state.supervisor.value);
  }
  unpackers.join();
  window_shell::app_exit(app, 0);
}

void on_exit_requested(const window_shell::AppHandle& app, window_shell::RunEvent& event) {
  AppState& state = app.state<AppState>();
  bool already_requested = false;
  {
    std::lock_guard lock(state.exit_requested.mutex);
    already_requested = state.exit_requested.value;
    state.exit_requested.value = true;
  }
  if (already_requested) return;
  // A restart request passes; every other first request waits for the server's stop.
  if (event.exit_code != window_shell::kRestartExitCode) event.prevent_exit();
  // Its own thread: the pools may be full of page work (retries) that would delay the exit.
  window_shell::spawn_thread([app] { stop_server_task(app); });
}

void on_exit(const window_shell::AppHandle& app) {
  AppState& state = app.state<AppState>();
  runtime_payload::end_running_unpackers(*state.unpackers);
  std::lock_guard lock(state.supervisor.mutex);
  forget_ui_origin(*state.ui_origin);
  server_supervisor::stop_server(state.supervisor.value);
}

}  // namespace

void handle_run_event(const window_shell::AppHandle& app, window_shell::RunEvent& event) {
  using Kind = window_shell::RunEvent::Kind;
  using window_shell::WindowEventKind;
  switch (event.kind) {
    case Kind::ExitRequested:
      on_exit_requested(app, event);
      return;
    case Kind::Exit:
      on_exit(app);
      return;
    case Kind::WindowEvent:
      if (event.window_label != pane_common::kMainLabel) return;
      if (event.window_event == WindowEventKind::Resized ||
          event.window_event == WindowEventKind::Moved ||
          event.window_event == WindowEventKind::ScaleFactorChanged) {
        native_layout::on_main_window_event(app, event.window_event);
      }
      return;
  }
}

}  // namespace mirevo_web
