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

Json size_json(PhysicalSize size) { return Json{{"width", size.width}, {"height", size.height}}; }
Json position_json(PhysicalPosition position) { return Json{{"x", position.x}, {"y", position.y}}; }

// The window a window command is about: its "label" argument, else the caller's window.
Result<WindowRef> target_window(Invocation& call) {
  auto label = arg_optional_string(call, "label");
  if (!label) return unexpected(label.error());
  std::string name = label->value_or(call.window_label);
  auto window = get_window(call.app, name);
  if (!window) return unexpected(window_not_found(name));
  return *window;
}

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

Result<Json> event_listen(AppCore& core, Invocation& call) {
  auto event = arg_string(call, "event");
  if (!event) return unexpected(event.error());
  auto handler = arg_u64(call, "handler");
  if (!handler) return unexpected(handler.error());
  if (Status checked = check_event_name(*event); !checked) return unexpected(checked.error());
  WebviewEntry* webview = find_webview(core, call.webview_label);
  if (webview == nullptr) return unexpected(webview_not_found(call.webview_label));
  webview->listeners[*event].insert(*handler);
  return Json(*handler);
}

Result<Json> event_unlisten(AppCore& core, Invocation& call) {
  auto event = arg_string(call, "event");
  if (!event) return unexpected(event.error());
  auto id = arg_u64(call, "eventId");
  if (!id) return unexpected(id.error());
  if (WebviewEntry* webview = find_webview(core, call.webview_label)) {
    auto found = webview->listeners.find(*event);
    if (found != webview->listeners.end()) found->second.erase(*id);
  }
  return Json();
}

Result<Json> payload_text(Invocation& call, std::string& text) {
  auto payload = arg_value(call, "payload");
  text = payload ? json_write(*payload) : "null";
  return Json();
}

Result<Json> event_emit(AppCore&, Invocation& call) {
  auto event = arg_string(call, "event");
  if (!event) return unexpected(event.error());
  std::string payload;
  (void)payload_text(call, payload);
  Status sent = emit_json_text(call.app, *event, payload);
  if (!sent) return unexpected(sent.error());
  return Json();
}

Result<Json> event_emit_to(AppCore&, Invocation& call) {
  auto target = arg_string(call, "target");
  if (!target) return unexpected(target.error());
  auto event = arg_string(call, "event");
  if (!event) return unexpected(event.error());
  std::string payload;
  (void)payload_text(call, payload);
  Status sent = emit_to_label(call.app, *target, *event, payload);
  if (!sent) return unexpected(sent.error());
  return Json();
}

Result<Json> app_name(AppCore& core, Invocation&) { return Json(core.context.package_info.name); }
Result<Json> app_version(AppCore& core, Invocation&) { return Json(core.context.config.version_text); }
Result<Json> app_identifier(AppCore& core, Invocation&) {
  return Json(core.context.config.identifier);
}

Result<Json> window_theme(AppCore&, Invocation& call) {
  auto window = target_window(call);
  if (!window) return unexpected(window.error());
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return Json(dark ? "dark" : "light");
}

Result<Json> window_set_title_command(AppCore&, Invocation& call) {
  auto window = target_window(call);
  if (!window) return unexpected(window.error());
  auto title = arg_string(call, "value");
  if (!title) return unexpected(title.error());
  Status set = window_set_title(*window, *title);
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

const std::unordered_map<std::string_view, Handler>& shell_commands() {
  static const std::unordered_map<std::string_view, Handler> table = {
      {"plugin:event|listen", event_listen},
      {"plugin:event|unlisten", event_unlisten},
      {"plugin:event|emit", event_emit},
      {"plugin:event|emit_to", event_emit_to},
      {"plugin:app|name", app_name},
      {"plugin:app|version", app_version},
      {"plugin:app|identifier", app_identifier},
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
  return table;
}

}  // namespace

bool handle_shell_command(AppCore& core, Invocation& call) {
  auto found = shell_commands().find(call.command);
  if (found == shell_commands().end()) return false;
  resolve_invoke(call, found->second(core, call));
  return true;
}

}  // namespace mirevo_web::window_shell
