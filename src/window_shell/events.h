// Events to pages: a page receives only the events it listens to (through the shell's own
// "plugin:event|listen" command, so the access policy decides who may listen).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "window_shell/app.h"
#include "window_shell/invoke.h"
#include "window_shell/window.h"

namespace mirevo_web::window_shell {

// The most bytes of scripts handed to one page and not yet taken by it (their evaluation has
// not completed). Events beyond it wait for room in the page's queue, in order; one script
// larger than this alone goes when nothing else is outstanding.
inline constexpr size_t kMaxPageWriteBytes = size_t{64} << 20;

// Names of letters, digits, '-', '/', ':' and '_' only.
Status check_event_name(std::string_view event);

// What an emission made by a page's call keeps until every page it goes to has been handed it,
// or has stopped listening, or is gone: the call's share of the bridge's bytes in flight (so the
// bodies of a page that floods one that takes nothing wait in the bridge), and, while it waits
// for room at a page, the calling page's line of calls, none of whose further bodies is read
// meanwhile.
class EmitHold;
std::shared_ptr<EmitHold> emit_hold(const Invocation& call);

// To the listening webviews in creation order, then to the app-side listeners (listen_app,
// testing.h). On the main thread the app-side listeners run before this returns; elsewhere the
// emission is one task to the main loop. Pages get the events of one main-loop turn together, in
// order, in one script (one that has more than kMaxPageWriteBytes outstanding gets them, in
// order, as it takes what it has); a page that stops listening before then gets none of them.
Status emit(const AppHandle& app, std::string_view event, const Json& payload);
// The same with a payload already written as JSON text (records in declared member order).
Status emit_json_text(const AppHandle& app, std::string_view event, std::string payload,
                      std::shared_ptr<EmitHold> hold = nullptr);
// To the webviews (and app-side listeners) of one label only.
Status emit_to_label(const AppHandle& app, std::string_view label, std::string_view event,
                     std::string payload_json, std::shared_ptr<EmitHold> hold = nullptr);

// Emits to the webviews of `label` (all, when none) a payload that takes long to write (a large
// relay envelope): `write_payload` runs on a pool thread, and the script the pages get is made
// from it there too, so neither holds the main thread. The event keeps its place among the
// emissions to those pages: they get it, and what was emitted to them after it, once it is
// made. App-side listeners hear it then. What `write_payload` holds is freed on that thread.
Status emit_written_off_main(const AppHandle& app, std::optional<std::string> label,
                             std::string_view event, std::function<std::string()> write_payload,
                             std::shared_ptr<EmitHold> hold = nullptr);

// Emits like `emit` and keeps the payload until `drop_retained`: a page that starts listening
// to `event` later (a page that loads later, too) is handed it at once, and every page gets each
// retained emission once. A later retained emission of the same event replaces the earlier.
Status emit_retained(const AppHandle& app, std::string_view event, const Json& payload);
// Forgets the retained emission of `event`; in order with the emissions of the calling thread.
Status drop_retained(const AppHandle& app, std::string_view event);

// Whether the page now loaded in `webview` listens to `event`.
bool page_listens(const WebviewRef& webview, std::string_view event);

}  // namespace mirevo_web::window_shell
