// The layer's own commands: event listening and emitting, the application's identity and the
// window-state queries. Other granted keys are answered "Command {} not found".
#include <gtk/gtk.h>

#include <unordered_map>

#include "window_shell/events.h"
#include "window_shell/internal/app_core.h"
#include "window_shell/invoke.h"
#include "window_shell/window.h"

namespace mirevo_web::window_shell {
namespace {

using Handler = Result<Json> (*)(AppCore& core, Invocation& call);

// Sizes and positions are sent as JSON objects with the field names the page reads: a PhysicalSize
// of 800 by 600 becomes {"width":800,"height":600}.
Json size_json(PhysicalSize size) { return Json{{"width", size.width}, {"height", size.height}}; }
Json position_json(PhysicalPosition position) { return Json{{"x", position.x}, {"y", position.y}}; }

// The window a window command is about: its "label" argument, else the caller's window.
Result<WindowRef> target_window(Invocation& call) {
  DECODE_OR_ANSWER(auto label, arg_optional_string(call, "label"));
  // Without a "label" argument the caller's own window is meant, so a call from a page in window
  // "main" that names none looks up "main". The error for an unknown window names whichever label
  // was looked up.
  std::string name = label.value_or(call.window_label);
  auto window = get_window(call.app, name);
  if (!window) return unexpected(window_not_found(name));
  return *window;
}

// Resolves the target window, calls `getter` on it and picks the JSON shape from T at compile
// time. Sizes and positions become objects, while double, string and bool values are wrapped as
// they are, so a scale_factor of 2.0 answers 2.0. A failure of either step is passed on unchanged.
template <typename T, typename F>
Result<Json> query(Invocation& call, F getter) {
  auto window = target_window(call);
  if (!window) return unexpected(window.error());
  Result<T> value = getter(*window);
  if (!value) return unexpected(value.error());
  if constexpr (std::is_same_v<T, PhysicalSize>) {
    return size_json(*value);
  } else if constexpr (std::is_same_v<T, PhysicalPosition>) {
    return position_json(*value);
  } else {
    return Json(*value);
  }
}

// Records `handler` as listening to `event` in the calling webview only, and answers the handler
// number back to the page.
Result<Json> event_listen(AppCore& core, Invocation& call) {
  DECODE_OR_ANSWER(auto event, arg_string(call, "event"));
  DECODE_OR_ANSWER(auto handler, arg_u64(call, "handler"));
  // The name is checked before the listener table is touched, so a rejected name leaves no entry
  // behind.
  if (Status checked = check_event_name(event); !checked) return unexpected(checked.error());
  WebviewEntry* webview = find_webview(core, call.webview_label);
  if (webview == nullptr) return unexpected(webview_not_found(call.webview_label));
  webview->listeners[event].insert(handler);
  // Called after the insert, so whatever it looks at already finds this handler listed for the
  // event.
  page_started_listening(core, *webview, event);
  return Json(handler);
}

// Unlistening is never an error: an unknown webview, event or id leaves everything as it was and
// still answers null.
Result<Json> event_unlisten(AppCore& core, Invocation& call) {
  DECODE_OR_ANSWER(auto event, arg_string(call, "event"));
  DECODE_OR_ANSWER(auto id, arg_u64(call, "eventId"));
  if (WebviewEntry* webview = find_webview(core, call.webview_label)) {
    // An event nobody listens to any more keeps no entry: a page may name any number of them.
    auto found = webview->listeners.find(event);
    // The entry is dropped only when this id was really removed and no listener is left.
    if (found != webview->listeners.end() && found->second.erase(id) > 0 && found->second.empty()) {
      webview->listeners.erase(found);
    }
  }
  return Json();
}

// The payload, written as JSON text (null when absent or not readable), to the pages of
// `target` (all, when none); one that came in a large body is written off the main thread. The
// call's hold stays with it until the pages have it.
Status emit_payload(Invocation& call, std::optional<std::string> target, const std::string& event) {
  auto payload = arg_take(call, "payload");
  Json value = payload ? std::move(*payload) : Json();
  // With a large body, the JSON text is written inside a lambda that owns the value, so that
  // writing runs off the main thread. A small payload is written here and sent at once.
  if (has_large_body(call)) {
    return emit_written_off_main(
        call.app, std::move(target), event,
        [value = std::move(value)] { return json_write(value); }, emit_hold(call));
  }
  if (target) return emit_to_label(call.app, *target, event, json_write(value), emit_hold(call));
  return emit_json_text(call.app, event, json_write(value), emit_hold(call));
}

// Passes no target, so the event goes to every page.
Result<Json> event_emit(AppCore&, Invocation& call) {
  DECODE_OR_ANSWER(auto event, arg_string(call, "event"));
  Status sent = emit_payload(call, std::nullopt, event);
  if (!sent) return unexpected(sent.error());
  return Json();
}

// Like event_emit, but only the pages that emit_to_label finds for `target` receive the event.
Result<Json> event_emit_to(AppCore&, Invocation& call) {
  DECODE_OR_ANSWER(auto target, arg_string(call, "target"));
  DECODE_OR_ANSWER(auto event, arg_string(call, "event"));
  Status sent = emit_payload(call, std::move(target), event);
  if (!sent) return unexpected(sent.error());
  return Json();
}

// The name comes from the package information, while the version and identifier come from the
// configuration.
Result<Json> app_name(AppCore& core, Invocation&) { return Json(core.context.package_info.name); }
Result<Json> app_version(AppCore& core, Invocation&) {
  return Json(core.context.config.version_text);
}
Result<Json> app_identifier(AppCore& core, Invocation&) {
  return Json(core.context.config.identifier);
}

// The window is resolved only so that an unknown label is refused. The answer comes from GTK's
// process-wide dark-theme preference, so every window reports the same theme.
Result<Json> window_theme(AppCore&, Invocation& call) {
  auto window = target_window(call);
  if (!window) return unexpected(window.error());
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return Json(dark ? "dark" : "light");
}

// The window is resolved before the "value" argument is read, so an unknown window is reported
// even when the title is also missing.
Result<Json> window_set_title_command(AppCore&, Invocation& call) {
  auto window = target_window(call);
  if (!window) return unexpected(window.error());
  DECODE_OR_ANSWER(auto title, arg_string(call, "value"));
  Status set = window_set_title(*window, title);
  if (!set) return unexpected(set.error());
  return Json();
}

Result<Json> window_toggle_maximize_command(AppCore&, Invocation& call) {
  auto window = target_window(call);
  if (!window) return unexpected(window.error());
  Status toggled = window_toggle_maximize(*window);
  if (!toggled) return unexpected(toggled.error());
  return Json();
}

// Reads a GtkWindow property on the main thread (shell commands always run there).
template <typename F>
Result<Json> gtk_query(AppCore& core, Invocation& call, F read) {
  // target_window checks the label, then find_window fetches the GtkWindow that `read` needs from
  // the core's own table. A failure of that second lookup is also reported as window not found.
  auto window = target_window(call);
  if (!window) return unexpected(window.error());
  WindowEntry* entry = find_window(core, window->label);
  if (entry == nullptr) return unexpected(window_not_found(window->label));
  return Json(read(entry->window));
}

// GDK gives monitor geometry in logical pixels, and each value is multiplied by `scale` to get
// physical pixels. A 1920 by 1080 monitor at scale 2 placed at x 1920 reports a size of 3840 by
// 2160 at x 3840. A monitor with no model gets a null name, and a null monitor yields null.
Json monitor_json(GdkMonitor* monitor, int scale) {
  if (monitor == nullptr) return Json();
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  const char* model = gdk_monitor_get_model(monitor);
  return Json{{"name", model != nullptr ? Json(model) : Json()},
              {"position", {{"x", area.x * scale}, {"y", area.y * scale}}},
              {"size", {{"width", area.width * scale}, {"height", area.height * scale}}},
              {"scaleFactor", gdk_monitor_get_scale_factor(monitor)}};
}

Result<Json> current_monitor(AppCore& core, Invocation& call) {
  auto window = target_window(call);
  if (!window) return unexpected(window.error());
  WindowEntry* entry = find_window(core, window->label);
  if (entry == nullptr) return unexpected(window_not_found(window->label));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(entry->window));
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(entry->window));
  // A window not yet realized has no GdkWindow, so its monitor cannot be found and the display's
  // primary monitor is reported in its place.
  GdkMonitor* monitor = gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk)
                                       : gdk_display_get_primary_monitor(display);
  return monitor_json(monitor, gdk_monitor_get_scale_factor(monitor));
}

