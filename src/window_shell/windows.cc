// Windows and webviews by label. Each public operation hops to the main thread first.
#include <gtk/gtk.h>

#include <cmath>

#include "base/format.h"
#include "window_shell/internal/app_core.h"
#include "window_shell/runtime.h"
#include "window_shell/window.h"

namespace mirevo_web::window_shell {
namespace {

// Rounds a logical coordinate to whole pixels. NaN and infinities become 0.
int to_pixels(double logical) {
  if (!std::isfinite(logical)) return 0;
  // Clamping to ±1e9 keeps the rounded value inside int. lround rounds halves away from zero: 2.5
  // gives 3, and -2.5 gives -3.
  return static_cast<int>(std::lround(std::clamp(logical, -1e9, 1e9)));
}

// At least 1, so every multiplication by the scale keeps the value at least as large as the
// logical one.
int scale_of(GtkWindow* window) {
  return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
}

// Builds the default window icon as a pixbuf, or gives null for an empty image or for a buffer
// shorter than width × height × 4 bytes.
GObjectPtr<GdkPixbuf> icon_pixbuf(const RgbaImage& icon) {
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() < size_t{icon.width} * icon.height * 4) {
    return nullptr;
  }
  // g_bytes_new copies the pixels out of icon.rgba.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GObjectPtr<GdkPixbuf> pixbuf(
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
  // The pixbuf holds its own reference to the bytes, so this one can be dropped right away.
  g_bytes_unref(bytes);
  return pixbuf;
}

// Ignoring pointer events is an empty input shape; none restores the whole window.
void set_input_shape(GdkWindow* gdk, bool ignore) {
  // No region removes any input shape, so the whole window takes pointer events again.
  if (!ignore) {
    gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    return;
  }
  // A new cairo region is empty, so no part of the window receives pointer input.
  cairo_region_t* empty = cairo_region_create();
  gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
  cairo_region_destroy(empty);
}

// One context per signal connection: a weak handle to the AppCore and the window's label, used to
// find the entry on each signal.
struct WindowSignalContext {
  std::weak_ptr<AppCore> core;
  std::string label;
};

// Runs when GLib finishes with the handler, and frees that connection's context.
void delete_window_context(gpointer data, GClosure*) {
  delete static_cast<WindowSignalContext*>(data);
}

// Children with automatic resizing keep their share of the window.
void resize_auto_children(AppCore& core, WindowEntry& window, LogicalSize now) {
  // There is no ratio without a previous logical size.
  if (!window.last_logical_size) return;
  LogicalSize before = *window.last_logical_size;
  // A previous side of zero or less would mean dividing by zero, so children stay where they are.
  if (before.width <= 0 || before.height <= 0) return;
  // From 800×600 to 400×300 both ratios are 0.5, so a child at (200, 100) of size 400×200 becomes
  // (100, 50) of size 200×100.
  double sx = now.width / before.width;
  double sy = now.height / before.height;
  for (const std::string& label : window.webview_labels) {
    WebviewEntry* webview = find_webview(core, label);
    // Only children with automatic resizing on are scaled; a webview that fills its window is
    // skipped.
    if (webview == nullptr || !webview->child || !webview->auto_resize) continue;
    // The stored doubles are scaled, so rounding errors do not build up over many resizes.
    webview->position = {webview->position.x * sx, webview->position.y * sy};
    webview->size = {webview->size.width * sx, webview->size.height * sy};
    gtk_layout_move(GTK_LAYOUT(window.layout), GTK_WIDGET(webview->view),
                    to_pixels(webview->position.x), to_pixels(webview->position.y));
    gtk_widget_set_size_request(GTK_WIDGET(webview->view), to_pixels(webview->size.width),
                                to_pixels(webview->size.height));
  }
}

// Compares each configure event with the stored size and position, rescales child webviews, stores
// the new values, and raises Resized and Moved for the values that changed.
void window_configured(GtkWidget* widget, WindowSignalContext* context) {
  auto core = context->core.lock();
  WindowEntry* window = core ? find_window(*core, context->label) : nullptr;
  if (window == nullptr) return;
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  int scale = scale_of(GTK_WINDOW(widget));
  // Clamped at zero before the unsigned cast. A width of 800 at scale 2 gives 1600.
  PhysicalSize size{static_cast<uint32_t>(std::max(0, width * scale)),
                    static_cast<uint32_t>(std::max(0, height * scale))};
  PhysicalPosition position{x * scale, y * scale};
  LogicalSize logical{static_cast<double>(width), static_cast<double>(height)};
  // With no stored value, no change is reported.
  bool resized = window->last_size && (window->last_size->width != size.width ||
                                       window->last_size->height != size.height);
  bool moved = window->last_position &&
               (window->last_position->x != position.x || window->last_position->y != position.y);
  // Runs before last_logical_size is replaced, since it divides by the old value.
  if (window->layout != nullptr) resize_auto_children(*core, *window, logical);
  window->last_size = size;
  window->last_position = position;
  window->last_logical_size = logical;
  // The label is copied because a handler of these events may close the window and free the entry.
  std::string label = window->label;
  if (resized) {
    RunEvent event{RunEvent::Kind::WindowEvent, std::nullopt, label, WindowEventKind::Resized};
    dispatch_run_event(*core, event);
  }
  if (moved) {
    RunEvent event{RunEvent::Kind::WindowEvent, std::nullopt, label, WindowEventKind::Moved};
    dispatch_run_event(*core, event);
  }
}

// noexcept with run_guarded, so exceptions stay on this side of GTK. FALSE lets GTK carry on with
// the event.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) noexcept {
  run_guarded("a window's configure handler threw",
              [&] { window_configured(widget, static_cast<WindowSignalContext*>(data)); });
  return FALSE;
}

