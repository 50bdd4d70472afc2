// Bodies no page should send, through the program's own dispatch and access policy: refused
// before any command sees them, and the relay goes on; large ones never hold the main thread;
// messages arrive exactly as sent.
#include <gtest/gtest.h>

#include <utility>

#include "panes_gui/pane_fixture.h"
#include "support/gui_harness.h"
#include "window_shell/ipc_body.h"
#include "window_shell/testing.h"

namespace mirevo_web::panes_test {
namespace {

namespace ws = window_shell;
using mirevo_web::testing::eval;
using mirevo_web::testing::post_from_page;

const Answer kNull = ok("null");

// A pane "pane-r" bound to instance A with epoch 1, both pages listening.
void open_bound_pane(PaneEnv& env) {
  CreateRequest request;
  request.label = "pane-r";
  ASSERT_EQ(create_pane(env, request), kNull);
  ASSERT_TRUE(wait_listening(env.pane("pane-r")));
  ASSERT_EQ(invoke(env.host, "pane_relay_bind", "{instanceId: 'A', epoch: 1, label: 'pane-r'}"),
            kNull);
}

// Each limit, and text that is not JSON, has its own answer, given before any command runs.
TEST(HostileBodies, BodiesPastALimitOrNotJsonAreRefusedSayingWhyAndTheRelayGoesOn) {
  run_pane_test({}, [](PaneEnv& env) {
    open_bound_pane(env);
    const ws::WebviewRef pane = env.pane("pane-r");
    // About 100 KB: 50,000 nested arrays.
    const std::string deep = "'['.repeat(50000) + ']'.repeat(50000)";
    // About 3 MB: a million empty arrays, within every other limit.
    const std::string many = "'[' + '[],'.repeat(1000000) + '[]]'";
    auto envelope = [](const std::string& message_js) {
      return R"('{"envelope":{"instanceId":"A","epoch":1,"message":' + )" + message_js + " + '}}'";
    };
    struct Case {
      const ws::WebviewRef* from;
      std::string command, body_js, answer;
    };
    const std::vector<Case> cases = {
        {&pane, "pane_relay_to_host", envelope(deep), ws::body_too_deep_text("pane_relay_to_host")},
        {&env.host, "pane_relay_to_guest", envelope(deep),
         ws::body_too_deep_text("pane_relay_to_guest")},
        {&env.host, "pane_layout_set_metrics", R"('{"metrics":' + )" + deep + " + '}'",
         ws::body_too_deep_text("pane_layout_set_metrics")},
        {&pane, "pane_relay_to_host", envelope(many),
         ws::body_too_many_values_text("pane_relay_to_host")},
        {&env.host, "pane_layout_set_metrics", R"('{"metrics":' + )" + many + " + '}'",
         ws::body_too_many_values_text("pane_layout_set_metrics")},
        // A command of a worker: refused before the credential store is reached.
        {&env.host, "store_credential", R"('{"credential":' + )" + many + " + '}'",
         ws::body_too_many_values_text("store_credential")},
        // A lone surrogate as JSON.stringify writes it: no JSON string.
        {&pane, "pane_relay_to_host",
         "JSON.stringify({envelope: {instanceId: 'A', epoch: 1, message: 'x\\ud800y'}})",
         "the body of command `pane_relay_to_host` is not valid JSON text (at byte 58: invalid "
         "string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF)"},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(post_from_page(*c.from, c.command, c.body_js),
                "status 400: " + json_write(Json(c.answer)))
          << c.command;
    }
    ASSERT_EQ(invoke(pane, "pane_relay_to_host", "{envelope: ['A', 1, 'after']}"), kNull);
    ASSERT_EQ(invoke(env.host, "pane_relay_to_guest", "{envelope: ['A', 1, 'after']}"), kNull);
    const std::string after = R"([{"instanceId":"A","epoch":1,"message":"after"}])";
    EXPECT_TRUE(wait_heard(env.host, "pane-relay-host", after));
    EXPECT_TRUE(wait_heard(pane, "pane-relay-guest", after));
  });
}

// A pane's large envelope is decoded, and written back for the host page, off the main thread:
// while its decoding is held, the host page's commands of the main thread are answered. The
// pane's next envelope comes after it, in order.
TEST(HostileBodies, WhileAPanesLargeEnvelopeIsDecodedTheHostPageIsAnswered) {
  run_pane_test({}, [](PaneEnv& env) {
    open_bound_pane(env);
    const ws::WebviewRef pane = env.pane("pane-r");
    using ws::testing::Operation;
    namespace seam = ws::testing;
    const std::string command = "pane_relay_to_host";
    seam::reset_operation_counts();
    seam::hold(Operation::BodyDecode, command);
    eval(pane,
         "window.__sent = []; for (const message of ['x'.repeat(15 << 20), 'after']) "
         "window.__SHELL__.core.invoke('pane_relay_to_host', {envelope: {instanceId: 'A', "
         "epoch: 1, message}}).then(v => window.__sent.push(v), e => window.__sent.push(e)); 0");
    ASSERT_TRUE(
        mirevo_test::wait_for([&] { return seam::held_count(Operation::BodyDecode, command) == 1; },
                              std::chrono::seconds(60)));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(invoke(env.host, "pane_layout_is_native", "{}"), ok("true"));
    }
    const std::string relayed = "window.__events.filter(e => e.event === 'pane-relay-host')";
    EXPECT_EQ(eval(env.host, relayed + ".length"), "0");
    seam::release(Operation::BodyDecode, command);
    EXPECT_TRUE(mirevo_web::testing::wait_for_script(
        env.host, "JSON.stringify(" + relayed + ".map(e => e.payload.message.length))",
        json_write(Json(json_write(Json::array({15 << 20, 5})))), 60000));
    EXPECT_EQ(eval(pane, "JSON.stringify(window.__sent)"), json_write(Json("[null,null]")));
    EXPECT_EQ(seam::operation_count(Operation::BodyDecode, command), 2u);
    EXPECT_EQ(seam::operation_count_on_main_thread(Operation::BodyDecode, command), 0u);
    EXPECT_EQ(seam::operation_count(Operation::EventWrite, "pane-relay-host"), 1u);
    EXPECT_EQ(seam::operation_count_on_main_thread(Operation::EventWrite, "pane-relay-host"), 0u);
  });
}

TEST(HostileBodies, AMessageWithAProtoMemberArrivesAsSent) {
  run_pane_test({}, [](PaneEnv& env) {
    open_bound_pane(env);
    const ws::WebviewRef pane = env.pane("pane-r");
    const std::string message = R"(JSON.parse('{"k":2,"__proto__":{"polluted":1}}'))";
    ASSERT_EQ(invoke(pane, "pane_relay_to_host",
                     "{envelope: {instanceId: 'A', epoch: 1, message: " + message + "}}"),
              kNull);
    ASSERT_EQ(invoke(env.host, "pane_relay_to_guest",
                     "{envelope: {instanceId: 'A', epoch: 1, message: " + message + "}}"),
              kNull);
    const std::string sent =
        R"([{"instanceId":"A","epoch":1,"message":{"__proto__":{"polluted":1},"k":2}}])";
    EXPECT_TRUE(wait_heard(env.host, "pane-relay-host", sent));
    EXPECT_TRUE(wait_heard(pane, "pane-relay-guest", sent));
    for (const ws::WebviewRef* page : {&std::as_const(env.host), &pane}) {
      EXPECT_EQ(eval(*page,
                     "(m => Object.hasOwn(m, '__proto__') && Object.getPrototypeOf(m) === "
                     "Object.prototype && m.polluted === undefined)(window.__events.at(-1)"
                     ".payload.message)"),
                "true")
          << page->label;
    }
  });
}

}  // namespace
}  // namespace mirevo_web::panes_test
