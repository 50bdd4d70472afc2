// pane_webview_window_control, pane_webview_hide_all and pane_webview_cleanup, in both hosting
// modes. They are commands of the main thread, and the start page's hide-all runs there too, so
// each window operation runs at once, in the order written.
#include <optional>
#include <string>
#include <string_view>

#include "native_layout/apply.h"
#include "native_layout/state.h"
#include "pane_common/errors.h"
#include "pane_common/hosting.h"
#include "pane_common/labels.h"
#include "pane_relay/pane_webviews.h"
#include "pane_relay/state.h"
#include "pane_relay/webview_commands.h"

namespace mirevo_web::pane_relay {

using pane_common::code_error;
using pane_common::has_pane_prefix;
using pane_common::kMainLabel;
using pane_common::kPaneLayoutHostNotFound;
using pane_common::kPaneWebviewInvalidAction;
using pane_common::kPaneWebviewNotFound;
using pane_common::require_host_caller;
using pane_common::require_pane_label;

namespace ws = window_shell;
using native_layout::LayoutMode;
using native_layout::NativeWebviewLayoutManager;

namespace {

enum class PaneAction { Show, Hide, Focus, Close, Reload, SetBounds };

// Exact, case-sensitive names only.
std::optional<PaneAction> parse_action(std::string_view action) {
  if (action == "show") return PaneAction::Show;
  if (action == "hide") return PaneAction::Hide;
  if (action == "focus") return PaneAction::Focus;
  if (action == "close") return PaneAction::Close;
  if (action == "reload") return PaneAction::Reload;
  if (action == "set-bounds") return PaneAction::SetBounds;
  return std::nullopt;
}

// False when the request carries a revision that is not newer than the stored one. An accepted
// revision is stored at once, so a later failure of the same call keeps it.
bool newer_bounds_request(PaneRelayState& state, const PaneControlArgs& args) {
  if (!args.revision) return true;
  return accept_bounds_revision(state, args.label, *args.revision);
}

Status control_native_pane(const ws::AppHandle& app, PaneRelayState& state,
                           NativeWebviewLayoutManager& layout, const PaneControlArgs& args) {
  auto main = ws::get_window(app, std::string(kMainLabel));
  if (!main) return code_error(kPaneLayoutHostNotFound);
  auto action = parse_action(args.action);
  if (!action) return code_error(kPaneWebviewInvalidAction);

  if (*action == PaneAction::SetBounds) {
    // The layout manager alone places native panes; the request only triggers a new layout.
    if (!newer_bounds_request(state, args)) return {};
    if (auto pane = find_pane_webview(*main, args.label); !pane) {
      return unexpected(std::move(pane).error());
    }
    return native_layout::apply_pane_layout(layout, app);
  }

  auto pane = find_pane_webview(*main, args.label);
  if (!pane) return unexpected(std::move(pane).error());
  switch (*action) {
    case PaneAction::Show:
      native_layout::set_layout_mode(layout, LayoutMode::Workspace);
      native_layout::set_pane_visible(layout, args.label, true);
      native_layout::invalidate_applied_layout(layout);
      if (auto applied = native_layout::apply_pane_layout(layout, app); !applied) return applied;
      if (auto shown = ws::webview_show(*pane); !shown) return shown;
      (void)ws::webview_set_focus(*pane);
      return {};
    case PaneAction::Hide:
      native_layout::set_pane_visible(layout, args.label, false);
      return ws::webview_hide(*pane);
    case PaneAction::Focus:
      return ws::webview_set_focus(*pane);
    case PaneAction::Close:
      (void)ws::webview_hide(*pane);
      native_layout::remove_pane_slot(layout, args.label);
      return ws::webview_close(*pane);
    case PaneAction::Reload:
      return ws::webview_reload(*pane);
    case PaneAction::SetBounds:
      break;
  }
  return {};
}

Status control_pane_window(const ws::AppHandle& app, PaneRelayState& state,
                           const PaneControlArgs& args) {
  auto webview = ws::get_webview_window(app, args.label);
  if (!webview) return code_error(kPaneWebviewNotFound);
  const ws::WindowRef pane{app, args.label};
  auto action = parse_action(args.action);
  if (!action) return code_error(kPaneWebviewInvalidAction);
  switch (*action) {
    case PaneAction::Show:
      if (auto shown = ws::window_show(pane); !shown) return shown;
      return ws::window_set_ignore_cursor_events(pane, false);
    case PaneAction::Hide:
      (void)ws::window_set_ignore_cursor_events(pane, true);
      return ws::window_hide(pane);
    case PaneAction::Focus:
      return ws::window_set_focus(pane);
    case PaneAction::Close:
      (void)ws::window_hide(pane);
      if (auto closed = ws::window_close(pane); !closed) return closed;
      // A pane window created again under this label starts its revisions afresh.
      forget_bounds_revision(state, args.label);
      return {};
    case PaneAction::Reload:
      return ws::webview_reload(*webview);
    case PaneAction::SetBounds: {
      if (!newer_bounds_request(state, args)) return {};
      auto x = require_valid_bounds(args.x);
      if (!x) return unexpected(std::move(x).error());
      auto y = require_valid_bounds(args.y);
      if (!y) return unexpected(std::move(y).error());
      auto width = require_valid_bounds(args.width);
      if (!width) return unexpected(std::move(width).error());
      auto height = require_valid_bounds(args.height);
      if (!height) return unexpected(std::move(height).error());
      return set_pane_window_bounds(pane, *x, *y, *width, *height);
    }
  }
  return {};
}

// The child webviews of window "main" that are panes; none without that window.
std::vector<ws::WebviewRef> native_panes(const ws::AppHandle& app) {
  std::vector<ws::WebviewRef> panes;
  auto main = ws::get_window(app, std::string(kMainLabel));
  if (!main) return panes;
  for (ws::WebviewRef& webview : ws::list_window_webviews(*main)) {
    if (has_pane_prefix(webview.label)) panes.push_back(std::move(webview));
  }
  return panes;
}

std::vector<ws::WindowRef> pane_windows(const ws::AppHandle& app) {
  std::vector<ws::WindowRef> panes;
  for (const ws::WebviewRef& webview : ws::list_webview_windows(app)) {
    if (has_pane_prefix(webview.label)) panes.push_back(ws::WindowRef{app, webview.label});
  }
  return panes;
}

}  // namespace

Status pane_webview_window_control(const ws::WindowRef& window, const ws::AppHandle& app,
                                   PaneRelayState& state, NativeWebviewLayoutManager& layout,
                                   const PaneControlArgs& args) {
  if (auto host = require_host_caller(window.label); !host) return host;
  if (auto label = require_pane_label(args.label); !label) return label;
  if (app.state<pane_common::PaneHosting>().native) {
    return control_native_pane(app, state, layout, args);
  }
  return control_pane_window(app, state, args);
}

Status pane_webview_hide_all(const ws::WindowRef& window, const ws::AppHandle& app) {
  if (auto host = require_host_caller(window.label); !host) return host;
  hide_all_panes(app, app.state<PaneRelayState>(), app.state<NativeWebviewLayoutManager>());
  return {};
}

// Only hides: native panes keep their slots and come back with the workspace layout.
void hide_all_panes(const ws::AppHandle& app, PaneRelayState& state,
                    NativeWebviewLayoutManager& layout) {
  // Before the panes are listed: a create under way either sees it or made its pane already.
  ++state.hide_alls;
  if (app.state<pane_common::PaneHosting>().native) {
    native_layout::set_layout_mode(layout, LayoutMode::HostFullscreen);
    for (const ws::WebviewRef& pane : native_panes(app)) (void)ws::webview_hide(pane);
    (void)native_layout::apply_pane_layout(layout, app);
    return;
  }
  for (const ws::WindowRef& pane : pane_windows(app)) (void)ws::window_hide(pane);
}

// Closes every pane and forgets the native slots; bindings and revisions stay.
Status pane_webview_cleanup(const ws::WindowRef& window, const ws::AppHandle& app) {
  if (auto host = require_host_caller(window.label); !host) return host;
  if (app.state<pane_common::PaneHosting>().native) {
    NativeWebviewLayoutManager& layout = app.state<NativeWebviewLayoutManager>();
    for (const ws::WebviewRef& pane : native_panes(app)) {
      (void)ws::webview_hide(pane);
      native_layout::remove_pane_slot(layout, pane.label);
      (void)ws::webview_close(pane);
    }
    native_layout::set_layout_mode(layout, LayoutMode::HostFullscreen);
    (void)native_layout::apply_pane_layout(layout, app);
    return {};
  }
  for (const ws::WindowRef& pane : pane_windows(app)) {
    (void)ws::window_hide(pane);
    (void)ws::window_close(pane);
  }
  return {};
}

}  // namespace mirevo_web::pane_relay
