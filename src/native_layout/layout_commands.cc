// The four layout commands over the window shell: the bodies with the real window and the
// application's hosting mode.
#include "native_layout/layout_commands.h"

#include "native_layout/apply.h"
#include "native_layout/command_bodies.h"
#include "pane_common/hosting.h"

namespace mirevo_web::native_layout {

namespace ws = window_shell;

Status pane_layout_set_mode(const ws::WindowRef& window, const ws::AppHandle& app,
                            NativeWebviewLayoutManager& manager, const std::string& mode) {
  return pane_layout_set_mode(std::string_view(window.label), manager, std::string_view(mode),
                              [&] { return apply_pane_layout(manager, app); });
}

Status pane_layout_set_metrics(const ws::WindowRef& window, const ws::AppHandle& app,
                               NativeWebviewLayoutManager& manager, const LayoutMetrics& metrics) {
  return pane_layout_set_metrics(std::string_view(window.label), manager, metrics,
                                 [&] { return apply_pane_layout(manager, app); });
}

Result<bool> pane_layout_is_native(const ws::WindowRef& window) {
  return pane_layout_is_native(std::string_view(window.label),
                               window.app.state<pane_common::PaneHosting>().native);
}

Result<std::string> pane_layout_debug_state(const ws::WindowRef& window,
                                            NativeWebviewLayoutManager& manager) {
  auto report = pane_layout_debug_state(std::string_view(window.label), manager,
                                        window.app.state<pane_common::PaneHosting>().native,
                                        [&]() -> Result<WindowReading> {
                                          auto size = ws::window_inner_size(window);
                                          if (!size) return unexpected(std::move(size).error());
                                          auto scale = ws::window_scale_factor(window);
                                          if (!scale) return unexpected(std::move(scale).error());
                                          return WindowReading{size->width, size->height, *scale};
                                        });
  if (!report) return unexpected(std::move(report).error());
  // Only numbers, null and the mode's wire name: nothing that the writer could refuse.
  return report->dump();
}

void on_main_window_event(const ws::AppHandle& app, ws::WindowEventKind kind) {
  const pane_common::PaneHosting hosting = app.state<pane_common::PaneHosting>();
  const std::string_view host = pane_common::host_page_label(hosting);
  switch (kind) {
    case ws::WindowEventKind::Resized:
    case ws::WindowEventKind::ScaleFactorChanged:
      // The host page hears of the change even when the application failed.
      if (hosting.native) (void)apply_pane_layout(app.state<NativeWebviewLayoutManager>(), app);
      (void)emit_pane_host_layout(app, host);
      return;
    case ws::WindowEventKind::Moved:
      // Native panes move with their window; pane windows must be placed again by the host.
      if (!hosting.native) (void)emit_pane_host_layout(app, host);
      return;
    case ws::WindowEventKind::Other:
      return;
  }
}

}  // namespace mirevo_web::native_layout
