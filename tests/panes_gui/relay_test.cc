// The relay between the host page and bound panes, through real pages and the access policy.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pane_relay/envelope.h"
#include "pane_relay/relay_commands.h"
#include "pane_relay/state.h"
#include "panes_gui/pane_fixture.h"
#include "support/gui_harness.h"
#include "window_shell/events.h"
#include "window_shell/testing.h"
#include "window_shell/window.h"

namespace mirevo_web::panes_test {
namespace {

namespace ws = window_shell;
using mirevo_test::wait_for;

// A command that succeeds without a value answers with the JSON text null; every accepted relay
// call below expects this.
const Answer kNull = ok("null");

// envelope_js is spliced in as JavaScript source, so both object literals and three-element array
// literals reach the command's own argument decoding.
Answer to_host(const ws::WebviewRef& pane, const std::string& envelope_js) {
  return invoke(pane, "pane_relay_to_host", "{envelope: " + envelope_js + "}");
}

// Same splice as to_host, but always called from the host page, the only caller the tests let use
// pane_relay_to_guest.
Answer to_guest(const PaneEnv& env, const std::string& envelope_js) {
  return invoke(env.host, "pane_relay_to_guest", "{envelope: " + envelope_js + "}");
}

// The instance id and label go through json_write, so any quote in them stays inside a string
// literal; the epoch is written as a bare decimal.
Answer bind(const PaneEnv& env, const std::string& instance, int epoch, const std::string& label) {
  return invoke(env.host, "pane_relay_bind",
                "{instanceId: " + json_write(Json(instance)) + ", epoch: " + std::to_string(epoch) +
                    ", label: " + json_write(Json(label)) + "}");
}

TEST(PaneRelay, EnvelopesTravelBetweenTheHostAndTheBoundPane) {
  run_pane_test({}, [](PaneEnv& env) {
    // Two panes: pane-r gets bound and pane-s stays unbound, so the test can check a label
    // mismatch and that nothing reaches a page that isn't bound.
    for (const char* label : {"pane-r", "pane-s"}) {
      CreateRequest request;
      request.label = label;
      ASSERT_EQ(create_pane(env, request), kNull);
      ASSERT_TRUE(wait_listening(env.pane(label)));
    }
    const ws::WebviewRef pane = env.pane("pane-r");
    const ws::WebviewRef other = env.pane("pane-s");
    ASSERT_EQ(bind(env, "A", 5, "pane-r"), kNull);

    // From the pane: epoch 5 or 0, members written again in key order.
    ASSERT_EQ(to_host(pane, "{instanceId: 'A', epoch: 5, message: {b: 1, a: [2, 'x']}, extra: 1}"),
              kNull);
    // The array form with a null message is accepted too; a null message still counts as present.
    ASSERT_EQ(to_host(pane, "['A', 0, null]"), kNull);
    // Both envelopes arrive in send order, with the extra member dropped and the message keys
    // sorted.
    EXPECT_TRUE(wait_heard(env.host, "pane-relay-host",
                           R"([{"instanceId":"A","epoch":5,"message":{"a":[2,"x"],"b":1}},)"
                           R"({"instanceId":"A","epoch":0,"message":null}])"));
    struct Case {
      const ws::WebviewRef* from;
      std::string envelope;
      Answer answer;
    };
    // Epochs 4 and 6 are both stale against the bound 5. From pane-s the answer is a label
    // mismatch even with a stale epoch, so the label is checked before the epoch. Decode errors
    // name both the argument and the command.
    const std::vector<Case> refused = {
        {&pane, "{instanceId: 'A', epoch: 4, message: 1}", err("PANE_RELAY_STALE_EPOCH")},
        {&pane, "{instanceId: 'A', epoch: 6, message: 1}", err("PANE_RELAY_STALE_EPOCH")},
        {&pane, "{instanceId: 'B', epoch: 5, message: 1}", err("PANE_RELAY_UNBOUND")},
        {&other, "{instanceId: 'A', epoch: 4, message: 1}", err("PANE_RELAY_LABEL_MISMATCH")},
        {&pane, "{instanceId: 'A', epoch: 5}",
         err("invalid args `envelope` for command `pane_relay_to_host`: missing field `message`")},
        {&pane, "['A', 5]",
         err("invalid args `envelope` for command `pane_relay_to_host`: invalid length 2, "
             "expected struct RelayEnvelope with 3 elements")},
    };
    // The envelope text is printed with a failure so the failing case can be told apart.
    for (const Case& c : refused) {
      EXPECT_EQ(to_host(*c.from, c.envelope), c.answer) << c.envelope;
    }

    // To the guest: exactly the bound epoch.
    ASSERT_EQ(to_guest(env, "{instanceId: 'A', epoch: 5, message: {z: 1, y: 2}}"), kNull);
    EXPECT_TRUE(wait_heard(pane, "pane-relay-guest",
                           R"([{"instanceId":"A","epoch":5,"message":{"y":2,"z":1}}])"));
    // Epoch 0 passes towards the host but not towards the guest, which takes only the bound epoch.
    EXPECT_EQ(to_guest(env, "{instanceId: 'A', epoch: 0, message: 1}"),
              err("PANE_RELAY_STALE_EPOCH"));
    EXPECT_EQ(to_guest(env, "{instanceId: 'C', epoch: 0, message: 1}"), err("PANE_RELAY_UNBOUND"));
    // heard's answer here is the quoted JSON string of the empty list: pane-s heard nothing in
    // either direction.
    EXPECT_EQ(heard(other, "pane-relay-guest"), "\"[]\"");
    EXPECT_EQ(heard(other, "pane-relay-host"), "\"[]\"");

    // Binding rules, then unbinding.
    EXPECT_EQ(bind(env, "A", 3, "pane-s"), err("PANE_RELAY_STALE_EPOCH"));
    // An equal epoch moves the binding of A to pane-s, so pane-s may now send for A.
    EXPECT_EQ(bind(env, "A", 5, "pane-s"), kNull);
    EXPECT_EQ(to_host(other, "{instanceId: 'A', epoch: 5, message: 'now'}"), kNull);
    // Unbinding with an older epoch still answers null but leaves the binding in place, as the
    // next send shows.
    EXPECT_EQ(invoke(env.host, "pane_relay_unbind", "{instanceId: 'A', epoch: 4}"), kNull);
    EXPECT_EQ(to_host(other, "{instanceId: 'A', epoch: 5, message: 2}"), kNull);
    EXPECT_EQ(invoke(env.host, "pane_relay_unbind", "{instanceId: 'A', epoch: 5}"), kNull);
    EXPECT_EQ(to_host(other, "{instanceId: 'A', epoch: 5, message: 3}"), err("PANE_RELAY_UNBOUND"));
    // The epoch is decoded as an unsigned 64-bit value before any relay rule runs, so -1 fails as
    // an argument error.
    EXPECT_EQ(bind(env, "A", -1, "pane-s"),
              err("invalid args `epoch` for command `pane_relay_bind`: invalid value: integer "
                  "`-1`, expected u64"));

    // The pane capability grants the relay towards the host and nothing else.
    EXPECT_EQ(invoke(pane, "pane_relay_bind", "{instanceId: 'X', epoch: 1, label: 'pane-r'}"),
              err("Command pane_relay_bind not allowed by ACL"));
    EXPECT_EQ(invoke(pane, "pane_relay_to_guest", "{envelope: ['A', 5, 1]}"),
              err("Command pane_relay_to_guest not allowed by ACL"));
    // The host page may not call the pane's command either: each side holds only its own
    // direction.
    EXPECT_EQ(invoke(env.host, "pane_relay_to_host", "{envelope: ['A', 5, 1]}"),
              err("Command pane_relay_to_host not allowed by ACL"));
  });
}

// What a pane sends goes to the host page of the mode the application was built in ("main-host"
// native, the webview window "main" with separate windows), whatever the switch says later.
class PaneRelayHostTarget : public ::testing::TestWithParam<Hosting> {};

TEST_P(PaneRelayHostTarget, IsTheHostPageOfTheModeReadAtTheStart) {
  PaneTestOptions options;
  options.hosting = GetParam();
  run_pane_test(options, [](PaneEnv& env) {
    CreateRequest request;
    request.label = "pane-r";
    ASSERT_EQ(create_pane(env, request), kNull);
    const ws::WebviewRef pane = env.pane("pane-r");
    ASSERT_TRUE(wait_listening(pane));
    ASSERT_EQ(bind(env, "A", 1, "pane-r"), kNull);

    // Whatever goes to the label that the other mode gives the host page.
    const bool native = env.hosting == Hosting::Native;
    // The callback holds shared copies of the mutex and the list; the mutex guards the list
    // between the callback and the final check.
    auto mutex = std::make_shared<std::mutex>();
    auto to_other = std::make_shared<std::vector<std::string>>();
    // Listens for pane-relay-host aimed at the label the other mode gives its host page; the test
    // expects this list to stay empty.
    const uint64_t listener = ws::listen_app(
        env.app, "pane-relay-host",
        [mutex, to_other](const std::string& payload) {
          std::lock_guard lock(*mutex);
          to_other->push_back(payload);
        },
        std::string(native ? "main" : "main-host"));
    ASSERT_EQ(to_host(pane, "['A', 1, 'first']"), kNull);
    ASSERT_TRUE(wait_heard(env.host, "pane-relay-host",
                           R"([{"instanceId":"A","epoch":1,"message":"first"}])"));
    {
      // The switch is flipped only around the second send, and that send must still reach
      // env.host.
      ScopedEnv other_mode("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS", native ? "0" : "1");
      ASSERT_EQ(to_host(pane, "['A', 1, 'second']"), kNull);
      EXPECT_TRUE(wait_heard(env.host, "pane-relay-host",
                             R"([{"instanceId":"A","epoch":1,"message":"first"},)"
                             R"({"instanceId":"A","epoch":1,"message":"second"}])"));
    }
    // Unlistening before the check means no payload can be pushed while the list is read.
    ws::unlisten_app(env.app, listener);
    std::lock_guard lock(*mutex);
    EXPECT_EQ(*to_other, std::vector<std::string>{});
  });
}

// Instances are named native and separate_windows through hosting_name.
INSTANTIATE_TEST_SUITE_P(HostingModes, PaneRelayHostTarget,
                         ::testing::Values(Hosting::Native, Hosting::SeparateWindows),
                         [](const auto& info) { return std::string(hosting_name(info.param)); });

// The relay functions are called directly with made-up window callers: a different case, a suffix,
// and the label main-host. Each is refused for all three host-only calls.
TEST(PaneRelay, OnlyTheHostWindowBindsAndSendsToGuests) {
  run_pane_test({}, [](PaneEnv& env) {
    for (const char* window : {"Main", "main2", "main-host"}) {
      const ws::WindowRef caller{env.app, window};
      EXPECT_EQ(pane_relay::pane_relay_bind(caller, env.relay(), "A", 1, "pane-r").error(),
                "PANE_RELAY_NOT_HOST");
      EXPECT_EQ(pane_relay::pane_relay_unbind(caller, env.relay(), "A", 1).error(),
                "PANE_RELAY_NOT_HOST");
      EXPECT_EQ(pane_relay::pane_relay_to_guest(caller, env.app, env.relay(),
                                                pane_relay::RelayEnvelope{"A", 1, Json(1)})
                    .error(),
                "PANE_RELAY_NOT_HOST");
    }
    // None of the refused calls left a binding behind.
    EXPECT_TRUE(env.relay().bindings.empty());
  });
}

}  // namespace
}  // namespace mirevo_web::panes_test
