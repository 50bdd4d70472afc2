// Windows by label: finding and listing them, their state and the operations on them.
#include <gtk/gtk.h>

#include "window_shell/internal/app_core.h"
#include "window_shell/internal/by_label.h"
#include "window_shell/testing.h"
#include "window_shell/window.h"

namespace mirevo_web::window_shell {
namespace {

// Ignoring pointer events is an empty input shape; none restores the whole window.
void set_input_shape(GdkWindow* gdk, bool ignore) {
  // Passing no region removes any input shape, so the whole window takes pointer events again.
  if (!ignore) {
    gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    return;
  }
  // A newly created cairo region is empty, so no part of the window receives pointer input. The
  // wrapper destroys the region after it is applied.
  GLibPtr<cairo_region_t, cairo_region_destroy> empty(cairo_region_create());
  gdk_window_input_shape_combine_region(gdk, empty.get(), 0, 0);
}

}  // namespace

// The lookup itself runs on the main thread. The returned reference holds only the label, so a
// window closed later makes each operation on it fail with the not-found error.
std::optional<WindowRef> get_window(const AppHandle& app, const std::string& label) {
  auto found = call_on_main<bool>(app.core(), [core = app.core_ptr(), label]() -> Result<bool> {
    return find_window(*core, label) != nullptr;
  });
  // A failed main-thread call also ends here, so the caller sees it the same way as an unknown
  // label.
  if (!found || !*found) return std::nullopt;
  return WindowRef{app, label};
}

// Succeeds only when three things hold: a window with this label exists, it was built as a webview
// window, and a webview under the same label is registered.
std::optional<WebviewRef> get_webview_window(const AppHandle& app, const std::string& label) {
  auto found = call_on_main<bool>(app.core(), [core = app.core_ptr(), label]() -> Result<bool> {
    WindowEntry* window = find_window(*core, label);
    return window != nullptr && window->webview_window && find_webview(*core, label) != nullptr;
  });
  if (!found || !*found) return std::nullopt;
  return WebviewRef{app, label, label};
}

// The label list is copied on the main thread, and the references are built on the calling thread.
// An unknown window gives an empty list, the same as a window with no webviews.
std::vector<WebviewRef> list_window_webviews(const WindowRef& ref) {
  auto labels = with_window<std::vector<std::string>>(
      ref, [](AppCore&, WindowEntry& window) -> Result<std::vector<std::string>> {
        return window.webview_labels;
      });
  std::vector<WebviewRef> webviews;
  if (!labels) return webviews;
  // Each reference names this window, so operations on it look up the webview by its own label.
  for (std::string& label : *labels)
    webviews.push_back(WebviewRef{ref.app, std::move(label), ref.label});
  return webviews;
}

// Walks window_order, so the result keeps creation order, and keeps only the labels of webview
// windows.
std::vector<WebviewRef> list_webview_windows(const AppHandle& app) {
  auto labels = call_on_main<std::vector<std::string>>(
      app.core(), [core = app.core_ptr()]() -> Result<std::vector<std::string>> {
        std::vector<std::string> labels;
        // The extra lookup skips any label in the order list that has no entry.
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

// Every registered window, in creation order. A failed main-thread call gives an empty list.
std::vector<WindowRef> list_windows(const AppHandle& app) {
  auto labels = call_on_main<std::vector<std::string>>(
      app.core(),
      [core = app.core_ptr()]() -> Result<std::vector<std::string>> { return core->window_order; });
  std::vector<WindowRef> windows;
  if (!labels) return windows;
  for (std::string& label : *labels) windows.push_back(WindowRef{app, std::move(label)});
  return windows;
}

// The client area's size from GTK, converted with the window's integer scale factor.
Result<PhysicalSize> window_inner_size(const WindowRef& ref) {
  return with_window<PhysicalSize>(ref, [](AppCore&, WindowEntry& window) -> Result<PhysicalSize> {
    // A test hook may inject a failure for this label before GTK is touched; its error is passed
    // on unchanged.
    if (Status injected = count_operation(testing::Operation::WindowInnerSize, window.label);
        !injected) {
      return unexpected(injected.error());
    }
    int width = 0, height = 0;
    gtk_window_get_size(window.window, &width, &height);
    return physical_size(width, height, scale_of(window.window));
  });
}

// Includes the window manager's frame once a native window exists.
Result<PhysicalSize> window_outer_size(const WindowRef& ref) {
  return with_window<PhysicalSize>(ref, [](AppCore&, WindowEntry& window) -> Result<PhysicalSize> {
    int scale = scale_of(window.window);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.window));
    // Before realization there is no GdkWindow and so no frame, so the inner size is reported
    // instead.
    if (gdk != nullptr) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      return physical_size(frame.width, frame.height, scale);
    }
    int width = 0, height = 0;
    gtk_window_get_size(window.window, &width, &height);
    return physical_size(width, height, scale);
  });
}

// The screen position of the client area, multiplied by the scale factor: with origin (100, 50)
// and scale 2 the answer is (200, 100).
Result<PhysicalPosition> window_inner_position(const WindowRef& ref) {
  return with_window<PhysicalPosition>(
      ref, [](AppCore&, WindowEntry& window) -> Result<PhysicalPosition> {
        int scale = scale_of(window.window);
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.window));
        int x = 0, y = 0;
        if (gdk != nullptr) {
          // gdk_window_get_origin gives the client area's screen origin, which lies inside any
          // decorations.
          gdk_window_get_origin(gdk, &x, &y);
        } else {
          // Without a native window, the position GTK keeps for the window is used instead.
          gtk_window_get_position(window.window, &x, &y);
        }
        return PhysicalPosition{x * scale, y * scale};
      });
}

