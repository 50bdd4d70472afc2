// Windows and webviews by label. Every operation may be called from any thread: on the main
// thread it runs at once, elsewhere it is posted to the main loop and waits for the answer.
// Errors carry the display text that pages receive.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "window_shell/app.h"

namespace mirevo_web::window_shell {

struct LogicalPosition {
  double x = 0;
  double y = 0;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
};
struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
};
struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
struct PhysicalRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};
struct Rgba {
  uint8_t red = 0, green = 0, blue = 0, alpha = 255;
};

// What a webview loads first: an embedded page by path ("index.html") or an external URL.
struct WebviewUrl {
  enum class Kind { App, External };
  Kind kind = Kind::App;
  std::string value;
  static WebviewUrl app(std::string path) { return {Kind::App, std::move(path)}; }
  static WebviewUrl external(std::string url) { return {Kind::External, std::move(url)}; }
};

struct InitScript {
  std::string source;
  bool main_frame_only = false;
};

// Called on the main thread with every URL the webview's main frame is about to load.
using NavigationHook = std::function<bool(const std::string& url)>;

struct WindowOptions {
  std::string label;
  std::optional<std::string> title;
  LogicalSize inner_size{800, 600};
  std::optional<LogicalPosition> position;
  std::optional<Rgba> background;
  std::optional<std::string> parent_label;  // transient for that window, and closed with it
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool focused = true;
  bool skip_taskbar = false;
};

struct WebviewOptions {
  std::string label;
  WebviewUrl url;
  std::vector<InitScript> init_scripts;
  NavigationHook on_navigation;
  std::optional<Rgba> background;
};

struct WindowRef {
  AppHandle app;
  std::string label;
};
struct WebviewRef {
  AppHandle app;
  std::string label;
  std::string window_label;
};

// A window without a webview of its own; child webviews are added to it.
Result<WindowRef> build_window(const AppHandle& app, const WindowOptions& options);
// A window whose one webview fills it and carries the window's label.
Result<WebviewRef> build_webview_window(const AppHandle& app, const WindowOptions& window,
                                        WebviewOptions webview);
// A child webview placed freely inside the window; later children lie on top.
Result<WebviewRef> add_child_webview(const WindowRef& window, WebviewOptions webview,
                                     LogicalPosition position, LogicalSize size);

std::optional<WindowRef> get_window(const AppHandle& app, const std::string& label);
// The webview of a webview window (window and webview share the label).
std::optional<WebviewRef> get_webview_window(const AppHandle& app, const std::string& label);
// The window's webviews in creation order.
std::vector<WebviewRef> list_window_webviews(const WindowRef& window);
// Every webview window, in creation order.
std::vector<WebviewRef> list_webview_windows(const AppHandle& app);

Result<PhysicalSize> window_inner_size(const WindowRef& window);
Result<PhysicalSize> window_outer_size(const WindowRef& window);
Result<PhysicalPosition> window_inner_position(const WindowRef& window);
Result<PhysicalPosition> window_outer_position(const WindowRef& window);
Result<double> window_scale_factor(const WindowRef& window);
Result<std::string> window_title(const WindowRef& window);
Result<bool> window_is_visible(const WindowRef& window);
Result<bool> window_is_maximized(const WindowRef& window);
Result<bool> window_is_focused(const WindowRef& window);
Result<bool> window_is_decorated(const WindowRef& window);
Result<bool> window_is_resizable(const WindowRef& window);
Status window_set_title(const WindowRef& window, const std::string& title);
Status window_show(const WindowRef& window);
Status window_hide(const WindowRef& window);
Status window_close(const WindowRef& window);
Status window_set_focus(const WindowRef& window);
Status window_set_position(const WindowRef& window, LogicalPosition position);
Status window_set_size(const WindowRef& window, LogicalSize size);
// Ignoring: the window's input shape is empty, so pointer events pass through it.
Status window_set_ignore_cursor_events(const WindowRef& window, bool ignore);
Status window_toggle_maximize(const WindowRef& window);

Status webview_set_bounds(const WebviewRef& webview, LogicalPosition position, LogicalSize size);
// Position inside the window and size, in physical pixels.
Result<PhysicalRect> webview_bounds(const WebviewRef& webview);
// On: the child follows the window's size changes in proportion.
Status webview_set_auto_resize(const WebviewRef& webview, bool on);
Status webview_show(const WebviewRef& webview);
Status webview_hide(const WebviewRef& webview);
Status webview_set_focus(const WebviewRef& webview);
Status webview_close(const WebviewRef& webview);
Status webview_reload(const WebviewRef& webview);
Status webview_navigate(const WebviewRef& webview, const std::string& url);
// The document the webview shows: the URL changes when a load starts, the document only when it
// commits, so waiting for a page means waiting for a later document at that URL.
struct WebviewDocument {
  uint64_t commits = 0;  // documents committed so far
  std::string url;       // of the latest committed document
  bool loading = false;  // a load is under way
};
Result<WebviewDocument> webview_document(const WebviewRef& webview);
Status webview_open_devtools(const WebviewRef& webview);
// Runs `script` in the main frame and answers its completion value as JSON text.
Result<std::string> webview_eval(const WebviewRef& webview, const std::string& script);

}  // namespace mirevo_web::window_shell