void on_scale_factor(GObject*, GParamSpec*, gpointer data) noexcept {
  auto* context = static_cast<WindowSignalContext*>(data);
  auto core = context->core.lock();
  // A forgotten window or a core that is gone raises no scale event.
  if (!core || find_window(*core, context->label) == nullptr) return;
  run_guarded("a window's scale-factor handler threw", [&] {
    RunEvent event{RunEvent::Kind::WindowEvent, std::nullopt, context->label,
                   WindowEventKind::ScaleFactorChanged};
    dispatch_run_event(*core, event);
  });
}

// Removes the destroyed window's entry and its webviews, and raises an exit request when the last
// window closes while the app runs.
void window_destroyed(WindowSignalContext* context) {
  auto core = context->core.lock();
  if (!core) return;
  auto found = core->windows.find(context->label);
  if (found == core->windows.end()) return;
  // The entry is moved out before erasing, so its label and webview list remain readable below.
  std::unique_ptr<WindowEntry> entry = std::move(found->second);
  core->windows.erase(found);
  std::erase(core->window_order, entry->label);
  // The loop runs over a copy of the labels, so it does not rely on the entry's list staying
  // unchanged while webviews are forgotten.
  for (const std::string& label : std::vector<std::string>(entry->webview_labels)) {
    forget_webview(*core, label);
  }
  // Closing the last window is an exit request without a code.
  if (core->windows.empty() && core->running) request_exit(*core, std::nullopt);
}

void on_window_destroy(GtkWidget*, gpointer data) noexcept {
  run_guarded("a window's destroy handler threw",
              [&] { window_destroyed(static_cast<WindowSignalContext*>(data)); });
}

// Gives the window a background colour through a CSS provider at application priority. Alpha is
// written as alpha / 255, so 255 gives 1.
void apply_background(WindowEntry& entry, const Rgba& color) {
  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  // CSS's own number form: the locale's (1,000000 under a comma-decimal one) breaks the rule.
  std::string rule = "* { background-color: rgba(" + std::to_string(color.red) + "," +
                     std::to_string(color.green) + "," + std::to_string(color.blue) + "," +
                     format_shortest(color.alpha / 255.0) + "); }";
  // No GError is passed, so a parse problem is not reported.
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(entry.window)),
                                 GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The entry keeps the provider alive alongside the window.
  entry.background_css = std::move(css);
}

