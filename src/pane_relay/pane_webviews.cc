/*
 * Builds the first script a pane page runs, and finds and places pane windows through the window
 * shell. None of these helpers keeps state. The lookup answers the pane-not-found code; the bounds
 * helper answers the shell's own errors.
 */
#include "pane_relay/pane_webviews.h"

#include "base/json.h"
#include "native_layout/apply.h"
#include "native_layout/geometry.h"
#include "pane_common/errors.h"

namespace mirevo_web::pane_relay {

using pane_common::kPaneWebviewNotFound;

namespace ws = window_shell;

std::string pane_init_script(const std::string& label, std::string_view chrome_boot) {
  // The label goes through the JSON writer so quotes or backslashes in it stay inside one string
  // literal; chrome_boot is appended unchanged, so it runs after the property is fixed.
  return "Object.defineProperty(window,'__MIREVO_SHELL_PANE_LABEL__',{value:" +
         json_write(Json(label)) + ",configurable:false});" + std::string(chrome_boot);
}

Result<ws::WebviewRef> find_pane_webview(const ws::WindowRef& window, std::string_view label) {
  auto found = native_layout::find_webview_by_label(ws::list_window_webviews(window), label);
  if (!found) return unexpected(std::string(kPaneWebviewNotFound));
  return std::move(*found);
}

Status set_pane_window_bounds(const ws::WindowRef& window, double x, double y, double width,
                              double height) {
  if (auto moved = ws::window_set_position(window, {x, y}); !moved) return moved;
  return ws::window_set_size(
      window, {native_layout::at_least(1, width), native_layout::at_least(1, height)});
}

}  // namespace mirevo_web::pane_relay