Result<Json> primary_monitor(AppCore&, Invocation&) {
  GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
  // On a display without a designated primary monitor the first one is used; with no monitor at
  // all the answer is null.
  if (monitor == nullptr) monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
  return monitor == nullptr ? Json() : monitor_json(monitor, gdk_monitor_get_scale_factor(monitor));
}

// Lists every monitor of the default display in GDK's index order, each shaped by monitor_json.
Result<Json> available_monitors(AppCore&, Invocation&) {
  GdkDisplay* display = gdk_display_get_default();
  Json monitors = Json::array();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    monitors.push_back(monitor_json(monitor, gdk_monitor_get_scale_factor(monitor)));
  }
  return monitors;
}

Result<Json> monitor_from_point(AppCore&, Invocation& call) {
  DECODE_OR_ANSWER(auto x, arg_f64(call, "x"));
  DECODE_OR_ANSWER(auto y, arg_f64(call, "y"));
  // The page's coordinates are truncated toward zero, so 10.9 becomes 10 and -0.5 becomes 0. When
  // GDK gives no monitor the answer is null.
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_point(display, static_cast<int>(x), static_cast<int>(y));
  return monitor == nullptr ? Json() : monitor_json(monitor, gdk_monitor_get_scale_factor(monitor));
}

Result<Json> cursor_position(AppCore&, Invocation&) {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  int x = 0, y = 0;
  // Without a seat or pointer the position stays at 0,0. Unlike monitor_json, these coordinates
  // are not multiplied by a scale factor.
  if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
  return Json{{"x", x}, {"y", y}};
}