// Validates the label and the parent, then creates and configures a GtkWindow and registers it
// under its label. Plain windows get a GtkLayout for child webviews; webview windows get none.
Result<WindowEntry*> create_window(AppCore& core, const WindowOptions& options,
                                   bool webview_window) {
  // Every check runs before any widget exists, so a failure leaves nothing behind.
  if (options.label.empty()) return unexpected(std::string("a window label must not be empty"));
  if (find_window(core, options.label) != nullptr) {
    return unexpected("a window with label `" + options.label + "` already exists");
  }
  GtkWindow* parent = nullptr;
  if (options.parent_label) {
    WindowEntry* parent_entry = find_window(core, *options.parent_label);
    // A parent label that is not registered fails with the not-found error for that label.
    if (parent_entry == nullptr) return unexpected(window_not_found(*options.parent_label));
    parent = parent_entry->window;
  }
  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  auto entry = std::make_unique<WindowEntry>();
  entry->label = options.label;
  entry->window = window;
  entry->window_ref = retain(window);
  entry->webview_window = webview_window;
  if (options.title) gtk_window_set_title(window, options.title->c_str());
  // Each side is at least 1: a width of 0.4 rounds to 0 and is raised to 1.
  gtk_window_set_default_size(window, std::max(1, to_pixels(options.inner_size.width)),
                              std::max(1, to_pixels(options.inner_size.height)));
  // Moving before the first show sets where the window asks to appear.
  if (options.position) {
    gtk_window_move(window, to_pixels(options.position->x), to_pixels(options.position->y));
  }
  gtk_window_set_resizable(window, options.resizable);
  gtk_window_set_decorated(window, options.decorations);
  gtk_window_set_focus_on_map(window, options.focused);
  gtk_window_set_skip_taskbar_hint(window, options.skip_taskbar);
  // skip_taskbar also keeps the window out of pagers.
  gtk_window_set_skip_pager_hint(window, options.skip_taskbar);
  if (parent != nullptr) {
    gtk_window_set_transient_for(window, parent);
    // A window that stays after its parent would be stranded: closing the parent closes it too,
    // and the last of them to go raises the exit request.
    gtk_window_set_destroy_with_parent(window, TRUE);
  }
  if (auto icon = icon_pixbuf(core.context.default_window_icon))
    gtk_window_set_icon(window, icon.get());
  if (options.background) apply_background(*entry, *options.background);
  // A null layout marks a window that cannot take child webviews.
  if (!webview_window) {
    entry->layout = gtk_layout_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(window), entry->layout);
    gtk_widget_show(entry->layout);
  }
  // Each signal gets its own context, freed by delete_window_context.
  auto connect = [&](const char* signal, GCallback callback) {
    g_signal_connect_data(window, signal, callback,
                          new WindowSignalContext{core.weak_from_this(), options.label},
                          delete_window_context, GConnectFlags{});
  };
  connect("configure-event", G_CALLBACK(on_configure));
  connect("notify::scale-factor", G_CALLBACK(on_scale_factor));
  connect("destroy", G_CALLBACK(on_window_destroy));
  // X servers send no configure event for the first mapping, so start from what was asked.
  int scale = scale_of(window);
  // The same clamped extents as the default size, so the stored values match what GTK was asked
  // for.
  int width = std::max(1, to_pixels(options.inner_size.width));
  int height = std::max(1, to_pixels(options.inner_size.height));
  // At scale 2, 800×600 is stored as 1600×1200 physical and 800×600 logical.
  entry->last_size =
      PhysicalSize{static_cast<uint32_t>(width * scale), static_cast<uint32_t>(height * scale)};
  entry->last_logical_size = LogicalSize{static_cast<double>(width), static_cast<double>(height)};
  LogicalPosition at = options.position.value_or(LogicalPosition{});
  // A missing position counts as the origin. 10.6 rounds to 11, stored as 22 at scale 2.
  entry->last_position = PhysicalPosition{to_pixels(at.x) * scale, to_pixels(at.y) * scale};
  // Still valid after the move into the map, which owns the same heap object.
  WindowEntry* raw = entry.get();
  // window_order gives creation order to the listing functions.
  core.window_order.push_back(options.label);
  core.windows.emplace(options.label, std::move(entry));
  return raw;
}

// Runs `fn` with the window entry on the main thread.
template <typename T, typename F>
Result<T> with_window(const WindowRef& ref, F fn) {
  // The label is copied into the task, which looks the window up again on the main thread.
  std::string label = ref.label;
  return call_on_main<T>(ref.app.core(),
                         [core = ref.app.core_ptr(), label, fn]() mutable -> Result<T> {
                           WindowEntry* window = find_window(*core, label);
                           // A label with no entry fails with the not-found error before fn runs.
                           if (window == nullptr) return unexpected(window_not_found(label));
                           // The entry reference is only good during this call, and fn must not
                           // keep it.
                           return fn(*core, *window);
                         });
}

// Like with_window, but for webviews, with the webview's not-found error for an unknown label.
template <typename T, typename F>
Result<T> with_webview(const WebviewRef& ref, F fn) {
  std::string label = ref.label;
  return call_on_main<T>(ref.app.core(),
                         [core = ref.app.core_ptr(), label, fn]() mutable -> Result<T> {
                           WebviewEntry* webview = find_webview(*core, label);
                           if (webview == nullptr) return unexpected(webview_not_found(label));
                           return fn(*core, *webview);
                         });
}

