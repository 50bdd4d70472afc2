// The dispatch: the program's 19 command names and no other, the thread that answers each, and
// the texts pages receive when arguments do not decode. Every call here fails before a body
// would touch a window, so no event loop is needed.
#include "main/dispatch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>

#include "main/testing.h"
#include "native_layout/state.h"
#include "pane_common/hosting.h"
#include "pane_relay/state.h"
#include "support/common.h"
#include "window_shell/internal/app_core.h"
#include "window_shell/invoke.h"

namespace mirevo_web {
namespace {

using window_shell::AppCore;
using window_shell::AppHandle;
using window_shell::Invocation;
using window_shell::InvokeBody;

// --- The names and their threads.

struct NamedCommand {
  const char* name;
  CommandThread thread;
};

const NamedCommand kOwnCommands[] = {
    {"quit", CommandThread::Main},
    {"retry", CommandThread::Worker},
    {"pick_directory", CommandThread::Worker},
    {"load_credential", CommandThread::Worker},
    {"store_credential", CommandThread::Worker},
    {"clear_credential", CommandThread::Worker},
    {"sync_credential", CommandThread::Worker},
    {"pane_relay_bind", CommandThread::Main},
    {"pane_relay_unbind", CommandThread::Main},
    {"pane_relay_to_host", CommandThread::Main},
    {"pane_relay_to_guest", CommandThread::Main},
    {"pane_webview_window_create", CommandThread::Worker},
    {"pane_webview_window_control", CommandThread::Main},
    {"pane_webview_hide_all", CommandThread::Main},
    {"pane_webview_cleanup", CommandThread::Main},
    {"pane_layout_set_mode", CommandThread::Main},
    {"pane_layout_set_metrics", CommandThread::Main},
    {"pane_layout_is_native", CommandThread::Main},
    {"pane_layout_debug_state", CommandThread::Main},
};

TEST(OwnCommands, TakesEachOfTheNineteenNamesOnItsThread) {
  EXPECT_EQ(std::size(kOwnCommands), 19u);
  for (const auto& own : kOwnCommands) {
    EXPECT_EQ(own_command_thread(own.name), own.thread) << own.name;
  }
}

TEST(OwnCommands, DeclinesNearMisses) {
  for (const auto& own : kOwnCommands) {
    std::string name = own.name;
    std::string upper_first = name;
    upper_first[0] = static_cast<char>(upper_first[0] - 'a' + 'A');
    std::string upper_last = name;
    upper_last.back() = static_cast<char>(upper_last.back() - 'a' + 'A');
    const std::string near_misses[] = {
        upper_first,    upper_last,  name + " ",  " " + name,
        name + "s",     name + "_",  "x" + name,  name.substr(0, name.size() - 1),
        name.substr(1), name + '\0', name + "\n",
    };
    for (const auto& miss : near_misses) {
      EXPECT_EQ(own_command_thread(miss), std::nullopt) << "'" << miss << "'";
    }
  }
}

TEST(OwnCommands, DeclinesOtherNames) {
  const char* others[] = {"",
                          "Quit",
                          "QUIT",
                          "quit ",
                          "quitt",
                          "plugin:event|listen",
                          "plugin:dialog|open",
                          "pane_relay_binds",
                          "pane-relay-bind",
                          "paneRelayBind",
                          "load-credential",
                          "sync_credentials",
                          "pane_layout_set_modes",
                          "pane_webview_window_closer"};
  for (const char* name : others) {
    EXPECT_EQ(own_command_thread(name), std::nullopt) << "'" << name << "'";
  }
}

// --- Calls handed to the dispatch as the bridge hands them.

const std::string kNotManagedTail = "`. You must call `.manage()` before using this command";

AppHandle app_with_states() {
  auto core = std::make_shared<AppCore>();
  core->states[std::type_index(typeid(pane_common::PaneHosting))] =
      std::make_shared<pane_common::PaneHosting>();
  core->states[std::type_index(typeid(pane_relay::PaneRelayState))] =
      std::make_shared<pane_relay::PaneRelayState>();
  core->states[std::type_index(typeid(native_layout::NativeWebviewLayoutManager))] =
      std::make_shared<native_layout::NativeWebviewLayoutManager>();
  return AppHandle(core);
}

struct Outcome {
  bool taken = false;
  std::optional<Result<std::string>> answer;
  // Whether the answer came on the thread that called the dispatch (then before it returned).
  bool answered_in_the_call = false;
};

// The call's answer, waited for when a worker gives it.
Outcome dispatch(const std::string& command, InvokeBody body, AppHandle app,
                 std::string window = "main") {
  struct Answered {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Result<std::string>> text;
    std::thread::id on;
  };
  auto answered = std::make_shared<Answered>();
  Invocation call{command,
                  std::move(body),
                  "main-host",
                  std::move(window),
                  std::move(app),
                  [answered](Result<std::string> text) {
                    std::lock_guard lock(answered->mutex);
                    answered->text = std::move(text);
                    answered->on = std::this_thread::get_id();
                    answered->done.notify_all();
                  },
                  {}};
  Outcome outcome;
  outcome.taken = dispatch_own_command(std::move(call));
  std::unique_lock lock(answered->mutex);
  if (outcome.taken) {
    answered->done.wait_for(lock, mirevo_test::hang_limit(std::chrono::milliseconds(10000)),
                            [&] { return answered->text.has_value(); });
  }
  outcome.answer = answered->text;
  outcome.answered_in_the_call = answered->text && answered->on == std::this_thread::get_id();
  return outcome;
}

std::string error_of(const Outcome& outcome) {
  if (!outcome.answer || *outcome.answer) return "<no error>";
  return outcome.answer->error();
}

std::string outer(const std::string& key, const std::string& command) {
  return "invalid args `" + key + "` for command `" + command + "`: ";
}

// Main-thread commands are answered inside the handler; worker commands from another thread, the
// body decoded there. (retry, pick_directory, load_credential and clear_credential read nothing
// that could fail here: their bodies would run for real.)
TEST(DispatchThreads, EachCommandIsAnsweredOnItsThread) {
  const struct {
    const char* command;
    const char* body;  // JSON; fails to decode, or the body refuses the caller "aux"
  } cases[] = {
      {"store_credential", "{}"},           {"sync_credential", "{}"},
      {"pane_webview_window_create", "{}"}, {"pane_relay_bind", "{}"},
      {"pane_relay_unbind", "{}"},          {"pane_relay_to_host", "{}"},
      {"pane_relay_to_guest", "{}"},        {"pane_webview_window_control", "{}"},
      {"pane_webview_hide_all", "{}"},      {"pane_webview_cleanup", "{}"},
      {"pane_layout_set_mode", "{}"},       {"pane_layout_set_metrics", "{}"},
      {"pane_layout_is_native", "{}"},      {"pane_layout_debug_state", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Outcome outcome = dispatch(c.command, Json::parse(c.body), app_with_states(), "aux");
    ASSERT_TRUE(outcome.taken);
    ASSERT_TRUE(outcome.answer) << "never answered";
    EXPECT_FALSE(*outcome.answer);
    const CommandThread expected =
        outcome.answered_in_the_call ? CommandThread::Main : CommandThread::Worker;
    EXPECT_EQ(own_command_thread(c.command), expected) << error_of(outcome);
  }
}

struct DecodeCase {
  const char* name;
  const char* command;
  const char* body;  // JSON
  std::string error;
};

TEST(DispatchDecoding, TheFirstArgumentThatFailsInTheCommandsOrderIsTheAnswer) {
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
    Outcome outcome = dispatch(c.command, Json::parse(c.body), app_with_states());
    EXPECT_TRUE(outcome.taken);
    EXPECT_EQ(error_of(outcome), c.error);
  }
}

TEST(DispatchDecoding, BytesPayloadNamesTheFirstPageArgument) {
  Outcome outcome = dispatch("pane_relay_unbind", window_shell::RawBytes{'x'}, app_with_states());
  EXPECT_TRUE(outcome.taken);
  EXPECT_EQ(error_of(outcome),
            outer("instanceId", "pane_relay_unbind") +
                "command pane_relay_unbind expected a value for key instanceId but the IPC call "
                "used a bytes payload");
}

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
    EXPECT_FALSE(outcome.answer.has_value());
  }
}

}  // namespace
}  // namespace mirevo_web