// GTK's own window position, multiplied by the scale factor.
Result<PhysicalPosition> window_outer_position(const WindowRef& ref) {
  return with_window<PhysicalPosition>(
      ref, [](AppCore&, WindowEntry& window) -> Result<PhysicalPosition> {
        int scale = scale_of(window.window);
        int x = 0, y = 0;
        gtk_window_get_position(window.window, &x, &y);
        return PhysicalPosition{x * scale, y * scale};
      });
}

// The scale factor is an integer, never below 1, returned as a double.
Result<double> window_scale_factor(const WindowRef& ref) {
  return with_window<double>(ref, [](AppCore&, WindowEntry& window) -> Result<double> {
    if (Status injected = count_operation(testing::Operation::WindowScaleFactor, window.label);
        !injected) {
      return unexpected(injected.error());
    }
    return static_cast<double>(scale_of(window.window));
  });
}

Result<std::string> window_title(const WindowRef& ref) {
  return with_window<std::string>(ref, [](AppCore&, WindowEntry& window) -> Result<std::string> {
    const char* title = gtk_window_get_title(window.window);
    // A window that was never given a title reports an empty string.
    return std::string(title != nullptr ? title : "");
  });
}

Result<bool> window_is_visible(const WindowRef& ref) {
  return with_window<bool>(ref, [](AppCore&, WindowEntry& window) -> Result<bool> {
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
    // Active means the window has the toplevel focus, as tracked by GTK.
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
  return with_window<void>(ref, [title](AppCore&, WindowEntry& window) -> Status {
    gtk_window_set_title(window.window, title.c_str());
    return {};
  });
}

Status window_show(const WindowRef& ref) {
  return with_window<void>(ref, [](AppCore&, WindowEntry& window) -> Status {
    if (Status injected = count_operation(testing::Operation::WindowShow, window.label);
        !injected) {
      return injected;
    }
    // Showing an already visible window does nothing more.
    gtk_widget_show(GTK_WIDGET(window.window));
    // Showing maps a new GdkWindow; keep the pointer setting on it.
    if (window.ignore_cursor) {
      // The input shape is set again only if showing produced a native window.
      if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.window))) {
        set_input_shape(gdk, true);
      }
    }
    return {};
  });
}

Status window_hide(const WindowRef& ref) {
  return with_window<void>(ref, [](AppCore&, WindowEntry& window) -> Status {
    if (Status injected = count_operation(testing::Operation::WindowHide, window.label);
        !injected) {
      return injected;
    }
    // Only the window is hidden; its entry, its webviews and the pointer setting remain.
    gtk_widget_hide(GTK_WIDGET(window.window));
    return {};
  });
}

Status window_close(const WindowRef& ref) {
  return with_window<void>(ref, [](AppCore&, WindowEntry& window) -> Status {
    // The destroy signal then forgets the entry and its webviews, and may raise an exit request,
    // so nothing touches window afterwards.
    gtk_widget_destroy(GTK_WIDGET(window.window));
    return {};
  });
}

Status window_set_focus(const WindowRef& ref) {
  return with_window<void>(ref, [](AppCore&, WindowEntry& window) -> Status {
    // Presenting also shows the window if it is hidden, and raises it.
    gtk_window_present(window.window);
    return {};
  });
}

Status window_set_position(const WindowRef& ref, LogicalPosition position) {
  return with_window<void>(ref, [position](AppCore&, WindowEntry& window) -> Status {
    // Rounded to whole logical pixels.
    gtk_window_move(window.window, to_pixels(position.x), to_pixels(position.y));
    return {};
  });
}

Status window_set_size(const WindowRef& ref, LogicalSize size) {
  return with_window<void>(ref, [size](AppCore&, WindowEntry& window) -> Status {
    int width = to_extent(size.width);
    int height = to_extent(size.height);
    // A window that may not be resized by the user still follows the program.
    gtk_widget_set_size_request(GTK_WIDGET(window.window), -1, -1);
    // The size request was cleared first so that an earlier pinned request does not keep the
    // window from shrinking.
    gtk_window_resize(window.window, width, height);
    // A non-resizable window is pinned to the new size by its size request, as its minimum.
    if (!gtk_window_get_resizable(window.window)) {
      gtk_widget_set_size_request(GTK_WIDGET(window.window), width, height);
    }
    return {};
  });
}

// Realizing first gives the window a native window even before it is shown, so the shape can be
// set right away.
Status window_set_ignore_cursor_events(const WindowRef& ref, bool ignore) {
  return with_window<void>(ref, [ignore](AppCore&, WindowEntry& window) -> Status {
    GtkWidget* widget = GTK_WIDGET(window.window);
    gtk_widget_realize(widget);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    // The flag is left unchanged when there is no native window.
    if (gdk == nullptr) return unexpected("window `" + window.label + "` has no native window");
    set_input_shape(gdk, ignore);
    // The flag is kept so that window_show can apply the empty shape again to a newly mapped
    // native window.
    window.ignore_cursor = ignore;
    return {};
  });
}

// Reports the stored flag, not the current input shape of the native window.
Result<bool> window_ignores_cursor_events(const WindowRef& ref) {
  return with_window<bool>(
      ref, [](AppCore&, WindowEntry& window) -> Result<bool> { return window.ignore_cursor; });
}

Status window_toggle_maximize(const WindowRef& ref) {
  return with_window<void>(ref, [](AppCore&, WindowEntry& window) -> Status {
    // Chooses the action from GTK's current maximized state, so two calls in a row bring the
    // window back.
    if (gtk_window_is_maximized(window.window)) {
      gtk_window_unmaximize(window.window);
    } else {
      gtk_window_maximize(window.window);
    }
    return {};
  });
}

}  // namespace mirevo_web::window_shell
