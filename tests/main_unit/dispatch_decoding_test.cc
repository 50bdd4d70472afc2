// Argument decoding of the main-thread commands: the texts pages receive, and that the first
// failing argument in table order is the answer. Every case fails before a body would run, so
// no event loop is needed.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <typeindex>

#include "main/dispatch.h"
#include "native_layout/state.h"
#include "pane_relay/state.h"
#include "window_shell/internal/app_core.h"
#include "window_shell/invoke.h"

namespace mirevo_web {
namespace {

using window_shell::AppCore;
using window_shell::AppHandle;
using window_shell::Invocation;
using window_shell::InvokeBody;

// The end of the not-managed error text, which follows the command name.
const std::string kNotManagedTail = "`. You must call `.manage()` before using this command";

// Registers both states under their type_index keys; with no states at all, every command fails on
// state before its arguments, as UnmanagedStateComesBeforeThePageArguments shows.
AppHandle app_with_states() {
  auto core = std::make_shared<AppCore>();
  core->states[std::type_index(typeid(pane_relay::PaneRelayState))] =
      std::make_shared<pane_relay::PaneRelayState>();
  core->states[std::type_index(typeid(native_layout::NativeWebviewLayoutManager))] =
      std::make_shared<native_layout::NativeWebviewLayoutManager>();
  return AppHandle(core);
}

struct Outcome {
  // True when dispatch_own_command takes the name; an untaken name must get no reply.
  bool taken = false;
  // Empty when the reply callback never ran.
  std::optional<Result<std::string>> answer;
};

Outcome dispatch(const std::string& command, InvokeBody body, AppHandle app) {
  // Shared between this frame and the callback, and read right after dispatch returns, so every
  // case depends on the failure being answered before dispatch_own_command returns.
  auto answer = std::make_shared<std::optional<Result<std::string>>>();
  Invocation call{
      command, std::move(body), "main-host",
      "main",  std::move(app),  [answer](Result<std::string> text) { *answer = std::move(text); },
      {}};
  Outcome outcome;
  outcome.taken = dispatch_own_command(std::move(call));
  outcome.answer = *answer;
  return outcome;
}

// Gives a marker instead of throwing when there is no answer or it succeeded, so the expectation
// shows a readable mismatch.
std::string error_of(const Outcome& outcome) {
  if (!outcome.answer || *outcome.answer) return "<no error>";
  return outcome.answer->error();
}

// The prefix every decoding error carries, naming the key and the command.
std::string outer(const std::string& key, const std::string& command) {
  return "invalid args `" + key + "` for command `" + command + "`: ";
}

struct DecodeCase {
  const char* name;
  const char* command;
  const char* body;  // JSON
  std::string error;
};

// Several bodies leave later keys missing as well, for example no label after epoch -1, so each
// expected text proves that decoding stops at the first bad argument; a null optional "x" passes
// while a null required "instanceId" fails.
TEST(DispatchDecoding, FirstFailingArgumentInTableOrder) {
  const DecodeCase cases[] = {
      {"missing first page argument", "pane_relay_bind", R"({"epoch":"x"})",
       outer("instanceId", "pane_relay_bind") +
           "command pane_relay_bind missing required key instanceId"},
      {"epoch -1", "pane_relay_bind", R"({"instanceId":"a","epoch":-1})",
       outer("epoch", "pane_relay_bind") + "invalid value: integer `-1`, expected u64"},
      {"epoch 1.5", "pane_relay_bind", R"({"instanceId":"a","epoch":1.5,"label":"p"})",
       outer("epoch", "pane_relay_bind") + "invalid type: floating point `1.5`, expected u64"},
      {"epoch as text", "pane_relay_bind", R"({"instanceId":"a","epoch":"3"})",
       outer("epoch", "pane_relay_bind") + "invalid type: string \"3\", expected u64"},
      {"label missing after a good epoch", "pane_relay_bind", R"({"instanceId":"a","epoch":3})",
       outer("label", "pane_relay_bind") + "command pane_relay_bind missing required key label"},
      {"required text given null", "pane_relay_unbind", R"({"instanceId":null,"epoch":1})",
       outer("instanceId", "pane_relay_unbind") + "invalid type: null, expected a string"},
      {"control: optional null passes, revision 2.5 fails", "pane_webview_window_control",
       R"({"label":"pane-1","action":"show","x":null,"revision":2.5})",
       outer("revision", "pane_webview_window_control") +
           "invalid type: floating point `2.5`, expected u64"},
      {"control: action missing", "pane_webview_window_control", R"({"label":"pane-1"})",
       outer("action", "pane_webview_window_control") +
           "command pane_webview_window_control missing required key action"},
      {"mode number", "pane_layout_set_mode", R"({"mode":1})",
       outer("mode", "pane_layout_set_mode") + "invalid type: integer `1`, expected a string"},
      {"metrics missing", "pane_layout_set_metrics", R"({})",
       outer("metrics", "pane_layout_set_metrics") +
           "command pane_layout_set_metrics missing required key metrics"},
      {"envelope missing", "pane_relay_to_guest", R"({"other":1})",
       outer("envelope", "pane_relay_to_guest") +
           "command pane_relay_to_guest missing required key envelope"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own app, so no state is carried from one case to the next.
    Outcome outcome = dispatch(c.command, Json::parse(c.body), app_with_states());
    EXPECT_TRUE(outcome.taken);
    EXPECT_EQ(error_of(outcome), c.error);
  }
}

// A bytes payload cannot supply named keys, so the error is reported for the first page argument,
// instanceId.
TEST(DispatchDecoding, BytesPayloadNamesTheFirstPageArgument) {
  Outcome outcome = dispatch("pane_relay_unbind", window_shell::RawBytes{'x'}, app_with_states());
  EXPECT_TRUE(outcome.taken);
  EXPECT_EQ(error_of(outcome),
            outer("instanceId", "pane_relay_unbind") +
                "command pane_relay_unbind expected a value for key instanceId but the IPC call "
                "used a bytes payload");
}

// An empty AppHandle holds no states, and the empty body lacks every argument, yet each command
// reports its state field, "state" or "manager", first.
TEST(DispatchDecoding, UnmanagedStateComesBeforeThePageArguments) {
  const struct {
    const char* command;
    const char* field;
  } cases[] = {
      {"pane_relay_bind", "state"},
      {"pane_relay_unbind", "state"},
      {"pane_relay_to_host", "state"},
      {"pane_relay_to_guest", "state"},
      {"pane_webview_window_control", "state"},
      {"pane_layout_set_mode", "manager"},
      {"pane_layout_set_metrics", "manager"},
      {"pane_layout_debug_state", "manager"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Outcome outcome = dispatch(c.command, Json::object(), AppHandle());
    EXPECT_TRUE(outcome.taken);
    EXPECT_EQ(error_of(outcome), std::string("state not managed for field `") + c.field +
                                     "` on command `" + c.command + kNotManagedTail);
  }
}

TEST(DispatchDecoding, UnknownNamesAreDeclinedUnanswered) {
  for (const char* name : {"Quit", "quit ", "quitt", "pane_relay_Bind", "", "plugin:app|name"}) {
    SCOPED_TRACE(name);
    Outcome outcome = dispatch(name, Json::object(), AppHandle());
    EXPECT_FALSE(outcome.taken);
    // No answer at all, not even an error: names the dispatch declines are left for other
    // handlers.
    EXPECT_FALSE(outcome.answer.has_value());
  }
}

}  // namespace
}  // namespace mirevo_web
