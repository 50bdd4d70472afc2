// Events to pages: a page receives only the events it listens to (through the shell's own
// "plugin:event|listen" command, so the access policy decides who may listen).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "window_shell/app.h"
#include "window_shell/window.h"

namespace mirevo_web::window_shell {

// Names of letters, digits, '-', '/', ':' and '_' only.
Status check_event_name(std::string_view event);

// To the listening webviews in creation order, then to the app-side listeners (listen_app,
// testing.h). On the main thread the app-side listeners run before this returns; elsewhere the
// emission is one task to the main loop. Pages get the events of one main-loop turn together, in
// order, in one script; a page that stops listening before then gets none of them.
Status emit(const AppHandle& app, std::string_view event, const Json& payload);
// The same with a payload already written as JSON text (records in declared member order).
Status emit_json_text(const AppHandle& app, std::string_view event, std::string payload);
// To the webviews (and app-side listeners) of one label only.
Status emit_to_label(const AppHandle& app, std::string_view label, std::string_view event,
                     std::string payload_json);

// Emits to the webviews of `label` (all, when none) a payload that takes long to write (a large
// relay envelope): `write_payload` runs on a pool thread, and the script the pages get is made
// from it there too, so neither holds the main thread. The event keeps its place among the
// emissions to those pages: they get it, and what was emitted to them after it, once it is
// made. App-side listeners hear it then. What `write_payload` holds is freed on that thread.
Status emit_written_off_main(const AppHandle& app, std::optional<std::string> label,
                             std::string_view event, std::function<std::string()> write_payload);

// Emits like `emit` and keeps the payload until `drop_retained`: a page that starts listening
// to `event` later (a page that loads later, too) is handed it at once, and every page gets each
// retained emission once. A later retained emission of the same event replaces the earlier.
Status emit_retained(const AppHandle& app, std::string_view event, const Json& payload);
// Forgets the retained emission of `event`; in order with the emissions of the calling thread.
Status drop_retained(const AppHandle& app, std::string_view event);

// Whether the page now loaded in `webview` listens to `event`.
bool page_listens(const WebviewRef& webview, std::string_view event);

}  // namespace mirevo_web::window_shell