Result<Json> all_windows(AppCore& core, Invocation&) { return Json(core.window_order); }

Result<Json> all_webviews(AppCore& core, Invocation&) {
  Json webviews = Json::array();
  for (const std::string& label : core.webview_order) {
    // Labels in webview_order that have no entry in the core are skipped rather than reported.
    if (WebviewEntry* webview = find_webview(core, label)) {
      webviews.push_back(Json{{"label", label}, {"windowLabel", webview->window_label}});
    }
  }
  return webviews;
}

// Mirrors target_window for webviews: without a "label" the calling webview is meant. The
// reference also carries the label of the window that webview sits in.
Result<WebviewRef> target_webview(Invocation& call) {
  DECODE_OR_ANSWER(auto label, arg_optional_string(call, "label"));
  std::string name = label.value_or(call.webview_label);
  WebviewEntry* webview = find_webview(call.app.core(), name);
  if (webview == nullptr) return unexpected(webview_not_found(name));
  return WebviewRef{call.app, name, webview->window_label};
}

// One bounds query serves both commands: `position` picks x and y, otherwise width and height.
Result<Json> webview_geometry(Invocation& call, bool position) {
  auto webview = target_webview(call);
  if (!webview) return unexpected(webview.error());
  auto bounds = webview_bounds(*webview);
  if (!bounds) return unexpected(bounds.error());
  if (position) return Json{{"x", bounds->x}, {"y", bounds->y}};
  return Json{{"width", bounds->width}, {"height", bounds->height}};
}