// Lets a lambda that returns Status run through with_window by carrying Unit as its value. Lookup
// errors and the lambda's own errors both come back as one Status.
template <typename F>
Status window_status(const WindowRef& ref, F fn) {
  auto result = with_window<Unit>(ref, [fn](AppCore& core, WindowEntry& window) -> Result<Unit> {
    Status status = fn(core, window);
    // The error text is passed on unchanged.
    if (!status) return unexpected(status.error());
    return Unit{};
  });
  if (!result) return unexpected(result.error());
  return {};
}

// The webview counterpart of window_status, with the same flow of errors.
template <typename F>
Status webview_status(const WebviewRef& ref, F fn) {
  auto result = with_webview<Unit>(ref, [fn](AppCore& core, WebviewEntry& webview) -> Result<Unit> {
    Status status = fn(core, webview);
    if (!status) return unexpected(status.error());
    return Unit{};
  });
  if (!result) return unexpected(result.error());
  return {};
}

}  // namespace

// Creates and registers a plain window on the main thread, and shows it when options.visible is
// set.
Result<WindowRef> build_window(const AppHandle& app, const WindowOptions& options) {
  return call_on_main<WindowRef>(app.core(), [app, options]() -> Result<WindowRef> {
    // A failure here has registered nothing, and its text goes back to the caller.
    auto created = create_window(app.core(), options, false);
    if (!created) return unexpected(created.error());
    if (options.visible) gtk_widget_show(GTK_WIDGET((*created)->window));
    return WindowRef{app, options.label};
  });
}

// Creates the window and its one webview on the main thread, under a single label.
Result<WebviewRef> build_webview_window(const AppHandle& app, const WindowOptions& window,
                                        WebviewOptions webview) {
  // The webview takes the window's label, which get_webview_window and list_webview_windows depend
  // on.
  webview.label = window.label;
  return call_on_main<WebviewRef>(
      app.core(), [app, window, webview]() mutable -> Result<WebviewRef> {
        AppCore& core = app.core();
        auto created = create_window(core, window, true);
        if (!created) return unexpected(created.error());
        auto view = create_webview(core, window.label, std::move(webview), false);
        if (!view) {
          // Destroying the window runs its destroy handler, which forgets the entry. As the only
          // window of a running app it also raises an exit request.
          gtk_widget_destroy(GTK_WIDGET((*created)->window));
          return unexpected(view.error());
        }
        // The webview is the window's only child and fills it.
        gtk_container_add(GTK_CONTAINER((*created)->window), GTK_WIDGET((*view)->view));
        gtk_widget_show(GTK_WIDGET((*view)->view));
        // Shown last, after the webview is inside, when window.visible is set.
        if (window.visible) gtk_widget_show(GTK_WIDGET((*created)->window));
        return WebviewRef{app, window.label, window.label};
      });
}

// Adds a freely placed child webview to a plain window's layout. Later children lie on top of
// earlier ones.
Result<WebviewRef> add_child_webview(const WindowRef& ref, WebviewOptions options,
                                     LogicalPosition position, LogicalSize size) {
  // Read before options is moved into the capture.
  std::string label = options.label;
  return with_window<WebviewRef>(
      ref,
      [app = ref.app, options = std::move(options), position, size, label](
          AppCore& core, WindowEntry& window) mutable -> Result<WebviewRef> {
        // Only windows made by build_window have a layout.
        if (window.layout == nullptr) {
          return unexpected("window `" + window.label + "` cannot hold child webviews");
        }
        std::string window_label = window.label;
        auto view = create_webview(core, window_label, std::move(options), true);
        if (!view) return unexpected(view.error());
        WebviewEntry& entry = **view;
        entry.position = position;
        entry.size = size;
        // Children start by following window resizes in proportion.
        entry.auto_resize = true;
        GtkWidget* widget = GTK_WIDGET(entry.view);
        // At least one pixel on each side: a width of 0.2 rounds to 0 and becomes 1.
        gtk_widget_set_size_request(widget, std::max(1, to_pixels(size.width)),
                                    std::max(1, to_pixels(size.height)));
        gtk_layout_put(GTK_LAYOUT(window.layout), widget, to_pixels(position.x),
                       to_pixels(position.y));
        gtk_widget_show(widget);
        return WebviewRef{app, label, window_label};
      });
}

// The check runs on the main thread. A failed call and an unknown label both give nullopt.
std::optional<WindowRef> get_window(const AppHandle& app, const std::string& label) {
  auto found = call_on_main<bool>(app.core(), [core = app.core_ptr(), label]() -> Result<bool> {
    return find_window(*core, label) != nullptr;
  });
  if (!found || !*found) return std::nullopt;
  return WindowRef{app, label};
}

