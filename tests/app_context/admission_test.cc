// Who may call what: the label glob, the page contexts and admission against the built policy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_context/app_context.h"
#include "window_shell/access_policy.h"
#include "window_shell/testing.h"

namespace mirevo_web::window_shell {
namespace {

// The label glob must cover the whole label and is case sensitive. '*' matches any run of
// characters, including none, and '?' is an ordinary character. So "a*b" accepts "abab", because
// the star can take "ab", but it refuses "aba", which does not end in "b". An empty pattern
// matches only the empty label.
TEST(LabelPattern, GlobOverTheWholeLabel) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main-host", false},
      {"main", "Main", false},
      {"main-host", "main-host", true},
      {"pane-*", "pane-", true},
      {"pane-*", "pane-x", true},
      {"pane-*", "pane-a-b-c", true},
      {"pane-*", "Pane-x", false},
      {"pane-*", "xpane-1", false},
      {"pane-*", "pane", false},
      {"*", "", true},
      {"*", "anything", true},
      {"", "", true},
      {"", "a", false},
      {"*-host", "main-host", true},
      {"a*b*c", "abxbc", true},
      {"a*b*c", "abxbcx", false},
      {"a*b", "ab", true},
      {"a*b", "abab", true},
      {"a*b", "aba", false},
      {"**", "x", true},
      {"p?ne", "pane", false},
  };
  // Each failure prints its pattern and label, so one wrong row can be found without stopping the
  // rest of the table.
  for (const Case& c : cases) {
    EXPECT_EQ(label_pattern_matches(c.pattern, c.label), c.matches)
        << c.pattern << " vs " << c.label;
  }
}