Result<Json> toggle_devtools(AppCore&, Invocation& call) {
  auto webview = target_webview(call);
  if (!webview) return unexpected(webview.error());
  Status opened = webview_open_devtools(*webview);
  if (!opened) return unexpected(opened.error());
  return Json();
}

// Returns the configured default icon as its width, height and RGBA data, taken straight from the
// context.
Result<Json> app_default_window_icon(AppCore& core, Invocation&) {
  const RgbaImage& icon = core.context.default_window_icon;
  return Json{{"width", icon.width}, {"height", icon.height}, {"rgba", icon.rgba}};
}

Result<Json> app_locale(AppCore&, Invocation&) {
  // GLib lists the user's most preferred language name first. Its codeset is cut and underscores
  // become hyphens, so "en_US.UTF-8" answers "en-US". "C" or "POSIX", which is also the value when
  // GLib names none, answers null.
  const char* const* names = g_get_language_names();
  std::string locale = names != nullptr && names[0] != nullptr ? names[0] : "C";
  if (auto dot = locale.find('.'); dot != std::string::npos) locale.erase(dot);
  std::replace(locale.begin(), locale.end(), '_', '-');
  return locale == "C" || locale == "POSIX" ? Json() : Json(locale);
}

// A window not yet realized has no GdkWindow and reports false for every state flag.
bool window_state_flag(GtkWindow* window, GdkWindowState flag) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk != nullptr && (gdk_window_get_state(gdk) & flag) != 0;
}

