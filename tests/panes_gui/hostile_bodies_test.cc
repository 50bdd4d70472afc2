// Bodies no page should send, through the program's own dispatch and access policy: refused
// before any command sees them, and the relay goes on; messages arrive exactly as sent.
#include <gtest/gtest.h>

#include <utility>

#include "panes_gui/pane_fixture.h"
#include "support/gui_harness.h"
#include "window_shell/ipc_body.h"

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

TEST(HostileBodies, DeepBodiesAreRefusedAndTheRelayGoesOn) {
  run_pane_test({}, [](PaneEnv& env) {
    open_bound_pane(env);
    const ws::WebviewRef pane = env.pane("pane-r");
    // About 100 KB: 50,000 nested arrays.
    const std::string deep = "'['.repeat(50000) + ']'.repeat(50000)";
    const std::string envelope =
        R"('{"envelope":{"instanceId":"A","epoch":1,"message":' + )" + deep + " + '}}'";
    struct Case {
      const ws::WebviewRef* from;
      std::string command, body_js;
    };
    const std::vector<Case> cases = {
        {&pane, "pane_relay_to_host", envelope},
        {&env.host, "pane_relay_to_guest", envelope},
        {&env.host, "pane_layout_set_metrics", R"('{"metrics":' + )" + deep + " + '}'"},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(post_from_page(*c.from, c.command, c.body_js),
                "status 400: " + json_write(Json(ws::body_too_deep_text(c.command))));
    }
    ASSERT_EQ(invoke(pane, "pane_relay_to_host", "{envelope: ['A', 1, 'after']}"), kNull);
    ASSERT_EQ(invoke(env.host, "pane_relay_to_guest", "{envelope: ['A', 1, 'after']}"), kNull);
    const std::string after = R"([{"instanceId":"A","epoch":1,"message":"after"}])";
    EXPECT_TRUE(wait_heard(env.host, "pane-relay-host", after));
    EXPECT_TRUE(wait_heard(pane, "pane-relay-guest", after));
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