// Needs a registered window built as a webview window and a webview under the same label.
std::optional<WebviewRef> get_webview_window(const AppHandle& app, const std::string& label) {
  auto found = call_on_main<bool>(app.core(), [core = app.core_ptr(), label]() -> Result<bool> {
    WindowEntry* window = find_window(*core, label);
    return window != nullptr && window->webview_window && find_webview(*core, label) != nullptr;
  });
  if (!found || !*found) return std::nullopt;
  return WebviewRef{app, label, label};
}

// An unknown window gives an empty list. The labels are copied on the main thread, in creation
// order.
std::vector<WebviewRef> list_window_webviews(const WindowRef& ref) {
  auto labels = with_window<std::vector<std::string>>(
      ref, [](AppCore&, WindowEntry& window) -> Result<std::vector<std::string>> {
        return window.webview_labels;
      });
  std::vector<WebviewRef> webviews;
  if (!labels) return webviews;
  for (std::string& label : *labels)
    webviews.push_back(WebviewRef{ref.app, std::move(label), ref.label});
  return webviews;
}

// Keeps only webview windows, walking window_order so that creation order is preserved.
std::vector<WebviewRef> list_webview_windows(const AppHandle& app) {
  auto labels = call_on_main<std::vector<std::string>>(
      app.core(), [core = app.core_ptr()]() -> Result<std::vector<std::string>> {
        std::vector<std::string> labels;
        for (const std::string& label : core->window_order) {
          WindowEntry* window = find_window(*core, label);
          if (window != nullptr && window->webview_window) labels.push_back(label);
        }
        return labels;
      });
  std::vector<WebviewRef> webviews;
  if (!labels) return webviews;
  for (std::string& label : *labels) webviews.push_back(WebviewRef{app, label, label});
  return webviews;
}

// Every registered window, in creation order.
std::vector<WindowRef> list_windows(const AppHandle& app) {
  auto labels = call_on_main<std::vector<std::string>>(
      app.core(),
      [core = app.core_ptr()]() -> Result<std::vector<std::string>> { return core->window_order; });
  std::vector<WindowRef> windows;
  if (!labels) return windows;
  for (std::string& label : *labels) windows.push_back(WindowRef{app, std::move(label)});
  return windows;
}

// GTK's size of the client area times the scale factor, clamped at zero.
Result<PhysicalSize> window_inner_size(const WindowRef& ref) {
  return with_window<PhysicalSize>(ref, [](AppCore&, WindowEntry& window) -> Result<PhysicalSize> {
    // A test hook may fail this call for the label before GTK is touched.
    if (Status injected = count_operation(testing::Operation::WindowInnerSize, window.label);
        !injected) {
      return unexpected(injected.error());
    }
    int width = 0, height = 0;
    gtk_window_get_size(window.window, &width, &height);
    int scale = scale_of(window.window);
    return PhysicalSize{static_cast<uint32_t>(std::max(0, width * scale)),
                        static_cast<uint32_t>(std::max(0, height * scale))};
  });
}

// Once a native window exists, the frame extents include the decorations.
Result<PhysicalSize> window_outer_size(const WindowRef& ref) {
  return with_window<PhysicalSize>(ref, [](AppCore&, WindowEntry& window) -> Result<PhysicalSize> {
    int scale = scale_of(window.window);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.window));
    if (gdk != nullptr) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      return PhysicalSize{static_cast<uint32_t>(std::max(0, frame.width * scale)),
                          static_cast<uint32_t>(std::max(0, frame.height * scale))};
    }
    // Before realization there is no frame, so the inner size stands in.
    int width = 0, height = 0;
    gtk_window_get_size(window.window, &width, &height);
    return PhysicalSize{static_cast<uint32_t>(std::max(0, width * scale)),
                        static_cast<uint32_t>(std::max(0, height * scale))};
  });
}

Result<PhysicalPosition> window_inner_position(const WindowRef& ref) {
  return with_window<PhysicalPosition>(
      ref, [](AppCore&, WindowEntry& window) -> Result<PhysicalPosition> {
        int scale = scale_of(window.window);
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.window));
        int x = 0, y = 0;
        // A native window gives the client area's screen origin; otherwise GTK's stored position
        // is used.
        if (gdk != nullptr) {
          gdk_window_get_origin(gdk, &x, &y);
        } else {
          gtk_window_get_position(window.window, &x, &y);
        }
        return PhysicalPosition{x * scale, y * scale};
      });
}

// GTK's window position times the scale: (100, 50) at scale 2 gives (200, 100).
Result<PhysicalPosition> window_outer_position(const WindowRef& ref) {
  return with_window<PhysicalPosition>(
      ref, [](AppCore&, WindowEntry& window) -> Result<PhysicalPosition> {
        int scale = scale_of(window.window);
        int x = 0, y = 0;
        gtk_window_get_position(window.window, &x, &y);
        return PhysicalPosition{x * scale, y * scale};
      });
}