TEST(ContextMatch, LocalAndRemotePages) {
  // A local page is built with an empty origin; only the local flag marks it as embedded.
  const CallerPage local{true, ""};
  // Remote pages differ only in their origin string, so the helper keeps the table rows short.
  auto remote = [](const char* origin) { return CallerPage{false, origin}; };
  struct Case {
    const char* context;
    CallerPage page;
    bool matches;
  };
  const Case cases[] = {
      {"local", local, true},
      {"local", remote("http://127.0.0.1:5555"), false},
      {"http://127.0.0.1:*", local, false},
      {"http://127.0.0.1:*", remote("http://127.0.0.1:5555"), true},
      {"http://127.0.0.1:*", remote("http://127.0.0.1:31415"), true},
      {"http://127.0.0.1:*", remote("http://127.0.0.1"), true},  // the default port too
      {"http://127.0.0.1:*", remote("http://127.0.0.1:80"), true},
      {"http://127.0.0.1:*", remote("http://127.0.0.1:5555/app/x"), false},  // "/" only
      {"http://127.0.0.1:*/*", remote("http://127.0.0.1:5555/app/x"), true},
      {"http://127.0.0.1:*/*", remote("http://127.0.0.1:5555"), true},
      {"http://localhost:*", remote("http://localhost:5555"), true},
      {"http://localhost:*", remote("http://LOCALHOST:5555"), true},  // parsed, so lower case
      {"http://localhost:*", remote("http://127.0.0.1:5555"), false},
      {"http://127.0.0.1:*", remote("https://127.0.0.1"), false},
      {"http://127.0.0.1:*", remote("https://127.0.0.1:5555"), false},
      {"http://127.0.0.1:*", remote("http://[::1]:5555"), false},
      {"http://localhost:*", remote("http://[::1]:5555"), false},
      {"http://127.0.0.1:*", remote("http://127.0.0.2:5555"), false},
      {"http://localhost:*", remote("http://example.com"), false},
      {"http://localhost:*", remote("http://localhost.example.com:5555"), false},
      {"http://127.0.0.1:*", remote("ws://127.0.0.1:5555"), false},
      {"http://127.0.0.1:*", remote("null"), false},
      {"http://127.0.0.1:*", remote(""), false},
      {"http://127.0.0.1:5555", remote("http://127.0.0.1:5555"), true},
      {"http://127.0.0.1:5555", remote("http://127.0.0.1:5556"), false},
      {"http://127.0.0.1", remote("http://127.0.0.1:5555"), false},
      {"http://127.0.0.1", remote("http://127.0.0.1"), true},
      {"not a pattern", remote("http://127.0.0.1:5555"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(context_matches(c.context, c.page), c.matches)
        << c.context << " vs " << (c.page.local ? "(local)" : c.page.origin);
  }
}

// The policy is built from the embedded asset table once, on the first call, and is then shared by
// every test below. Any change to those assets changes what these tests expect.
const AccessPolicy& policy() {
  static const AccessPolicy resolved =
      app_context::build_app_context(app_context::embedded_asset_table()).access_policy;
  return resolved;
}

// Keeps the grants in the order admit_call returned them. Tests can then check both which contexts
// admitted a call and their order.
std::vector<std::string> contexts_of(const std::vector<CommandGrant>& grants) {
  std::vector<std::string> contexts;
  for (const CommandGrant& grant : grants) {
    contexts.push_back(grant.context);
  }
  return contexts;
}

// An embedded page has the local flag and no origin. The two remote pages use the two loopback
// host names with different ports, so port wildcards are exercised as well.
const CallerPage kEmbedded{true, ""};
const CallerPage kLoopback{false, "http://127.0.0.1:5555"};
const CallerPage kLocalhost{false, "http://localhost:31415"};

// These are the commands the host labels must be granted from every host page. The two event
// listen commands are also granted to panes, which is why the pane test skips them when it checks
// for refusals.
const std::vector<std::string> kHostCommands = {"retry",
                                                "quit",
                                                "pick_directory",
                                                "load_credential",
                                                "store_credential",
                                                "clear_credential",
                                                "sync_credential",
                                                "pane_relay_bind",
                                                "pane_relay_unbind",
                                                "pane_relay_to_guest",
                                                "pane_webview_window_create",
                                                "pane_webview_window_control",
                                                "pane_webview_hide_all",
                                                "pane_webview_cleanup",
                                                "pane_layout_set_mode",
                                                "pane_layout_set_metrics",
                                                "pane_layout_is_native",
                                                "pane_layout_debug_state",
                                                "plugin:window|set_title",
                                                "plugin:app|name",
                                                "plugin:app|version",
                                                "plugin:app|identifier",
                                                "plugin:event|emit",
                                                "plugin:event|listen",
                                                "plugin:event|unlisten"};

// Command keys are compared exactly. "Quit" and "quit " are refused even though "quit" is granted,
// and window, webview, dialog and opener plugin commands outside the host list get no grant at
// all.
const std::vector<std::string> kNobodysCommands = {"no_such_command",
                                                   "plugin:window|set_size",
                                                   "plugin:window|set_position",
                                                   "plugin:window|close",
                                                   "plugin:webview|create_webview",
                                                   "plugin:dialog|open",
                                                   "plugin:opener|open_url",
                                                   "Quit",
                                                   "quit "};

// Either host label, on the embedded page, is admitted only through the "local" grant. That grant
// carries both host labels as its webview patterns.
TEST(Admission, EmbeddedStartPageAsEitherHostLabel) {
  for (const char* label : {"main", "main-host"}) {
    const Caller caller{label, "main", kEmbedded};
    for (const char* key : {"retry", "quit", "plugin:event|listen"}) {
      auto admitted = admit_call(policy(), key, caller);
      ASSERT_TRUE(admitted.has_value()) << label << " " << key << ": " << admitted.error();
      EXPECT_EQ(contexts_of(*admitted), std::vector<std::string>{"local"});
      EXPECT_EQ(admitted->front().webview_patterns,
                (std::vector<std::string>{"main", "main-host"}));
    }
  }
}

TEST(Admission, HostPageOnLoopbackGetsTheHostCommands) {
  // The embedded page is included so that every host command is also checked from a local page,
  // not only from the two loopback origins.
  for (const CallerPage& page : {kLoopback, kLocalhost, kEmbedded}) {
    for (const char* label : {"main", "main-host"}) {
      const Caller caller{label, "main", page};
      for (const std::string& key : kHostCommands) {
        auto admitted = admit_call(policy(), key, caller);
        EXPECT_TRUE(admitted.has_value()) << label << " " << page.origin << " " << key;
      }
      // Host pages must not use the pane-side relay command. The refusal text has the same form as
      // a refusal for an unknown command.
      auto relay = admit_call(policy(), "pane_relay_to_host", caller);
      ASSERT_FALSE(relay.has_value());
      EXPECT_EQ(relay.error(), "Command pane_relay_to_host not allowed by ACL");
    }
  }
  auto admitted = admit_call(policy(), "retry", Caller{"main-host", "main", kLoopback});
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(contexts_of(*admitted),
            (std::vector<std::string>{"http://127.0.0.1:*", "http://127.0.0.1:*/*"}));
  admitted = admit_call(policy(), "retry", Caller{"main", "main", kLocalhost});
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(contexts_of(*admitted),
            (std::vector<std::string>{"http://localhost:*", "http://localhost:*/*"}));
}

TEST(Admission, PanePagesMayOnlyRelayAndListen) {
  // "pane-" alone matches "pane-*"; a native pane shares window "main" with the host page.
  for (const char* label : {"pane-x", "pane-", "pane-42"}) {
    // The window name does not change a pane's grants, because pane grants are keyed on the label
    // pattern.
    for (const char* window : {"main", "pane-x"}) {
      for (const CallerPage& page : {kLoopback, kLocalhost}) {
        const Caller caller{label, window, page};
        for (const char* key :
             {"pane_relay_to_host", "plugin:event|listen", "plugin:event|unlisten"}) {
          auto admitted = admit_call(policy(), key, caller);
          ASSERT_TRUE(admitted.has_value()) << label << " " << key;
          // Every grant a pane receives must be scoped to "pane-*". A host-scoped grant leaking to
          // panes would fail here.
          for (const CommandGrant& grant : *admitted) {
            EXPECT_EQ(grant.webview_patterns, std::vector<std::string>{"pane-*"});
          }
        }
        for (const std::string& key : kHostCommands) {
          // Listen and unlisten are granted to panes above, so they are left out of the refusal
          // check.
          if (key == "plugin:event|listen" || key == "plugin:event|unlisten") {
            continue;
          }
          auto refused = admit_call(policy(), key, caller);
          ASSERT_FALSE(refused.has_value()) << label << " " << key;
          EXPECT_EQ(refused.error(), "Command " + key + " not allowed by ACL");
        }
      }
    }
  }
}

// Look-alike origins must be refused for all labels: another scheme, the IPv6 loopback, a
// neighbouring address, and a host that only starts with "localhost". Even the commands granted to
// panes are refused.
TEST(Admission, ForeignOriginsAreRefusedEverything) {
  const char* origins[] = {"https://127.0.0.1",  "https://localhost:5555",
                           "http://[::1]:5555",  "http://127.0.0.2:5555",
                           "http://example.com", "http://localhost.example.com"};
  for (const char* origin : origins) {
    for (const char* label : {"main", "main-host", "pane-x"}) {
      const Caller caller{label, "main", CallerPage{false, origin}};
      for (const char* key : {"retry", "quit", "pane_relay_to_host", "plugin:event|listen",
                              "plugin:event|unlisten", "plugin:app|name"}) {
        auto refused = admit_call(policy(), key, caller);
        ASSERT_FALSE(refused.has_value()) << origin << " " << label << " " << key;
        EXPECT_EQ(refused.error(), std::string("Command ") + key + " not allowed by ACL");
      }
    }
  }
}

TEST(Admission, UnknownLabelsAndCommandsAreRefused) {
  // Labels are matched whole and case sensitively. So "main-host-2" does not match "main-host",
  // "Pane-1" does not match "pane-*", and the empty label matches nothing.
  for (const char* label : {"", "other", "Main", "main-host-2", "xpane-1", "Pane-1"}) {
    auto refused = admit_call(policy(), "retry", Caller{label, "main", kEmbedded});
    ASSERT_FALSE(refused.has_value()) << label;
    EXPECT_EQ(refused.error(), "Command retry not allowed by ACL");
  }
  for (const std::string& key : kNobodysCommands) {
    for (const char* label : {"main", "main-host", "pane-x"}) {
      for (const CallerPage& page : {kEmbedded, kLoopback}) {
        auto refused = admit_call(policy(), key, Caller{label, "main", page});
        ASSERT_FALSE(refused.has_value()) << key;
        EXPECT_EQ(refused.error(), "Command " + key + " not allowed by ACL");
      }
    }
  }
}

// A grant is made of a context, window patterns and webview patterns. A caller is admitted if its
// window matches a window pattern or its label matches a webview pattern. An empty list admits
// nobody through that list. "tool-1" therefore passes only on the local grant, and label "web"
// passes only on the loopback grant.
TEST(Admission, WindowPatternsAndDeniedGrants) {
  AccessPolicy custom;
  custom.allowed["do"] = {{"local", {"tool-*"}, {}}, {"http://127.0.0.1:*", {}, {"web"}}};
  EXPECT_TRUE(admit_call(custom, "do", Caller{"anything", "tool-1", kEmbedded}).has_value());
  // Only the loopback grant's context matches here, and its webview list names "web", not
  // "anything", while its window list is empty.
  EXPECT_FALSE(admit_call(custom, "do", Caller{"anything", "tool-1", kLoopback}).has_value());
  EXPECT_TRUE(admit_call(custom, "do", Caller{"web", "w", kLoopback}).has_value());
  // A matching denial wins over any grant; one for another page does not.
  custom.denied["do"] = {{"http://127.0.0.1:*", {}, {"web"}}};
  auto refused = admit_call(custom, "do", Caller{"web", "w", kLoopback});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Command do not allowed by ACL");
  // The denial applies only to loopback "web", so the embedded caller in window "tool-2" still
  // passes through the local grant.
  EXPECT_TRUE(admit_call(custom, "do", Caller{"x", "tool-2", kEmbedded}).has_value());
}

}  // namespace
}  // namespace mirevo_web::window_shell