// Keys are string views of string literals, which live for the whole program, so the table never
// points at freed text. A command is found only by its exact "plugin:<area>|<name>" key.
const std::unordered_map<std::string_view, Handler>& shell_commands() {
  // Never destroyed, as nothing read while the process exits may be.
  static const auto* table = new std::unordered_map<std::string_view, Handler>{
      {"plugin:event|listen", event_listen},
      {"plugin:event|unlisten", event_unlisten},
      {"plugin:event|emit", event_emit},
      {"plugin:event|emit_to", event_emit_to},
      {"plugin:app|name", app_name},
      {"plugin:app|version", app_version},
      {"plugin:app|identifier", app_identifier},
      {"plugin:app|shell_version",
       [](AppCore&, Invocation&) -> Result<Json> { return Json("1.0.0"); }},
      {"plugin:app|bundle_type", [](AppCore&, Invocation&) -> Result<Json> { return Json(); }},
      {"plugin:app|default_window_icon", app_default_window_icon},
      {"plugin:app|data_store_identifiers",
       [](AppCore& core, Invocation&) -> Result<Json> {
         // The data store list holds a single entry, the configured identifier.
         return Json::array({core.context.config.identifier});
       }},
      {"plugin:app|locale", app_locale},
      {"plugin:window|get_all_windows", all_windows},
      {"plugin:window|is_minimized",
       [](AppCore& core, Invocation& c) {
         return gtk_query(core, c, [](GtkWindow* w) {
           return window_state_flag(w, GDK_WINDOW_STATE_ICONIFIED);
         });
       }},
      {"plugin:window|is_fullscreen",
       [](AppCore& core, Invocation& c) {
         return gtk_query(core, c, [](GtkWindow* w) {
           return window_state_flag(w, GDK_WINDOW_STATE_FULLSCREEN);
         });
       }},
      {"plugin:window|is_always_on_top",
       [](AppCore& core, Invocation& c) {
         return gtk_query(
             core, c, [](GtkWindow* w) { return window_state_flag(w, GDK_WINDOW_STATE_ABOVE); });
       }},
      {"plugin:window|is_visible_on_all_workspaces",
       [](AppCore& core, Invocation& c) {
         return gtk_query(
             core, c, [](GtkWindow* w) { return window_state_flag(w, GDK_WINDOW_STATE_STICKY); });
       }},
      {"plugin:window|is_maximizable",
       [](AppCore& core, Invocation& c) {
         return gtk_query(core, c,
                          [](GtkWindow* w) { return gtk_window_get_resizable(w) != FALSE; });
       }},
      {"plugin:window|is_minimizable",
       [](AppCore& core, Invocation& c) {
         return gtk_query(core, c,
                          [](GtkWindow* w) { return gtk_window_get_decorated(w) != FALSE; });
       }},
      {"plugin:window|is_closable",
       [](AppCore& core, Invocation& c) {
         return gtk_query(core, c,
                          [](GtkWindow* w) { return gtk_window_get_deletable(w) != FALSE; });
       }},
      {"plugin:window|is_enabled",
       [](AppCore& core, Invocation& c) {
         return gtk_query(core, c, [](GtkWindow* w) {
           return gtk_widget_get_sensitive(GTK_WIDGET(w)) != FALSE;
         });
       }},
      {"plugin:window|is_focusable",
       [](AppCore& core, Invocation& c) {
         return gtk_query(core, c,
                          [](GtkWindow* w) { return gtk_window_get_accept_focus(w) != FALSE; });
       }},
      {"plugin:window|current_monitor", current_monitor},
      {"plugin:window|primary_monitor", primary_monitor},
      {"plugin:window|available_monitors", available_monitors},
      {"plugin:window|monitor_from_point", monitor_from_point},
      {"plugin:window|cursor_position", cursor_position},
      {"plugin:webview|get_all_webviews", all_webviews},
      {"plugin:webview|webview_position",
       [](AppCore&, Invocation& c) { return webview_geometry(c, true); }},
      {"plugin:webview|webview_size",
       [](AppCore&, Invocation& c) { return webview_geometry(c, false); }},
      {"plugin:webview|internal_toggle_devtools", toggle_devtools},
      {"plugin:window|inner_size",
       [](AppCore&, Invocation& c) { return query<PhysicalSize>(c, window_inner_size); }},
      {"plugin:window|outer_size",
       [](AppCore&, Invocation& c) { return query<PhysicalSize>(c, window_outer_size); }},
      {"plugin:window|inner_position",
       [](AppCore&, Invocation& c) { return query<PhysicalPosition>(c, window_inner_position); }},
      {"plugin:window|outer_position",
       [](AppCore&, Invocation& c) { return query<PhysicalPosition>(c, window_outer_position); }},
      {"plugin:window|scale_factor",
       [](AppCore&, Invocation& c) { return query<double>(c, window_scale_factor); }},
      {"plugin:window|title",
       [](AppCore&, Invocation& c) { return query<std::string>(c, window_title); }},
      {"plugin:window|is_visible",
       [](AppCore&, Invocation& c) { return query<bool>(c, window_is_visible); }},
      {"plugin:window|is_maximized",
       [](AppCore&, Invocation& c) { return query<bool>(c, window_is_maximized); }},
      {"plugin:window|is_focused",
       [](AppCore&, Invocation& c) { return query<bool>(c, window_is_focused); }},
      {"plugin:window|is_decorated",
       [](AppCore&, Invocation& c) { return query<bool>(c, window_is_decorated); }},
      {"plugin:window|is_resizable",
       [](AppCore&, Invocation& c) { return query<bool>(c, window_is_resizable); }},
      {"plugin:window|theme", window_theme},
      {"plugin:window|internal_toggle_maximize", window_toggle_maximize_command},
      {"plugin:window|set_title", window_set_title_command},
  };
  // Built on the first call by C++'s guarded static initialisation; every later call returns the
  // same table.
  return *table;
}

}  // namespace

// Answers true whenever the command is in the table, even when its body fails to decode. The
// handler runs, and its result is resolved, only after a successful decode. False means the key is
// not one of this layer's own commands.
bool handle_shell_command(AppCore& core, Invocation& call) {
  auto found = shell_commands().find(call.command);
  if (found == shell_commands().end()) return false;
  if (decode_invoke_body(call)) resolve_invoke(call, found->second(core, call));
  return true;
}

}  // namespace mirevo_web::window_shell