Result<double> window_scale_factor(const WindowRef& ref) {
  return with_window<double>(ref, [](AppCore&, WindowEntry& window) -> Result<double> {
    if (Status injected = count_operation(testing::Operation::WindowScaleFactor, window.label);
        !injected) {
      return unexpected(injected.error());
    }
    // Never below 1, because scale_of raises it.
    return static_cast<double>(scale_of(window.window));
  });
}

Result<std::string> window_title(const WindowRef& ref) {
  return with_window<std::string>(ref, [](AppCore&, WindowEntry& window) -> Result<std::string> {
    const char* title = gtk_window_get_title(window.window);
    // A window with no title reports an empty string.
    return std::string(title != nullptr ? title : "");
  });
}

Result<bool> window_is_visible(const WindowRef& ref) {
  return with_window<bool>(ref, [](AppCore&, WindowEntry& window) -> Result<bool> {
    // Reports GTK's visible flag for the widget.
    return gtk_widget_get_visible(GTK_WIDGET(window.window)) != FALSE;
  });
}

Result<bool> window_is_maximized(const WindowRef& ref) {
  return with_window<bool>(ref, [](AppCore&, WindowEntry& window) -> Result<bool> {
    return gtk_window_is_maximized(window.window) != FALSE;
  });
}

Result<bool> window_is_focused(const WindowRef& ref) {
  return with_window<bool>(ref, [](AppCore&, WindowEntry& window) -> Result<bool> {
    // True while the window is the active toplevel.
    return gtk_window_is_active(window.window) != FALSE;
  });
}

Result<bool> window_is_decorated(const WindowRef& ref) {
  return with_window<bool>(ref, [](AppCore&, WindowEntry& window) -> Result<bool> {
    return gtk_window_get_decorated(window.window) != FALSE;
  });
}

Result<bool> window_is_resizable(const WindowRef& ref) {
  return with_window<bool>(ref, [](AppCore&, WindowEntry& window) -> Result<bool> {
    return gtk_window_get_resizable(window.window) != FALSE;
  });
}

Status window_set_title(const WindowRef& ref, const std::string& title) {
  return window_status(ref, [title](AppCore&, WindowEntry& window) -> Status {
    gtk_window_set_title(window.window, title.c_str());
    return {};
  });
}

Status window_show(const WindowRef& ref) {
  return window_status(ref, [](AppCore&, WindowEntry& window) -> Status {
    if (Status injected = count_operation(testing::Operation::WindowShow, window.label);
        !injected) {
      return injected;
    }
    // The input shape is applied again only when ignore_cursor is set and a native window exists.
    gtk_widget_show(GTK_WIDGET(window.window));
    // Showing maps a new GdkWindow; keep the pointer setting on it.
    if (window.ignore_cursor) {
      if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.window))) {
        set_input_shape(gdk, true);
      }
    }
    return {};
  });
}

Status window_hide(const WindowRef& ref) {
  return window_status(ref, [](AppCore&, WindowEntry& window) -> Status {
    if (Status injected = count_operation(testing::Operation::WindowHide, window.label);
        !injected) {
      return injected;
    }
    // The entry and its webviews remain; only the window is hidden.
    gtk_widget_hide(GTK_WIDGET(window.window));
    return {};
  });
}

Status window_close(const WindowRef& ref) {
  return window_status(ref, [](AppCore&, WindowEntry& window) -> Status {
    // The destroy handler forgets the entry and may raise an exit request, so the entry is not
    // used after this line.
    gtk_widget_destroy(GTK_WIDGET(window.window));
    return {};
  });
}

Status window_set_focus(const WindowRef& ref) {
  return window_status(ref, [](AppCore&, WindowEntry& window) -> Status {
    // Presenting also shows a hidden window and raises it.
    gtk_window_present(window.window);
    return {};
  });
}

Status window_set_position(const WindowRef& ref, LogicalPosition position) {
  return window_status(ref, [position](AppCore&, WindowEntry& window) -> Status {
    gtk_window_move(window.window, to_pixels(position.x), to_pixels(position.y));
    return {};
  });
}

