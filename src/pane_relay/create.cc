// pane_webview_window_create: a child webview of window "main" (native) or a pane window of its
// own (separate windows). The command runs on a worker, the create itself as one main-thread task.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "native_layout/apply.h"
#include "native_layout/geometry.h"
#include "native_layout/state.h"
#include "pane_common/errors.h"
#include "pane_common/hosting.h"
#include "pane_common/labels.h"
#include "pane_relay/debug_log.h"
#include "pane_relay/pane_webviews.h"
#include "pane_relay/state.h"
#include "pane_relay/webview_commands.h"
#include "url/url.h"

namespace mirevo_web::pane_relay {

using pane_common::code_error;
using pane_common::kMainLabel;
using pane_common::kPaneLayoutHostNotFound;
using pane_common::kPaneWebviewCreateChannelClosed;
using pane_common::kPaneWebviewInvalidUrl;
using pane_common::require_host_caller;
using pane_common::require_pane_label;

namespace ws = window_shell;
using native_layout::at_least;
using native_layout::LayoutRect;
using native_layout::NativeWebviewLayoutManager;

namespace {

const char* bool_text(bool value) { return value ? "true" : "false"; }

// What the native and the separate-window roads share once the arguments are checked: the
// page's arguments and what follows from them.
struct PaneRequest {
  const PaneCreateArgs& args;  // the caller's, which outlive the create
  std::string url;             // args.url parsed, serialised again
  std::string init_script;
  bool after_hide_all = false;  // a hide-all came after the call: made hidden, the mode left alone

