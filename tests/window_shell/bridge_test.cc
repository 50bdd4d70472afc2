// The command bridge and events, driven from real pages.
#include <gtest/gtest.h>

#include <atomic>

#include "support/gui_harness.h"
#include "window_shell/events.h"
#include "window_shell/invoke.h"
#include "window_shell/window.h"

namespace mirevo_web::window_shell {
namespace {

using mirevo_web::testing::eval;
using mirevo_web::testing::run_gui_test;
using mirevo_web::testing::test_context;
using mirevo_web::testing::wait_for_script;
using mirevo_web::testing::wait_until;

const std::map<std::string, std::string> kPages = {
    {"/index.html",
     "<!doctype html><title>bridge</title><body><script>addEventListener('message', e => "
     "window.__frame = e.data)</script><iframe sandbox=\"allow-scripts\" srcdoc=\"<script>"
     "fetch('ipc://localhost/echo', {method: 'POST', body: '{}'}).then(r => r.text())"
     ".then(t => parent.postMessage(t, '*'))</script>\"></iframe></body>"},
};

// Calls `command` from the page and answers {"ok":value} or {"err":text} as JSON text.
std::string invoke_from_page(const WebviewRef& webview, const std::string& command,
                             const std::string& args_js) {
  eval(webview, "window.__answer = undefined; window.__SHELL__.core.invoke(" +
                    json_write(Json(command)) + ", " + args_js +
                    ").then(v => window.__answer = {ok: v}, e => window.__answer = {err: e}); 0");
  std::string answer;
  wait_until([&] {
    answer =
        eval(webview, "window.__answer === undefined ? null : JSON.stringify(window.__answer)");
    return answer != "null";
  });
  // The page's own JSON text, as it saw the answer.
  Json text = Json::parse(answer, nullptr, false);
  return text.is_string() ? text.get<std::string>() : answer;
}

AppBuilder echo_builder() {
  AppBuilder builder;
  builder.invoke_handler([](Invocation&& call) -> bool {
    if (call.command == "echo") {
      auto text = arg_string(call, "text");
      if (!text) {
        resolve_invoke(call, unexpected(text.error()));
        return true;
      }
      resolve_invoke(call, Json{{"text", *text}, {"label", call.webview_label}});
      return true;
    }
    if (call.command == "typed") {
      auto n = arg_u64(call, "n");
      auto x = n ? arg_optional_f64(call, "x") : Result<std::optional<double>>();
      if (!n) return resolve_invoke(call, unexpected(n.error())), true;
      if (!x) return resolve_invoke(call, unexpected(x.error())), true;
      resolve_invoke(call, Json{{"n", *n}});
      return true;
    }
    if (call.command == "slow") {
      answer_async(std::move(call), [](Invocation& moved) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        resolve_invoke(moved, Json("late"));
      });
      return true;
    }
    return false;
  });
  return builder;
}

WebviewRef open_page(const AppHandle& app) {
  WindowOptions options;
  options.label = "main";
  auto webview =
      build_webview_window(app, options, WebviewOptions{"", WebviewUrl::app("index.html")});
  EXPECT_TRUE(webview);
  EXPECT_TRUE(wait_for_script(*webview, "typeof window.__SHELL__", "\"object\""));
  return *webview;
}

TEST(Bridge, CommandsAreAnsweredOrRefused) {
  run_gui_test(echo_builder(), test_context(kPages, {"echo", "typed", "slow", "declined"}), [](const AppHandle& app) {
    WebviewRef page = open_page(app);
    struct Case {
      std::string command, args, answer;
    };
    const std::vector<Case> cases = {
        {"echo", "{text: 'hi'}", R"({"ok":{"label":"main","text":"hi"}})"},
        {"echo", "{}",
         R"({"err":"invalid args `text` for command `echo`: command echo missing required key text"})"},
        {"echo", "{text: null}",
         R"({"err":"invalid args `text` for command `echo`: invalid type: null, expected a string"})"},
        {"echo", "new Uint8Array([1,2])",
         R"({"err":"invalid args `text` for command `echo`: command echo expected a value for key text but the IPC call used a bytes payload"})"},
        {"typed", "{n: -1}",
         R"({"err":"invalid args `n` for command `typed`: invalid value: integer `-1`, expected u64"})"},
        {"typed", "{n: 1.5}",
         R"({"err":"invalid args `n` for command `typed`: invalid type: floating point `1.5`, expected u64"})"},
        {"typed", "{n: '3'}",
         R"({"err":"invalid args `n` for command `typed`: invalid type: string \"3\", expected u64"})"},
        {"typed", "{n: 3, x: 'a'}",
         R"({"err":"invalid args `x` for command `typed`: invalid type: string \"a\", expected f64"})"},
        {"typed", "{n: 9007199254740991, x: null}", R"({"ok":{"n":9007199254740991}})"},
        {"slow", "{}", R"({"ok":"late"})"},
        {"declined", "{}", R"({"err":"Command declined not found"})"},
        {"unknown", "{}", R"({"err":"Command unknown not allowed by ACL"})"},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(invoke_from_page(page, c.command, c.args), c.answer) << c.command << " " << c.args;
    }
  });
}

TEST(Bridge, AFrameNeverBorrowsItsEmbeddersGrants) {
  run_gui_test(echo_builder(), test_context(kPages, {"echo"}), [](const AppHandle& app) {
    WebviewRef page = open_page(app);
    eval(page, R"(fetch('ipc://localhost/echo', {method: 'POST', body: '{"text":"raw"}'}))"
               ".then(r => r.text()).then(t => window.__raw = t); 0");
    EXPECT_TRUE(wait_for_script(page, "window.__raw || null",
                                R"("{\"label\":\"main\",\"text\":\"raw\"}")"));
    ASSERT_EQ(invoke_from_page(page, "echo", "{text: 'top'}"),
              R"({"ok":{"label":"main","text":"top"}})");
    // The sandboxed frame has an opaque origin of its own.
    EXPECT_TRUE(wait_for_script(page, "window.__frame || null",
                                "\"\\\"Command echo not allowed by ACL\\\"\""));
  });
}

TEST(Bridge, PagesHearOnlyTheEventsTheyListenTo) {
  run_gui_test(echo_builder(), test_context(kPages, {}), [](const AppHandle& app) {
    WebviewRef page = open_page(app);
    eval(page,
         "window.__got = []; window.__SHELL__.event.listen('ping', e => "
         "window.__got.push(e.payload))"
         ".then(() => window.__listening = true); 0");
    ASSERT_TRUE(wait_for_script(page, "window.__listening === true", "true"));
    ASSERT_TRUE(emit(app, "other", Json(1)));
    ASSERT_TRUE(emit(app, "ping", Json{{"b", 1}, {"a", 2}}));
    ASSERT_TRUE(emit_to_label(app, "elsewhere", "ping", "3"));
    ASSERT_TRUE(emit_to_label(app, "main", "ping", R"({"z":1,"y":2})"));
    EXPECT_TRUE(wait_for_script(page, "JSON.stringify(window.__got)",
                                R"("[{\"a\":2,\"b\":1},{\"z\":1,\"y\":2}]")"));
    EXPECT_FALSE(emit(app, "bad name!", Json()));
    std::atomic<int> heard{0};
    listen_app(app, "ping", [&](const std::string&) { ++heard; });
    ASSERT_TRUE(emit(app, "ping", Json()));
    EXPECT_TRUE(wait_until([&] { return heard.load() == 1; }));
  });
}

}  // namespace
}  // namespace mirevo_web::window_shell