Status window_set_size(const WindowRef& ref, LogicalSize size) {
  return window_status(ref, [size](AppCore&, WindowEntry& window) -> Status {
    // Each side is at least 1 pixel after rounding.
    int width = std::max(1, to_pixels(size.width));
    int height = std::max(1, to_pixels(size.height));
    // A window that may not be resized by the user still follows the program.
    gtk_widget_set_size_request(GTK_WIDGET(window.window), -1, -1);
    // The size request was cleared first, so that an earlier one cannot keep the window from
    // shrinking.
    gtk_window_resize(window.window, width, height);
    if (!gtk_window_get_resizable(window.window)) {
      // A non-resizable window is held at the new size through its size request.
      gtk_widget_set_size_request(GTK_WIDGET(window.window), width, height);
    }
    return {};
  });
}

// GTK 3 draws no shadow around undecorated windows; there is nothing to switch.
Status window_set_shadow(const WindowRef& ref, bool) {
  // Still fails for an unknown label, because the lookup runs before the empty lambda.
  return window_status(ref, [](AppCore&, WindowEntry&) -> Status { return {}; });
}

Status window_set_ignore_cursor_events(const WindowRef& ref, bool ignore) {
  return window_status(ref, [ignore](AppCore&, WindowEntry& window) -> Status {
    GtkWidget* widget = GTK_WIDGET(window.window);
    // Realizing creates the native window even before the first show, so the shape can be set at
    // once.
    gtk_widget_realize(widget);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    // On failure the stored flag stays as it was.
    if (gdk == nullptr) return unexpected("window `" + window.label + "` has no native window");
    set_input_shape(gdk, ignore);
    // window_show reads this flag to apply the shape again to a newly mapped native window.
    window.ignore_cursor = ignore;
    return {};
  });
}

// The stored flag, not a query of the native window.
Result<bool> window_ignores_cursor_events(const WindowRef& ref) {
  return with_window<bool>(
      ref, [](AppCore&, WindowEntry& window) -> Result<bool> { return window.ignore_cursor; });
}

Status window_toggle_maximize(const WindowRef& ref) {
  return window_status(ref, [](AppCore&, WindowEntry& window) -> Status {
    // GTK's current state decides the action, so a second call undoes the first.
    if (gtk_window_is_maximized(window.window)) {
      gtk_window_unmaximize(window.window);
    } else {
      gtk_window_maximize(window.window);
    }
    return {};
  });
}

// For a child, moves and sizes it within the layout. For a webview that fills its window, moves
// and resizes the whole window instead.
Status webview_set_bounds(const WebviewRef& ref, LogicalPosition position, LogicalSize size) {
  return webview_status(ref, [position, size](AppCore& core, WebviewEntry& webview) -> Status {
    // A test hook may fail the call for this webview before anything changes.
    if (Status injected = count_operation(testing::Operation::WebviewSetBounds, webview.label);
        !injected) {
      return injected;
    }
    WindowEntry* window = find_window(core, webview.window_label);
    if (window == nullptr) return unexpected(window_not_found(webview.window_label));
    // With no layout to place it in, the bounds are applied to the owning window.
    if (!webview.child || window->layout == nullptr) {
      gtk_window_move(window->window, to_pixels(position.x), to_pixels(position.y));
      // Each side is at least 1 pixel after rounding.
      gtk_window_resize(window->window, std::max(1, to_pixels(size.width)),
                        std::max(1, to_pixels(size.height)));
      return {};
    }
    // Stored as logical doubles; resize_auto_children later scales from these values.
    webview.position = position;
    webview.size = size;
    GtkWidget* widget = GTK_WIDGET(webview.view);
    gtk_layout_move(GTK_LAYOUT(window->layout), widget, to_pixels(position.x),
                    to_pixels(position.y));
    gtk_widget_set_size_request(widget, std::max(1, to_pixels(size.width)),
                                std::max(1, to_pixels(size.height)));
    return {};
  });
}

// Reports bounds in physical pixels. A webview that fills its window is at (0, 0) with the
// window's size.
Result<PhysicalRect> webview_bounds(const WebviewRef& ref) {
  return with_webview<PhysicalRect>(
      ref, [](AppCore& core, WebviewEntry& webview) -> Result<PhysicalRect> {
        WindowEntry* window = find_window(core, webview.window_label);
        if (window == nullptr) return unexpected(window_not_found(webview.window_label));
        int scale = scale_of(window->window);
        if (!webview.child) {
          int width = 0, height = 0;
          gtk_window_get_size(window->window, &width, &height);
          // A window 800×600 at scale 2 gives {0, 0, 1600, 1200}.
          return PhysicalRect{0, 0, static_cast<uint32_t>(width * scale),
                              static_cast<uint32_t>(height * scale)};
        }
        // Built from the stored bounds, not from GTK's allocation. Position 10.4 gives 10, so 20
        // at scale 2; a width of 0.3 is raised to 1, giving 2.
        return PhysicalRect{
            to_pixels(webview.position.x) * scale, to_pixels(webview.position.y) * scale,
            static_cast<uint32_t>(std::max(1, to_pixels(webview.size.width)) * scale),
            static_cast<uint32_t>(std::max(1, to_pixels(webview.size.height)) * scale)};
      });
}

