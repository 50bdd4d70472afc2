#include "main/dispatch.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "credential_store/commands.h"
#include "dialog/pick_directory.h"
#include "main/app_state.h"
#include "main/command_names.h"
#include "main/credential_sync.h"
#include "main/startup.h"
#include "native_layout/geometry.h"
#include "native_layout/layout_commands.h"
#include "native_layout/state.h"
#include "pane_relay/envelope.h"
#include "pane_relay/pane_commands.h"
#include "pane_relay/state.h"
#include "window_shell/runtime.h"

namespace mirevo_web {
namespace {

using native_layout::NativeWebviewLayoutManager;
using pane_relay::PaneRelayState;
using window_shell::Invocation;

// Every answer goes out as JSON text, so records keep their declared member order.
using Answer = Result<std::string>;

Answer json_answer(const Json& value) { return json_write(value); }

Answer null_or_error(Status status) {
  if (!status) return unexpected(std::move(status).error());
  return json_answer(Json());
}

window_shell::WindowRef calling_window(const Invocation& call) {
  return {call.app, call.window_label};
}

window_shell::WebviewRef calling_webview(const Invocation& call) {
  return {call.app, call.webview_label, call.window_label};
}

// Records are read from the member moved out of the body, never from a copy.
Result<pane_relay::RelayEnvelope> arg_envelope(Invocation& call) {
  auto value = window_shell::arg_take(call, "envelope");
  if (!value) return unexpected(std::move(value).error());
  auto envelope = pane_relay::deserialize_relay_envelope(std::move(*value));
  if (!envelope)
    return unexpected(window_shell::invalid_args_text(call, "envelope", envelope.error()));
  return envelope;
}

Result<native_layout::LayoutMetrics> arg_metrics(Invocation& call) {
  auto value = window_shell::arg_take(call, "metrics");
  if (!value) return unexpected(std::move(value).error());
  auto metrics = native_layout::decode_layout_metrics(*value);
  if (!metrics)
    return unexpected(window_shell::invalid_args_text(call, "metrics", metrics.error()));
  return metrics;
}

Answer optional_text_answer(const std::optional<std::string>& text) {
  if (!text) return json_answer(Json());
  return json_answer(Json(*text));
}

// --- Commands of the shell itself.

Answer run_quit(Invocation& call) {
  window_shell::app_exit(call.app, 0);
  return json_answer(Json());
}

Answer run_retry(Invocation& call) {
  window_shell::AppHandle app = call.app;
  // A run that ended without completing is treated like one that ended.
  (void)window_shell::await_join(window_shell::run_on_blocking_pool([app] { startup_task(app); }));
  return json_answer(Json());
}

Answer run_pick_directory(Invocation& call) {
  return optional_text_answer(dialog::pick_directory(call.app));
}

Answer run_load_credential(Invocation&) {
  auto loaded = credential_store::load_credential();
  if (!loaded) return unexpected(std::move(loaded).error());
  return optional_text_answer(*loaded);
}

Answer run_store_credential(Invocation& call) {
  DECODE_OR_ANSWER(auto credential, window_shell::arg_string(call, "credential"));
  return null_or_error(credential_store::store_credential(credential));
}

Answer run_clear_credential(Invocation&) {
  return null_or_error(credential_store::clear_credential());
}

Answer run_sync_credential(Invocation& call) {
  DECODE_OR_ANSWER(auto state, window_shell::arg_state<AppState>(call, "state"));
  auto synced = sync_credential(*state);
  if (!synced) return unexpected(std::move(synced).error());
  return json_answer(Json(*synced));
}

// --- Pane commands.

Answer run_pane_relay_bind(Invocation& call) {
  auto window = calling_window(call);
  DECODE_OR_ANSWER(auto state, window_shell::arg_state<PaneRelayState>(call, "state"));
  DECODE_OR_ANSWER(auto instance_id, window_shell::arg_string(call, "instanceId"));
  DECODE_OR_ANSWER(auto epoch, window_shell::arg_u64(call, "epoch"));
  DECODE_OR_ANSWER(auto label, window_shell::arg_string(call, "label"));
  return null_or_error(pane_relay::pane_relay_bind(window, *state, instance_id, epoch, label));
}

Answer run_pane_relay_unbind(Invocation& call) {
  auto window = calling_window(call);
  DECODE_OR_ANSWER(auto state, window_shell::arg_state<PaneRelayState>(call, "state"));
  DECODE_OR_ANSWER(auto instance_id, window_shell::arg_string(call, "instanceId"));
  DECODE_OR_ANSWER(auto epoch, window_shell::arg_u64(call, "epoch"));
  return null_or_error(pane_relay::pane_relay_unbind(window, *state, instance_id, epoch));
}

// What is left of a refused envelope goes back into the call's body, which the bridge frees
// off the main thread when it is large.
void return_message(Invocation& call, pane_relay::RelayEnvelope& envelope) {
  if (auto* body = std::get_if<Json>(&call.body); body != nullptr && body->is_object()) {
    (*body)["envelope"] = std::move(envelope.message);
  }
}

Answer run_pane_relay_to_host(Invocation& call) {
  auto webview = calling_webview(call);
  DECODE_OR_ANSWER(auto state, window_shell::arg_state<PaneRelayState>(call, "state"));
  DECODE_OR_ANSWER(auto envelope, arg_envelope(call));
  Status sent = pane_relay::pane_relay_to_host(webview, call.app, *state, std::move(envelope),
                                               window_shell::has_large_body(call),
                                               window_shell::emit_hold(call));
  if (!sent) return_message(call, envelope);
  return null_or_error(std::move(sent));
}

Answer run_pane_relay_to_guest(Invocation& call) {
  auto window = calling_window(call);
  DECODE_OR_ANSWER(auto state, window_shell::arg_state<PaneRelayState>(call, "state"));
  DECODE_OR_ANSWER(auto envelope, arg_envelope(call));
  Status sent = pane_relay::pane_relay_to_guest(window, call.app, *state, std::move(envelope),
                                                window_shell::has_large_body(call),
                                                window_shell::emit_hold(call));
  if (!sent) return_message(call, envelope);
  return null_or_error(std::move(sent));
}

Answer run_pane_webview_window_create(Invocation& call, uint64_t hide_alls_when_asked) {
  auto window = calling_window(call);
  DECODE_OR_ANSWER(auto state, window_shell::arg_state<PaneRelayState>(call, "state"));
  DECODE_OR_ANSWER(auto layout, window_shell::arg_state<NativeWebviewLayoutManager>(call, "layout"));
  pane_relay::PaneCreateArgs args;
  DECODE_OR_ANSWER(auto label, window_shell::arg_string(call, "label"));
  DECODE_OR_ANSWER(auto url, window_shell::arg_string(call, "url"));
  DECODE_OR_ANSWER(auto x, window_shell::arg_f64(call, "x"));
  DECODE_OR_ANSWER(auto y, window_shell::arg_f64(call, "y"));
  DECODE_OR_ANSWER(auto width, window_shell::arg_f64(call, "width"));
  DECODE_OR_ANSWER(auto height, window_shell::arg_f64(call, "height"));
  DECODE_OR_ANSWER(auto visible, window_shell::arg_bool(call, "visible"));
  DECODE_OR_ANSWER(auto chrome_boot, window_shell::arg_optional_string(call, "chromeBoot"));
  args.label = std::move(label);
  args.url = std::move(url);
  args.x = x;
  args.y = y;
  args.width = width;
  args.height = height;
  args.visible = visible;
  args.chrome_boot = std::move(chrome_boot);
  args.hide_alls_when_asked = hide_alls_when_asked;
  return null_or_error(
      pane_relay::pane_webview_window_create(window, call.app, *state, *layout, args));
}

Answer run_pane_webview_window_control(Invocation& call) {
  auto window = calling_window(call);
  DECODE_OR_ANSWER(auto state, window_shell::arg_state<PaneRelayState>(call, "state"));
  DECODE_OR_ANSWER(auto layout, window_shell::arg_state<NativeWebviewLayoutManager>(call, "layout"));
  pane_relay::PaneControlArgs args;
  DECODE_OR_ANSWER(auto label, window_shell::arg_string(call, "label"));
  DECODE_OR_ANSWER(auto action, window_shell::arg_string(call, "action"));
  DECODE_OR_ANSWER(auto x, window_shell::arg_optional_f64(call, "x"));
  DECODE_OR_ANSWER(auto y, window_shell::arg_optional_f64(call, "y"));
  DECODE_OR_ANSWER(auto width, window_shell::arg_optional_f64(call, "width"));
  DECODE_OR_ANSWER(auto height, window_shell::arg_optional_f64(call, "height"));
  DECODE_OR_ANSWER(auto scale_factor, window_shell::arg_optional_f64(call, "scaleFactor"));
  DECODE_OR_ANSWER(auto revision, window_shell::arg_optional_u64(call, "revision"));
  args.label = std::move(label);
  args.action = std::move(action);
  args.x = x;
  args.y = y;
  args.width = width;
  args.height = height;
  args.scale_factor = scale_factor;
  args.revision = revision;
  return null_or_error(
      pane_relay::pane_webview_window_control(window, call.app, *state, *layout, args));
}

Answer run_pane_webview_hide_all(Invocation& call) {
  return null_or_error(pane_relay::pane_webview_hide_all(calling_window(call), call.app));
}

Answer run_pane_webview_cleanup(Invocation& call) {
  return null_or_error(pane_relay::pane_webview_cleanup(calling_window(call), call.app));
}

Answer run_pane_layout_set_mode(Invocation& call) {
  auto window = calling_window(call);
  DECODE_OR_ANSWER(auto manager, window_shell::arg_state<NativeWebviewLayoutManager>(call, "manager"));
  DECODE_OR_ANSWER(auto mode, window_shell::arg_string(call, "mode"));
  return null_or_error(native_layout::pane_layout_set_mode(window, call.app, *manager, mode));
}

Answer run_pane_layout_set_metrics(Invocation& call) {
  auto window = calling_window(call);
  DECODE_OR_ANSWER(auto manager, window_shell::arg_state<NativeWebviewLayoutManager>(call, "manager"));
  DECODE_OR_ANSWER(auto metrics, arg_metrics(call));
  return null_or_error(native_layout::pane_layout_set_metrics(window, call.app, *manager, metrics));
}

Answer run_pane_layout_is_native(Invocation& call) {
  auto native = native_layout::pane_layout_is_native(calling_window(call));
  if (!native) return unexpected(std::move(native).error());
  return json_answer(Json(*native));
}

Answer run_pane_layout_debug_state(Invocation& call) {
  auto window = calling_window(call);
  DECODE_OR_ANSWER(auto manager, window_shell::arg_state<NativeWebviewLayoutManager>(call, "manager"));
  return native_layout::pane_layout_debug_state(window, *manager);
}

using CommandBody = Answer (*)(Invocation&);

// Runs on the main thread inside the handler and answers before it returns; the bridge has
// decoded its body on its own pool.
void answer_now(Invocation& call, CommandBody body) {
  window_shell::answer_sync(call, [body](Invocation& decoded) {
    window_shell::resolve_invoke_text(decoded, body(decoded));
  });
}

// The whole call moves to a worker, where it runs and answers.
void answer_on_worker(Invocation&& call, CommandBody body) {
  window_shell::answer_async(std::move(call), [body](Invocation& moved) {
    window_shell::resolve_invoke_text(moved, body(moved));
  });
}

}  // namespace

bool dispatch_own_command(Invocation&& call) {
  auto command = recognize_own_command(call.command);
  if (!command) return false;
  switch (*command) {
    case OwnCommand::Quit:
      answer_now(call, run_quit);
      break;
    case OwnCommand::Retry:
      answer_on_worker(std::move(call), run_retry);
      break;
    case OwnCommand::PickDirectory:
      answer_on_worker(std::move(call), run_pick_directory);
      break;
    case OwnCommand::LoadCredential:
      answer_on_worker(std::move(call), run_load_credential);
      break;
    case OwnCommand::StoreCredential:
      answer_on_worker(std::move(call), run_store_credential);
      break;
    case OwnCommand::ClearCredential:
      answer_on_worker(std::move(call), run_clear_credential);
      break;
    case OwnCommand::SyncCredential:
      answer_on_worker(std::move(call), run_sync_credential);
      break;
    case OwnCommand::PaneRelayBind:
      answer_now(call, run_pane_relay_bind);
      break;
    case OwnCommand::PaneRelayUnbind:
      answer_now(call, run_pane_relay_unbind);
      break;
    case OwnCommand::PaneRelayToHost:
      answer_now(call, run_pane_relay_to_host);
      break;
    case OwnCommand::PaneRelayToGuest:
      answer_now(call, run_pane_relay_to_guest);
      break;
    case OwnCommand::PaneWebviewWindowCreate: {
      // Counted as the call arrives, in the page's order: a hide-all the page sends after this
      // create hides the new pane too.
      const uint64_t asked_at = call.app.state<PaneRelayState>().hide_alls.load();
      window_shell::answer_async(std::move(call), [asked_at](Invocation& moved) {
        window_shell::resolve_invoke_text(moved, run_pane_webview_window_create(moved, asked_at));
      });
      break;
    }
    case OwnCommand::PaneWebviewWindowControl:
      answer_now(call, run_pane_webview_window_control);
      break;
    case OwnCommand::PaneWebviewHideAll:
      answer_now(call, run_pane_webview_hide_all);
      break;
    case OwnCommand::PaneWebviewCleanup:
      answer_now(call, run_pane_webview_cleanup);
      break;
    case OwnCommand::PaneLayoutSetMode:
      answer_now(call, run_pane_layout_set_mode);
      break;
    case OwnCommand::PaneLayoutSetMetrics:
      answer_now(call, run_pane_layout_set_metrics);
      break;
    case OwnCommand::PaneLayoutIsNative:
      answer_now(call, run_pane_layout_is_native);
      break;
    case OwnCommand::PaneLayoutDebugState:
      answer_now(call, run_pane_layout_debug_state);
      break;
  }
  return true;
}

bool invoke_handler_closure(Invocation&& call) { return dispatch_own_command(std::move(call)); }

}  // namespace mirevo_web