  bool visible() const { return args.visible && !after_hide_all; }
};

ws::WebviewOptions pane_webview_options(const PaneRequest& request) {
  ws::WebviewOptions options;
  options.label = request.args.label;
  options.url = ws::WebviewUrl::external(request.url);
  options.init_scripts.push_back(ws::InitScript{request.init_script, true});
  return options;
}

std::string placement_text(const PaneRequest& request, bool slot) {
  return "label=" + request.args.label + " visible=" + bool_text(request.visible()) +
         " slot=" + bool_text(slot);
}

// Main thread, in one task, so that a hide-all comes wholly before or after it.
Status create_native_pane(const ws::AppHandle& app, NativeWebviewLayoutManager& layout,
                          const PaneRequest& request) {
  auto main = ws::get_window(app, std::string(kMainLabel));
  if (!main) return code_error(kPaneLayoutHostNotFound);
  // The host page stays full-screen under a hide-all that followed the call.
  if (!request.after_hide_all) {
    native_layout::set_layout_mode(layout, native_layout::LayoutMode::Workspace);
  }
  auto size = ws::window_inner_size(*main);
  if (!size) return unexpected(std::move(size).error());
  auto scale = ws::window_scale_factor(*main);
  if (!scale) return unexpected(std::move(scale).error());
  auto [width, height] = native_layout::logical_window_size(size->width, size->height, *scale);
  const std::optional<LayoutRect> content_slot =
      native_layout::current_content_slot(layout, width, height);
  const bool slot = content_slot.has_value();
  // Without a slot the pane waits as one pixel in the bottom-right corner.
  const LayoutRect rect =
      content_slot.value_or(LayoutRect{std::max(width - 1, 0.0), std::max(height - 1, 0.0), 1, 1});

  auto existing =
      native_layout::find_webview_by_label(ws::list_window_webviews(*main), request.args.label);
  if (existing) {
    // The pane keeps the script it was created with; the layout places it again.
    if (auto navigated = ws::webview_navigate(*existing, request.url); !navigated) return navigated;
    relay_debug_log("create REUSED " + placement_text(request, slot));
    native_layout::upsert_pane_slot(layout, request.args.label, request.visible());
    native_layout::invalidate_applied_layout(layout);
    if (auto applied = native_layout::apply_pane_layout(layout, app); !applied) return applied;
    if (request.visible() && slot) {
      (void)ws::webview_show(*existing);
      (void)ws::webview_set_focus(*existing);
    }
    return {};
  }

  auto created = ws::add_child_webview(*main, pane_webview_options(request), {rect.x, rect.y},
                                       {at_least(1, rect.width), at_least(1, rect.height)});
  if (!created) return unexpected(std::move(created).error());
  relay_debug_log("create ADD_CHILD ok " + placement_text(request, slot));
  if (auto fixed = ws::webview_set_auto_resize(*created, false); !fixed) return fixed;
  native_layout::upsert_pane_slot(layout, request.args.label, request.visible());
  native_layout::invalidate_applied_layout(layout);
  if (auto applied = native_layout::apply_pane_layout(layout, app); !applied) return applied;
  if (request.visible() && slot) {
    if (auto shown = ws::webview_show(*created); !shown) return shown;
    (void)ws::webview_set_focus(*created);
  } else {
    (void)ws::webview_hide(*created);
  }
  return {};
}

// Main thread. Pane windows always end up ignoring the pointer, even when shown: only the
// "show" action lets clicks reach them.
Status create_pane_window(const ws::AppHandle& app, const PaneRequest& request) {
  auto host = ws::get_webview_window(app, std::string(kMainLabel));
  if (!host) return code_error(kPaneLayoutHostNotFound);
  const PaneCreateArgs& args = request.args;
  const ws::WindowRef pane{app, args.label};
  if (auto existing = ws::get_webview_window(app, args.label)) {
    (void)ws::window_hide(pane);
    if (auto ignored = ws::window_set_ignore_cursor_events(pane, true); !ignored) return ignored;
    if (auto placed = set_pane_window_bounds(pane, args.x, args.y, args.width, args.height);
        !placed) {
      return placed;
    }
    if (auto navigated = ws::webview_navigate(*existing, request.url); !navigated) return navigated;
    if (request.visible()) return ws::window_show(pane);
    return {};
  }

  ws::WindowOptions options;
  options.label = args.label;
  options.parent_label = host->window_label;
  options.inner_size = {at_least(1, args.width), at_least(1, args.height)};
  options.position = ws::LogicalPosition{args.x, args.y};
  options.visible = request.visible();
  options.resizable = false;
  options.decorations = false;
  options.focused = false;
  options.skip_taskbar = true;
  auto built = ws::build_webview_window(app, options, pane_webview_options(request));
  if (!built) return unexpected(std::move(built).error());
  return ws::window_set_ignore_cursor_events(pane, true);
}

}  // namespace

Status pane_webview_window_create(const ws::WindowRef& window, const ws::AppHandle& app,
                                  PaneRelayState& state, NativeWebviewLayoutManager& layout,
                                  const PaneCreateArgs& args) {
  const uint64_t asked_at = args.hide_alls_when_asked.value_or(state.hide_alls.load());
  if (auto host = require_host_caller(window.label); !host) return host;
  if (auto label = require_pane_label(args.label); !label) return label;
  auto parsed = url::parse(args.url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    return code_error(kPaneWebviewInvalidUrl);
  }
  const pane_common::PaneHosting hosting = app.state<pane_common::PaneHosting>();
  PaneRequest request{args, url::href(*parsed), {}};
  const std::string_view chrome_boot = args.chrome_boot ? *args.chrome_boot : std::string_view();
  relay_debug_log("create label=" + args.label + " url=" + request.url + " native_child=" +
                  bool_text(hosting.native) + " boot_len=" + std::to_string(chrome_boot.size()));
  request.init_script = pane_init_script(args.label, chrome_boot);

  // One main-thread task, so that a hide-all comes wholly before or after it: one that came since
  // the call arrived leaves the pane hidden.
  Status created;
  Status ran = ws::run_on_main_thread_and_wait(app, [&] {
    request.after_hide_all = state.hide_alls.load() != asked_at;
    created = hosting.native ? create_native_pane(app, layout, request)
                             : create_pane_window(app, request);
  });
  // The task did not run (the loop has ended) or did not finish.
  if (!ran) return code_error(kPaneWebviewCreateChannelClosed);
  return created;
}

}  // namespace mirevo_web::pane_relay