Status webview_set_auto_resize(const WebviewRef& ref, bool on) {
  return webview_status(ref, [on](AppCore&, WebviewEntry& webview) -> Status {
    // Only the flag changes. resize_auto_children reads it for children alone, so a webview that
    // fills its window is not affected.
    webview.auto_resize = on;
    return {};
  });
}

Status webview_show(const WebviewRef& ref) {
  return webview_status(ref, [](AppCore&, WebviewEntry& webview) -> Status {
    if (Status injected = count_operation(testing::Operation::WebviewShow, webview.label);
        !injected) {
      return injected;
    }
    // Only the webview widget is shown or hidden; the window stays as it is.
    gtk_widget_show(GTK_WIDGET(webview.view));
    return {};
  });
}

Status webview_hide(const WebviewRef& ref) {
  return webview_status(ref, [](AppCore&, WebviewEntry& webview) -> Status {
    if (Status injected = count_operation(testing::Operation::WebviewHide, webview.label);
        !injected) {
      return injected;
    }
    gtk_widget_hide(GTK_WIDGET(webview.view));
    return {};
  });
}

Result<bool> webview_is_visible(const WebviewRef& ref) {
  return with_webview<bool>(ref, [](AppCore&, WebviewEntry& webview) -> Result<bool> {
    // Reports GTK's visible flag for the webview widget, not whether its window is shown.
    return gtk_widget_get_visible(GTK_WIDGET(webview.view)) != FALSE;
  });
}

Status webview_set_focus(const WebviewRef& ref) {
  return webview_status(ref, [](AppCore&, WebviewEntry& webview) -> Status {
    if (Status injected = count_operation(testing::Operation::WebviewSetFocus, webview.label);
        !injected) {
      return injected;
    }
    // Gives keyboard focus to the webview widget within its window.
    gtk_widget_grab_focus(GTK_WIDGET(webview.view));
    return {};
  });
}

Status webview_close(const WebviewRef& ref) {
  return webview_status(ref, [](AppCore& core, WebviewEntry& webview) -> Status {
    WindowEntry* window = find_window(core, webview.window_label);
    // A webview that fills its window goes with it, so the whole window is destroyed.
    if (!webview.child && window != nullptr) {
      gtk_widget_destroy(GTK_WIDGET(window->window));
      return {};
    }
    gtk_widget_destroy(GTK_WIDGET(webview.view));  // forgets the entry through "destroy"
    return {};
  });
}

Status webview_reload(const WebviewRef& ref) {
  return webview_status(ref, [](AppCore&, WebviewEntry& webview) -> Status {
    // The status covers only the lookup; loading itself goes on afterwards.
    webkit_web_view_reload(webview.view);
    return {};
  });
}

Status webview_navigate(const WebviewRef& ref, const std::string& url) {
  return webview_status(ref, [url](AppCore&, WebviewEntry& webview) -> Status {
    // The URL is handed to WebKit as it is. The load starts afterwards, so the status covers only
    // the lookup.
    webkit_web_view_load_uri(webview.view, url.c_str());
    return {};
  });
}

// WebKit's current URI, which can change as soon as a load starts. It is empty when there is none.
Result<std::string> webview_url(const WebviewRef& ref) {
  return with_webview<std::string>(ref, [](AppCore&, WebviewEntry& webview) -> Result<std::string> {
    const char* uri = webkit_web_view_get_uri(webview.view);
    return std::string(uri != nullptr ? uri : "");
  });
}

Result<WebviewDocument> webview_document(const WebviewRef& ref) {
  return with_webview<WebviewDocument>(
      ref, [](AppCore&, WebviewEntry& webview) -> Result<WebviewDocument> {
        // The commit count and URL come from the stored entry; the loading flag is read from
        // WebKit at the time of the call.
        WebviewDocument document = webview.document;
        document.loading = webkit_web_view_is_loading(webview.view) != FALSE;
        return document;
      });
}

Status webview_open_devtools(const WebviewRef& ref) {
  return webview_status(ref, [](AppCore&, WebviewEntry& webview) -> Status {
    // Developer extras must be on before the inspector can open. They stay on after the inspector
    // closes.
    WebKitSettings* settings = webkit_web_view_get_settings(webview.view);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_web_inspector_show(webkit_web_view_get_inspector(webview.view));
    return {};
  });
}

}  // namespace mirevo_web::window_shell
