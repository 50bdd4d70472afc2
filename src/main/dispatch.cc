/*
 * Routes the page's commands by name, through one constant table, to their run functions and to
 * the thread that answers them. Main commands run inside answer_sync on the call the bridge has
 * already decoded. Worker commands move the whole call into answer_async. For a worker command, an
 * optional on_arrival hook can first read state on the main thread and pass it along as an
 * Arrival. Each run function decodes its arguments in order with DECODE_OR_ANSWER, calls into the
 * credential, pane relay, layout or start-up code, and turns the outcome into JSON text or error
 * text. own_command_thread tells where a name runs without dispatching it.
 */
#include "main/dispatch.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/guarded.h"
#include "credential_store/commands.h"
#include "dialog/pick_directory.h"
#include "main/app_state.h"
#include "main/credential_sync.h"
#include "main/startup.h"
#include "main/testing.h"
#include "native_layout/geometry.h"
#include "native_layout/layout_commands.h"
#include "native_layout/state.h"
#include "pane_relay/envelope.h"
#include "pane_relay/relay_commands.h"
#include "pane_relay/state.h"
#include "pane_relay/webview_commands.h"

namespace mirevo_web {
namespace {

using native_layout::NativeWebviewLayoutManager;
using pane_relay::PaneRelayState;
using window_shell::arg_bool;
using window_shell::arg_f64;
using window_shell::arg_optional_f64;
using window_shell::arg_optional_string;
using window_shell::arg_optional_u64;
using window_shell::arg_state;
using window_shell::arg_string;
using window_shell::arg_u64;
using window_shell::Invocation;

// Every answer goes out as JSON text, so records keep their declared member order.
using Answer = Result<std::string>;

// What a worker command reads on the main thread as its call arrives, before the call moves to
// its worker: it is then in the order of the page's calls.
struct Arrival {
  // Zero for every command whose table entry has no on_arrival hook, since those get a default
  // Arrival.
  uint64_t hide_alls = 0;  // PaneRelayState::hide_alls
};

// Every successful answer is serialized here, so the page always receives JSON text.
Answer json_answer(const Json& value) { return json_write(value); }

// A successful Status answers JSON null; a failed one passes its error text on unchanged.
Answer null_or_error(Status status) {
  if (!status) return unexpected(std::move(status).error());
  return json_answer(Json());
}

// No text answers null; any text, even an empty one, answers a JSON string.
Answer optional_text_answer(const std::optional<std::string>& text) {
  if (!text) return json_answer(Json());
  return json_answer(Json(*text));
}

// Built from the call's labels, so the command acts on the window that sent it.
window_shell::WindowRef calling_window(const Invocation& call) {
  return {call.app, call.window_label};
}

// The webview reference also carries its window's label.
window_shell::WebviewRef calling_webview(const Invocation& call) {
  return {call.app, call.webview_label, call.window_label};
}

// Records are read from the member moved out of the body, never from a copy.
Result<pane_relay::RelayEnvelope> arg_envelope(Invocation& call) {
  // The member is taken out of the body rather than read from it, which is what lets
  // return_message put a refused message back.
  DECODE_OR_ANSWER(auto value, window_shell::arg_take(call, "envelope"));
  auto envelope = pane_relay::deserialize_relay_envelope(std::move(value));
  // The decoder's error is wrapped with the argument's name and the call's details.
  if (!envelope)
    return unexpected(window_shell::invalid_args_text(call, "envelope", envelope.error()));
  return envelope;
}

Result<native_layout::LayoutMetrics> arg_metrics(Invocation& call) {
  DECODE_OR_ANSWER(auto value, window_shell::arg_take(call, "metrics"));
  // A failed decode is answered the same way as a missing argument, naming "metrics".
  auto metrics = native_layout::decode_layout_metrics(value);
  if (!metrics)
    return unexpected(window_shell::invalid_args_text(call, "metrics", metrics.error()));
  return metrics;
}

// What is left of a refused envelope goes back into the call's body, which the bridge frees
// off the main thread when it is large.
void return_message(Invocation& call, pane_relay::RelayEnvelope& envelope) {
  // Only a body that still holds a JSON object gets "envelope" back; any other body is left as it
  // is.
  if (auto* body = std::get_if<Json>(&call.body); body != nullptr && body->is_object()) {
    (*body)["envelope"] = std::move(envelope.message);
  }
}

// --- Each command: its arguments decoded in the order written (the first that fails is the
// answer, and nothing of the body runs), then its body.

Answer run_quit(Invocation& call, const Arrival&) {
  // Asks the app to exit with code 0 and still answers null, so the page's call does not hang.
  window_shell::app_exit(call.app, 0);
  return json_answer(Json());
}

// The start-up run, here on its worker, answered once it has ended; one that threw counts as
// one that ended.
Answer run_retry(Invocation& call, const Arrival&) {
  (void)run_guarded("a start-up run threw", [&] { startup_task(call.app); });
  // Answers null whether or not the run threw; run_guarded takes the exception.
  return json_answer(Json());
}

Answer run_pick_directory(Invocation& call, const Arrival&) {
  // Answers JSON null when pick_directory gives no path.
  return optional_text_answer(dialog::pick_directory(call.app));
}

Answer run_load_credential(Invocation&, const Arrival&) {
  // A load error passes through; no stored credential answers null.
  auto loaded = credential_store::load_credential();
  if (!loaded) return unexpected(std::move(loaded).error());
  return optional_text_answer(*loaded);
}

Answer run_store_credential(Invocation& call, const Arrival&) {
  DECODE_OR_ANSWER(auto credential, arg_string(call, "credential"));
  return null_or_error(credential_store::store_credential(credential));
}

Answer run_clear_credential(Invocation&, const Arrival&) {
  return null_or_error(credential_store::clear_credential());
}

Answer run_sync_credential(Invocation& call, const Arrival&) {
  // The shared AppState is fetched through the call; sync_credential may still refuse at its
  // concurrency limit.
  DECODE_OR_ANSWER(auto state, arg_state<AppState>(call, "state"));
  auto synced = sync_credential(*state);
  if (!synced) return unexpected(std::move(synced).error());
  // true when a credential was stored, false when the stored one was cleared.
  return json_answer(Json(*synced));
}

Answer run_pane_relay_bind(Invocation& call, const Arrival&) {
  DECODE_OR_ANSWER(auto state, arg_state<PaneRelayState>(call, "state"));
  DECODE_OR_ANSWER(auto instance_id, arg_string(call, "instanceId"));
  // The epoch is decoded after the instance id; a bad instance id is answered first, so the epoch
  // is never read.
  DECODE_OR_ANSWER(auto epoch, arg_u64(call, "epoch"));
  DECODE_OR_ANSWER(auto label, arg_string(call, "label"));
  return null_or_error(
      pane_relay::pane_relay_bind(calling_window(call), *state, instance_id, epoch, label));
}

Answer run_pane_relay_unbind(Invocation& call, const Arrival&) {
  DECODE_OR_ANSWER(auto state, arg_state<PaneRelayState>(call, "state"));
  DECODE_OR_ANSWER(auto instance_id, arg_string(call, "instanceId"));
  DECODE_OR_ANSWER(auto epoch, arg_u64(call, "epoch"));
  return null_or_error(
      pane_relay::pane_relay_unbind(calling_window(call), *state, instance_id, epoch));
}

Answer run_pane_relay_to_host(Invocation& call, const Arrival&) {
  DECODE_OR_ANSWER(auto state, arg_state<PaneRelayState>(call, "state"));
  DECODE_OR_ANSWER(auto envelope, arg_envelope(call));
  Status sent = pane_relay::pane_relay_to_host(
      calling_webview(call), call.app, *state, std::move(envelope),
      window_shell::has_large_body(call), window_shell::emit_hold(call));
  // Only a refused envelope's message goes back into the body; a delivered one does not.
  if (!sent) return_message(call, envelope);
  return null_or_error(std::move(sent));
}

Answer run_pane_relay_to_guest(Invocation& call, const Arrival&) {
  DECODE_OR_ANSWER(auto state, arg_state<PaneRelayState>(call, "state"));
  DECODE_OR_ANSWER(auto envelope, arg_envelope(call));
  Status sent = pane_relay::pane_relay_to_guest(
      calling_window(call), call.app, *state, std::move(envelope),
      window_shell::has_large_body(call), window_shell::emit_hold(call));
  if (!sent) return_message(call, envelope);
  return null_or_error(std::move(sent));
}

// Counted as the call arrives, in the page's order: a hide-all the page sends after this create
// hides the new pane too.
Arrival note_hide_alls(const Invocation& call) {
  // Loaded on the main thread before the call moves to its worker, so the count reflects only the
  // hide-alls handled before this call arrived.
  return {call.app.state<PaneRelayState>().hide_alls.load()};
}

Answer run_pane_webview_window_create(Invocation& call, const Arrival& arrival) {
  DECODE_OR_ANSWER(auto state, arg_state<PaneRelayState>(call, "state"));
  DECODE_OR_ANSWER(auto layout, arg_state<NativeWebviewLayoutManager>(call, "layout"));
  pane_relay::PaneCreateArgs args;
  DECODE_OR_ANSWER(args.label, arg_string(call, "label"));
  DECODE_OR_ANSWER(args.url, arg_string(call, "url"));
  DECODE_OR_ANSWER(args.x, arg_f64(call, "x"));
  DECODE_OR_ANSWER(args.y, arg_f64(call, "y"));
  DECODE_OR_ANSWER(args.width, arg_f64(call, "width"));
  DECODE_OR_ANSWER(args.height, arg_f64(call, "height"));
  DECODE_OR_ANSWER(args.visible, arg_bool(call, "visible"));
  DECODE_OR_ANSWER(args.chrome_boot, arg_optional_string(call, "chromeBoot"));
  // The count taken at arrival, not a fresh read on the worker, goes to the create.
  args.hide_alls_when_asked = arrival.hide_alls;
  return null_or_error(pane_relay::pane_webview_window_create(calling_window(call), call.app,
                                                              *state, *layout, args));
}

Answer run_pane_webview_window_control(Invocation& call, const Arrival&) {
  DECODE_OR_ANSWER(auto state, arg_state<PaneRelayState>(call, "state"));
  DECODE_OR_ANSWER(auto layout, arg_state<NativeWebviewLayoutManager>(call, "layout"));
  pane_relay::PaneControlArgs args;
  DECODE_OR_ANSWER(args.label, arg_string(call, "label"));
  DECODE_OR_ANSWER(args.action, arg_string(call, "action"));
  // Geometry, scale and revision may each be absent; only label and action are required.
  DECODE_OR_ANSWER(args.x, arg_optional_f64(call, "x"));
  DECODE_OR_ANSWER(args.y, arg_optional_f64(call, "y"));
  DECODE_OR_ANSWER(args.width, arg_optional_f64(call, "width"));
  DECODE_OR_ANSWER(args.height, arg_optional_f64(call, "height"));
  DECODE_OR_ANSWER(args.scale_factor, arg_optional_f64(call, "scaleFactor"));
  DECODE_OR_ANSWER(args.revision, arg_optional_u64(call, "revision"));
  return null_or_error(pane_relay::pane_webview_window_control(calling_window(call), call.app,
                                                               *state, *layout, args));
}

Answer run_pane_webview_hide_all(Invocation& call, const Arrival&) {
  return null_or_error(pane_relay::pane_webview_hide_all(calling_window(call), call.app));
}

Answer run_pane_webview_cleanup(Invocation& call, const Arrival&) {
  return null_or_error(pane_relay::pane_webview_cleanup(calling_window(call), call.app));
}

Answer run_pane_layout_set_mode(Invocation& call, const Arrival&) {
  DECODE_OR_ANSWER(auto manager, arg_state<NativeWebviewLayoutManager>(call, "manager"));
  DECODE_OR_ANSWER(auto mode, arg_string(call, "mode"));
  return null_or_error(
      native_layout::pane_layout_set_mode(calling_window(call), call.app, *manager, mode));
}

Answer run_pane_layout_set_metrics(Invocation& call, const Arrival&) {
  DECODE_OR_ANSWER(auto manager, arg_state<NativeWebviewLayoutManager>(call, "manager"));
  DECODE_OR_ANSWER(auto metrics, arg_metrics(call));
  return null_or_error(
      native_layout::pane_layout_set_metrics(calling_window(call), call.app, *manager, metrics));
}

Answer run_pane_layout_is_native(Invocation& call, const Arrival&) {
  // Needs no state argument; the answer is a JSON boolean.
  auto native = native_layout::pane_layout_is_native(calling_window(call));
  if (!native) return unexpected(std::move(native).error());
  return json_answer(Json(*native));
}

Answer run_pane_layout_debug_state(Invocation& call, const Arrival&) {
  DECODE_OR_ANSWER(auto manager, arg_state<NativeWebviewLayoutManager>(call, "manager"));
  // The debug state is already an Answer and is returned unchanged.
  return native_layout::pane_layout_debug_state(calling_window(call), *manager);
}

// --- The table.

struct OwnCommand {
  // Compared byte for byte against the call's command name.
  std::string_view name;
  CommandThread thread;
  // Runs on the thread named by `thread`; its Answer goes to resolve_invoke_text.
  Answer (*run)(Invocation& call, const Arrival& arrival);
  // For a worker command that must know the moment its call arrived.
  Arrival (*on_arrival)(const Invocation& call) = nullptr;
};

using enum CommandThread;

// Searched in order and the first match wins, so each name must appear once; only
// pane_webview_window_create has an arrival hook.
constexpr OwnCommand kOwnCommands[] = {
    {"quit", Main, run_quit},
    {"retry", Worker, run_retry},
    {"pick_directory", Worker, run_pick_directory},
    {"load_credential", Worker, run_load_credential},
    {"store_credential", Worker, run_store_credential},
    {"clear_credential", Worker, run_clear_credential},
    {"sync_credential", Worker, run_sync_credential},
    {"pane_relay_bind", Main, run_pane_relay_bind},
    {"pane_relay_unbind", Main, run_pane_relay_unbind},
    {"pane_relay_to_host", Main, run_pane_relay_to_host},
    {"pane_relay_to_guest", Main, run_pane_relay_to_guest},
    {"pane_webview_window_create", Worker, run_pane_webview_window_create, note_hide_alls},
    {"pane_webview_window_control", Main, run_pane_webview_window_control},
    {"pane_webview_hide_all", Main, run_pane_webview_hide_all},
    {"pane_webview_cleanup", Main, run_pane_webview_cleanup},
    {"pane_layout_set_mode", Main, run_pane_layout_set_mode},
    {"pane_layout_set_metrics", Main, run_pane_layout_set_metrics},
    {"pane_layout_is_native", Main, run_pane_layout_is_native},
    {"pane_layout_debug_state", Main, run_pane_layout_debug_state},
};

// The whole name, byte for byte; each comparison looks at the length first. Nothing is allocated.
const OwnCommand* find_own_command(std::string_view name) {
  // A linear scan over the 19 entries; a table this short needs no index.
  for (const OwnCommand& command : kOwnCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace

// Lets callers learn the thread without taking the call; unknown names give nullopt.
std::optional<CommandThread> own_command_thread(std::string_view name) {
  const OwnCommand* command = find_own_command(name);
  if (command == nullptr) return std::nullopt;
  return command->thread;
}

// Returns false before the call is touched, so the window shell can still handle any other name.
bool dispatch_own_command(Invocation&& call) {
  const OwnCommand* command = find_own_command(call.command);
  if (command == nullptr) return false;
  switch (command->thread) {
    case CommandThread::Main:
      // The bridge hands the call over with its body decoded.
      window_shell::answer_sync(call, [command](Invocation& decoded) {
        // Main commands always get an empty Arrival; the run and its answer complete inside
        // answer_sync.
        window_shell::resolve_invoke_text(decoded, command->run(decoded, Arrival{}));
      });
      break;
    case CommandThread::Worker: {
      // The hook runs on the current thread, before the call is moved away.
      const Arrival arrival = command->on_arrival ? command->on_arrival(call) : Arrival{};
      // The command pointer points into the static table and stays valid on the worker; the
      // Arrival is captured by value.
      window_shell::answer_async(std::move(call), [command, arrival](Invocation& moved) {
        window_shell::resolve_invoke_text(moved, command->run(moved, arrival));
      });
      break;
    }
  }
  return true;
}

}  // namespace mirevo_web
