/*
 * Applies the pane layout to the real child webviews of window "main". It reads the window's inner
 * size and scale factor, then hands apply_pane_layout_with a listing callback and a runner whose
 * operations address webviews by their index in that listing. It also finds a webview by label and
 * sends the host-layout event.
 */
#include "native_layout/apply.h"

#include <cstdint>
#include <string>

#include "native_layout/diagnostics.h"
#include "native_layout/plan.h"
#include "pane_common/errors.h"
#include "pane_common/hosting.h"
#include "window_shell/events.h"

namespace mirevo_web::native_layout {

namespace ws = window_shell;

Status apply_pane_layout(NativeWebviewLayoutManager& manager, const ws::AppHandle& app) {
  // Without native hosting no child webview is placed, so the call succeeds at once.
  if (!app.state<pane_common::PaneHosting>().native) return {};
  auto window = ws::get_window(app, std::string(pane_common::kMainLabel));
  if (!window) return pane_common::code_error(pane_common::kPaneLayoutHostNotFound);
  auto size = ws::window_inner_size(*window);
  if (!size) return unexpected(std::move(size).error());
  auto scale = ws::window_scale_factor(*window);
  if (!scale) return unexpected(std::move(scale).error());

  // Filled by the listing, which the plan asks for after it has copied the state.
  std::vector<ws::WebviewRef> webviews;
  // The runner's indices point into this vector, so the listing must run before any runner
  // operation; labels are returned in the same order as the refs.
  auto list_webviews = [&] {
    webviews = ws::list_window_webviews(*window);
    std::vector<std::string> labels;
    labels.reserve(webviews.size());
    for (const ws::WebviewRef& webview : webviews) labels.push_back(webview.label);
    return labels;
  };
  // Copied once, so every bounds conversion uses the scale that was read along with the size.
  const double reported_scale = *scale;
  LayoutOpRunner runner;
  runner.set_bounds = [&](size_t index, const LayoutRect& bounds) {
    return ws::webview_set_bounds(webviews[index], {bounds.x, bounds.y},
                                  {bounds.width, bounds.height});
  };
  runner.show = [&](size_t index) { return ws::webview_show(webviews[index]); };
  runner.hide = [&](size_t index) { return ws::webview_hide(webviews[index]); };
  runner.focus = [&](size_t index) { return ws::webview_set_focus(webviews[index]); };
  runner.logical_bounds = [&](size_t index) -> std::optional<LayoutRect> {
    auto bounds = ws::webview_bounds(webviews[index]);
    if (!bounds) return std::nullopt;
    // The shell reports integer physical pixels, which are turned into logical values with that
    // scale; a webview whose bounds can't be read gives none rather than failing the run.
    LayoutRect physical{static_cast<double>(bounds->x), static_cast<double>(bounds->y),
                        static_cast<double>(bounds->width), static_cast<double>(bounds->height)};
    return to_logical(physical, reported_scale);
  };
  return apply_pane_layout_with(manager, size->width, size->height, reported_scale, list_webviews,
                                runner);
}

std::optional<ws::WebviewRef> find_webview_by_label(const std::vector<ws::WebviewRef>& webviews,
                                                    std::string_view label) {
  // First match wins, so with duplicate labels the earliest in the listing is returned.
  for (const ws::WebviewRef& webview : webviews) {
    if (webview.label == label) return webview;
  }
  return std::nullopt;
}

Status emit_pane_host_layout(const ws::AppHandle& app, std::string_view label) {
  // The payload is the JSON text null.
  return ws::emit_to_label(app, label, kPaneHostLayoutEvent, "null");
}

}  // namespace mirevo_web::native_layout
