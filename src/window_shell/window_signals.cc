// A window's GTK signals: moves, resizes and scale changes become run events, and its end
// forgets it and its webviews. The handlers are disconnected when the window is forgotten.
#include <gtk/gtk.h>

#include "base/guarded.h"
#include "window_shell/internal/app_core.h"
#include "window_shell/internal/by_label.h"

namespace mirevo_web::window_shell {
namespace {

// One is allocated per signal connection and freed by GLib through delete_window_context.
struct WindowSignalContext {
  // Weak, so a signal that arrives after the AppCore is gone does nothing.
  std::weak_ptr<AppCore> core;
  // The handlers find the entry by this label on each signal rather than keeping a pointer to it.
  std::string label;
};

void delete_window_context(gpointer data, GClosure*) {
  delete static_cast<WindowSignalContext*>(data);
}

// Builds a window event with no exit code and hands it to the run-event dispatcher.
void dispatch_window_event(AppCore& core, const std::string& label, WindowEventKind kind) {
  RunEvent event{RunEvent::Kind::WindowEvent, std::nullopt, label, kind};
  dispatch_run_event(core, event);
}

// Children with automatic resizing keep their share of the window.
void resize_auto_children(AppCore& core, WindowEntry& window, LogicalSize now) {
  // The ratio needs the previous logical size, so nothing moves when there is none.
  if (!window.last_logical_size) return;
  LogicalSize before = *window.last_logical_size;
  // A previous width or height of zero or less would mean dividing by zero, so nothing is scaled.
  if (before.width <= 0 || before.height <= 0) return;
  // From 800×600 to 1000×600, sx is 1.25 and sy is 1. A child at x 100 with width 200 then moves
  // to x 125 with width 250.
  double sx = now.width / before.width;
  double sy = now.height / before.height;
  for (const std::string& label : window.webview_labels) {
    WebviewEntry* webview = find_webview(core, label);
    // Labels with no entry, webviews that fill the window, and children with automatic resizing
    // off are all skipped.
    if (webview == nullptr || !webview->child || !webview->auto_resize) continue;
    // Positions and sizes stay in doubles, so rounding happens only when they are handed to GTK.
    webview->position = {webview->position.x * sx, webview->position.y * sy};
    webview->size = {webview->size.width * sx, webview->size.height * sy};
    gtk_layout_move(GTK_LAYOUT(window.layout), GTK_WIDGET(webview->view),
                    to_pixels(webview->position.x), to_pixels(webview->position.y));
    gtk_widget_set_size_request(GTK_WIDGET(webview->view), to_pixels(webview->size.width),
                                to_pixels(webview->size.height));
  }
}

// Runs on each configure event: reads the current size and position, rescales child webviews,
// stores the new values, then raises Resized and Moved for the values that changed.
void window_configured(GtkWidget* widget, WindowSignalContext* context) {
  // An AppCore that is gone, or a window already forgotten, ends the handler here.
  auto core = context->core.lock();
  WindowEntry* window = core ? find_window(*core, context->label) : nullptr;
  if (window == nullptr) return;
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
  int scale = scale_of(GTK_WINDOW(widget));
  PhysicalSize size = physical_size(width, height, scale);
  PhysicalPosition position{x * scale, y * scale};
  LogicalSize logical{static_cast<double>(width), static_cast<double>(height)};
  // The comparison uses the values stored before this event. A missing previous value reports no
  // change.
  bool resized = window->last_size && (window->last_size->width != size.width ||
                                       window->last_size->height != size.height);
  bool moved = window->last_position &&
               (window->last_position->x != position.x || window->last_position->y != position.y);
  // This must run before last_logical_size is overwritten, because it divides by the old size.
  if (window->layout != nullptr) resize_auto_children(*core, *window, logical);
  // Stored before dispatching, so a handler that reads the window sees the new values.
  window->last_size = size;
  window->last_position = position;
  window->last_logical_size = logical;
  // The handler may close the window, so the entry is not touched after this.
  std::string label = window->label;
  // Resized comes before Moved when both have changed.
  if (resized) dispatch_window_event(*core, label, WindowEventKind::Resized);
  if (moved) dispatch_window_event(*core, label, WindowEventKind::Moved);
}

// noexcept with run_guarded, so an exception never leaves through GTK's C frames.
gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) noexcept {
  run_guarded("a window's configure handler threw",
              [&] { window_configured(widget, static_cast<WindowSignalContext*>(data)); });
  // FALSE lets GTK carry on with its own handling of the event.
  return FALSE;
}

void on_scale_factor(GObject*, GParamSpec*, gpointer data) noexcept {
  auto* context = static_cast<WindowSignalContext*>(data);
  auto core = context->core.lock();
  // The check runs before the guard, so no event is raised for a window that is already forgotten.
  if (!core || find_window(*core, context->label) == nullptr) return;
  run_guarded("a window's scale-factor handler threw", [&] {
    dispatch_window_event(*core, context->label, WindowEventKind::ScaleFactorChanged);
  });
}

// Forgets the destroyed window and its webviews, then decides whether the app should exit.
void window_destroyed(WindowSignalContext* context) {
  auto core = context->core.lock();
  // A window already forgotten, or an AppCore that is gone, leaves nothing to do.
  if (!core || find_window(*core, context->label) == nullptr) return;
  // When the app is not running, the last window can close without raising an exit request.
  forget_window(*core, context->label);
  // Closing the last window is an exit request without a code.
  if (core->windows.empty() && core->running) request_exit(*core, std::nullopt);
}

void on_window_destroy(GtkWidget*, gpointer data) noexcept {
  run_guarded("a window's destroy handler threw",
              [&] { window_destroyed(static_cast<WindowSignalContext*>(data)); });
}

}  // namespace

// Connects the three handlers, each with its own context. The ids are kept so that forget_window
// can disconnect them.
void connect_window_signals(AppCore& core, WindowEntry& window) {
  auto connect = [&](const char* signal, GCallback callback) {
    // Each context copies the label, so it stays valid after the entry is gone.
    auto* context = new WindowSignalContext{core.weak_from_this(), window.label};
    // delete_window_context frees the context when GLib finishes with the handler.
    window.signal_ids.push_back(g_signal_connect_data(window.window, signal, callback, context,
                                                      delete_window_context, GConnectFlags{}));
  };
  connect("configure-event", G_CALLBACK(on_configure));
  connect("notify::scale-factor", G_CALLBACK(on_scale_factor));
  connect("destroy", G_CALLBACK(on_window_destroy));
}

// The label is taken by value, so it stays valid after the entry that may hold it is erased.
void forget_window(AppCore& core, std::string label) {
  auto found = core.windows.find(label);
  if (found == core.windows.end()) return;
  // The entry is moved out of the map before erasing, so it stays alive for the cleanup below.
  std::unique_ptr<WindowEntry> entry = std::move(found->second);
  core.windows.erase(found);
  std::erase(core.window_order, label);
  // Each of the window's webviews is forgotten too.
  for (const std::string& webview : entry->webview_labels) forget_webview(core, webview);
  // Disconnecting means later signals from this GtkWindow reach none of these handlers.
  for (gulong id : entry->signal_ids) g_signal_handler_disconnect(entry->window, id);
}

}  // namespace mirevo_web::window_shell
