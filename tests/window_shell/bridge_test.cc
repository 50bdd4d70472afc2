// The command bridge and events, driven from real pages.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>

#include "base/fd.h"
#include "support/gui_harness.h"
#include "support/loopback.h"
#include "support/stderr_capture.h"
#include "window_shell/events.h"
#include "window_shell/internal/app_core.h"
#include "window_shell/invoke.h"
#include "window_shell/testing.h"
#include "window_shell/window.h"

namespace mirevo_web::window_shell {
namespace {

using mirevo_test::wait_for;
using mirevo_web::testing::eval;
using mirevo_web::testing::post_from_page;
using mirevo_web::testing::run_gui_test;
using mirevo_web::testing::test_context;
using mirevo_web::testing::wait_for_script;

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
  wait_for([&] {
    answer =
        eval(webview, "window.__answer === undefined ? null : JSON.stringify(window.__answer)");
    return answer != "null";
  });
  // The page's own JSON text, as it saw the answer.
  Json text = Json::parse(answer, nullptr, false);
  return text.is_string() ? text.get<std::string>() : answer;
}

// Answers the commands of the main thread (echo, typed) and of a worker (slow).
void answer_echo(Invocation& call) {
  if (call.command == "echo") {
    auto text = arg_string(call, "text");
    if (!text) return resolve_invoke(call, unexpected(text.error()));
    return resolve_invoke(call, Json{{"text", *text}, {"label", call.webview_label}});
  }
  auto n = arg_u64(call, "n");
  if (!n) return resolve_invoke(call, unexpected(n.error()));
  auto x = arg_optional_f64(call, "x");
  if (!x) return resolve_invoke(call, unexpected(x.error()));
  resolve_invoke(call, Json{{"n", *n}});
}

// The sizes of the texts the "note" command was handed, in the order it ran.
using Notes = std::shared_ptr<std::vector<size_t>>;

AppBuilder echo_builder(Notes notes = std::make_shared<std::vector<size_t>>()) {
  AppBuilder builder;
  builder.invoke_handler([notes](Invocation&& call) -> bool {
    if (call.command == "echo" || call.command == "typed") {
      answer_sync(call, answer_echo);
      return true;
    }
    if (call.command == "note" || call.command == "note-small") {
      answer_sync(call, [&notes](Invocation& note) {
        auto text = arg_string(note, "text");
        notes->push_back(text ? text->size() : 0);
        resolve_invoke(note, Json(notes->size()));
      });
      return true;
    }
    if (call.command == "throws") throw std::runtime_error("a handler's own error");
    if (call.command == "throws-later") {
      answer_async(std::move(call),
                   [](Invocation&) { throw std::runtime_error("a worker's own error"); });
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

// The notes' count, read on the main thread where the command writes them.
size_t call_on_main_size(const AppHandle& app, const Notes& notes) {
  std::atomic<size_t> size{~size_t{0}};
  (void)run_on_main_thread(app, [&size, notes] { size = notes->size(); });
  wait_for([&] { return size.load() != ~size_t{0}; });
  return size.load();
}

WebviewRef open_page(const AppHandle& app, const std::string& label = "main") {
  WindowOptions options;
  options.label = label;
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
        // What JSON.stringify makes of a lone surrogate is no JSON string.
        {"echo", "{text: 'x\\ud800y'}",
         R"x({"err":"the body of command `echo` is not valid JSON text (at byte 16: invalid )x"
         R"x(string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF)"})x"},
        // The object, two names, a text, an array and its elements: a million values, then one
        // more.
        {"echo", "{text: 'a', n: Array(999995).fill(0)}", R"({"ok":{"label":"main","text":"a"}})"},
        {"echo", "{text: 'a', n: Array(999996).fill(0)}",
         R"x({"err":"the body of command `echo` holds more than 1000000 JSON values (arrays, )x"
         R"x(objects, member names, strings, numbers and literals), the most the IPC bridge )x"
         R"x(accepts"})x"},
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

// The page keeps the payloads of the "ping" events it hears in window.__got, from when this
// returns.
void collect_pings(const WebviewRef& page) {
  eval(page,
       "window.__got = []; window.__SHELL__.event.listen('ping', e => "
       "window.__got.push(e.payload))"
       ".then(() => window.__listening = true); 0");
  ASSERT_TRUE(wait_for_script(page, "window.__listening === true", "true"));
}

TEST(Bridge, PagesHearOnlyTheEventsTheyListenTo) {
  run_gui_test(echo_builder(), test_context(kPages, {}), [](const AppHandle& app) {
    WebviewRef page = open_page(app);
    ASSERT_NO_FATAL_FAILURE(collect_pings(page));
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
    EXPECT_TRUE(wait_for([&] { return heard.load() == 1; }));
  });
}

// A large payload whose writer throws takes its place in the page's line and gives it up: the
// events after it still arrive, in order.
TEST(Bridge, AWriterThatThrowsLeavesThePageItsLaterEvents) {
  mirevo_web::testing::StderrCapture captured;
  run_gui_test(echo_builder(), test_context(kPages, {}), [&](const AppHandle& app) {
    WebviewRef page = open_page(app);
    ASSERT_NO_FATAL_FAILURE(collect_pings(page));
    ASSERT_TRUE(emit_written_off_main(app, "main", "ping",
                                      []() -> std::string { throw std::bad_alloc(); }));
    ASSERT_TRUE(emit_written_off_main(app, "main", "ping", [] { return std::string("1"); }));
    ASSERT_TRUE(emit_to_label(app, "main", "ping", "2"));
    EXPECT_TRUE(wait_for_script(page, "JSON.stringify(window.__got)", R"("[1,2]")"));
    EXPECT_NE(captured.text().find("writing a large event payload threw: std::bad_alloc\n"),
              std::string::npos)
        << captured.text();
  });
}

// 50,000 levels of arrays, about 100 KB.
const std::string kDeepJs = "'['.repeat(50000) + ']'.repeat(50000)";

TEST(Bridge, DeepBodiesAreRefusedAndThePageGoesOn) {
  run_gui_test(echo_builder(), test_context(kPages, {"echo", "plugin:event|emit"}),
               [](const AppHandle& app) {
                 WebviewRef page = open_page(app);
                 EXPECT_EQ(
                     post_from_page(page, "plugin:event|emit",
                                    "'{\"event\":\"deep\",\"payload\":' + " + kDeepJs + " + '}'"),
                     "status 400: " + json_write(Json(body_too_deep_text("plugin:event|emit"))));
                 EXPECT_EQ(post_from_page(page, "echo", "'{\"text\":' + " + kDeepJs + " + '}'"),
                           "status 400: " + json_write(Json(body_too_deep_text("echo"))));
                 EXPECT_EQ(invoke_from_page(page, "echo", "{text: 'after'}"),
                           R"({"ok":{"label":"main","text":"after"}})");
               });
}

// A handler that throws, on the main thread or on a worker: its call is answered with an error,
// the line says what threw, and the page's later calls go on.
TEST(Bridge, ACommandThatThrowsIsAnsweredWithAnErrorAndThePageGoesOn) {
  mirevo_web::testing::StderrCapture captured;
  run_gui_test(echo_builder(), test_context(kPages, {"echo", "throws", "throws-later"}),
               [&](const AppHandle& app) {
                 WebviewRef page = open_page(app);
                 struct Case {
                   std::string command, line;
                 };
                 const std::vector<Case> cases = {
                     {"throws", "a command's handler threw: a handler's own error"},
                     {"throws-later", "a worker-pool task threw: a worker's own error"},
                 };
                 for (const Case& c : cases) {
                   EXPECT_EQ(
                       invoke_from_page(page, c.command, "{}"),
                       json_write(Json{{"err", "Command " + c.command + " failed to complete"}}));
                   EXPECT_TRUE(captured.wait_for(c.line)) << c.line;
                   EXPECT_EQ(invoke_from_page(page, "echo", "{text: 'after'}"),
                             R"({"ok":{"label":"main","text":"after"}})");
                 }
               });
}

TEST(Bridge, BodiesOverTheSizeLimitAreRefusedAndThePageGoesOn) {
  run_gui_test(echo_builder(), test_context(kPages, {"echo"}), [](const AppHandle& app) {
    WebviewRef page = open_page(app);
    std::string answer = invoke_from_page(page, "echo", "{text: 'x'.repeat(16 * 1024 * 1024)}");
    if (answer.size() > 300) answer = answer.substr(0, 300) + "...";  // the echo of 16 MiB
    EXPECT_EQ(answer, json_write(Json{{"err", body_too_large_text("echo")}}));
    EXPECT_EQ(invoke_from_page(page, "echo", "{text: 'after'}"),
              R"({"ok":{"label":"main","text":"after"}})");
  });
}

// The first piece is read at once, the rest with the main loop turning: bodies on each side of
// the piece boundaries arrive whole and in order.
TEST(Bridge, BodiesOfEverySizeArriveWhole) {
  run_gui_test(echo_builder(), test_context(kPages, {"echo"}), [](const AppHandle& app) {
    WebviewRef page = open_page(app);
    constexpr size_t kEnvelope = std::string_view(R"({"text":""})").size();
    for (size_t body_size : {size_t{1} + kEnvelope, size_t{16383}, size_t{16384}, size_t{16385},
                             size_t{49152}, size_t{49153}, size_t{(1 << 20) + 1}}) {
      const size_t length = body_size - kEnvelope;
      std::string text(length, ' ');
      for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
      std::string args = "{text: Array.from({length: " + std::to_string(length) +
                         "}, (_, i) => String.fromCharCode(97 + i % 26)).join('')}";
      EXPECT_EQ(invoke_from_page(page, "echo", args),
                json_write(Json{{"ok", Json{{"label", "main"}, {"text", text}}}}))
          << "a body of " << body_size << " bytes";
    }
  });
}

// Bodies are read and decoded each page's in turn, a large one never on the main thread (a
// small one may be decoded there as it arrives): a page's calls reach the commands in the order
// it made them, a large body first included.
TEST(Bridge, APagesCallsReachTheCommandsInTheOrderItMadeThem) {
  auto notes = std::make_shared<std::vector<size_t>>();
  auto context = test_context(kPages, {"note", "note-small"});
  run_gui_test(echo_builder(notes), std::move(context), [&](const AppHandle& app) {
    window_shell::testing::reset_operation_counts();
    WebviewRef page = open_page(app);
    // A large body, then two thousand small ones that wait behind it, unread, in its line.
    eval(page,
         "window.__noted = undefined; Promise.all([window.__SHELL__.core.invoke('note', {text: "
         "'x'.repeat(3 << 20)}), ...Array.from({length: 2000}, (_, i) => window.__SHELL__.core"
         ".invoke('note-small', {text: 'x'.repeat(1 + i % 50)}))]).then(all => window.__noted = "
         "all.every((n, i) => n === i + 1)); 0");
    EXPECT_TRUE(wait_for_script(page, "window.__noted ?? null", "true", 30000));
    std::vector<size_t> expected{3 << 20};
    for (size_t i = 0; i < 2000; ++i) expected.push_back(1 + i % 50);
    EXPECT_TRUE(wait_for([&] { return call_on_main_size(app, notes) == expected.size(); }));
    EXPECT_EQ(*notes, expected);
    using window_shell::testing::Operation;
    EXPECT_EQ(window_shell::testing::operation_count(Operation::BodyDecode, "note"), 1u);
    EXPECT_EQ(window_shell::testing::operation_count_on_main_thread(Operation::BodyDecode, "note"),
              0u);
  });
}

// Each body beyond its first piece takes a share of the size limit from the bytes in flight:
// three fit, a fourth waits with nothing read on until one ends; small calls of other pages
// still find room. Held decoding keeps the first body in flight.
TEST(Bridge, BodiesBeyondTheBytesInFlightWaitForRoom) {
  run_gui_test(echo_builder(), test_context(kPages, {"echo", "typed"}), [](const AppHandle& app) {
    using window_shell::testing::Operation;
    namespace seam = window_shell::testing;
    WebviewRef page = open_page(app);
    WebviewRef other = open_page(app, "other");
    seam::reset_operation_counts();
    seam::hold(Operation::BodyDecode, "echo");
    eval(page,
         "window.__texts = undefined; Promise.all(['a', 'b', 'c', 'd'].map(c => "
         "window.__SHELL__.core.invoke('echo', {text: c.repeat(20000)}))).then(all => "
         "window.__texts = all.map(a => a.text[0] + a.text.length)); 0");
    ASSERT_TRUE(wait_for([] {
      return seam::held_count(Operation::BodyDecode, "echo") == 1 &&
             seam::operation_count(Operation::BodyWait, "echo") >= 1;
    }));
    EXPECT_EQ(seam::operation_count(Operation::BodyRead, "echo"), 4u);
    EXPECT_EQ(invoke_from_page(other, "typed", "{n: 1}"), R"({"ok":{"n":1}})");
    EXPECT_EQ(eval(page, "window.__texts ?? null"), "null");
    seam::release(Operation::BodyDecode, "echo");
    EXPECT_TRUE(wait_for_script(page, "JSON.stringify(window.__texts ?? null)",
                                json_write(Json(R"(["a20000","b20000","c20000","d20000"])"))));
  });
}

// The page records what it hears of `event` in window.__heard, and how many script runs
// brought it there in window.__runs (handlers called in one run share one microtask turn).
void listen_and_count(const WebviewRef& page, const std::string& event) {
  eval(page,
       "window.__heard = []; window.__runs = 0; let inRun = false; window.__SHELL__.event.listen(" +
           json_write(Json(event)) +
           ", e => { window.__heard.push(e.payload); if (!inRun) { inRun = true; window.__runs++; "
           "queueMicrotask(() => inRun = false); } }).then(() => window.__listening = true); 0");
  ASSERT_TRUE(wait_for_script(page, "window.__listening === true", "true"));
}

TEST(Bridge, PagesSeeEventPayloadsAsExactlyTheJsonSent) {
  run_gui_test(echo_builder(), test_context(kPages, {}), [](const AppHandle& app) {
    WebviewRef page = open_page(app);
    listen_and_count(page, "exact");
    ASSERT_TRUE(emit_to_label(app, "main", "exact",
                              R"({"__proto__":{"polluted":1},"k":2,"s":"a\u2028b</script>",)"
                              R"("lone":"\ud800","z":[{"__proto__":null}]})"));
    ASSERT_TRUE(emit(app, "exact", Json::parse(R"({"__proto__":{"polluted":1}})")));
    ASSERT_TRUE(wait_for_script(page, "window.__heard.length", "2"));
    const std::string first = "window.__heard[0]";
    EXPECT_EQ(eval(page, "Object.hasOwn(" + first + ", '__proto__') && Object.getPrototypeOf(" +
                             first + ") === Object.prototype && " + first +
                             ".polluted === undefined && ({}).polluted === undefined"),
              "true");
    EXPECT_EQ(
        eval(page, first + ".s === 'a\\u2028b</script>' && " + first + ".lone.length === 1 && " +
                       first + ".lone.charCodeAt(0) === 0xd800 && Object.hasOwn(" + first +
                       ".z[0], '__proto__')"),
        "true");
    EXPECT_EQ(eval(page, "JSON.stringify(window.__heard[1])"),
              json_write(Json(R"({"__proto__":{"polluted":1}})")));
  });
}

TEST(Bridge, EventsOfOneMainLoopTurnReachAPageInOrderInOneScript) {
  run_gui_test(echo_builder(), test_context(kPages, {}), [](const AppHandle& app) {
    WebviewRef page = open_page(app);
    listen_and_count(page, "tick");
    ASSERT_TRUE(run_on_main_thread(app, [app] {
      for (int i = 0; i < 50; ++i) (void)emit(app, "tick", Json(i));
    }));
    Json expected = Json::array();
    for (int i = 0; i < 50; ++i) expected.push_back(i);
    EXPECT_TRUE(wait_for_script(page, "JSON.stringify(window.__heard)",
                                json_write(Json(json_write(expected)))));
    EXPECT_EQ(eval(page, "window.__runs"), "1");

    // From another thread: each emission is its own task, still in order.
    eval(page, "window.__heard = []; 0");
    Json more = Json::array();
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(emit(app, "tick", Json(i)));
      more.push_back(i);
    }
    EXPECT_TRUE(wait_for_script(page, "JSON.stringify(window.__heard)",
                                json_write(Json(json_write(more)))));
  });
}

// As DOM event dispatch: the handlers of an event are those listening as it is delivered. A
// handler that stops and starts listening again in its own call hears it once, and one added
// during the delivery hears only the next event.
TEST(Bridge, AHandlerThatListensAgainInItsOwnCallHearsTheEventOnce) {
  run_gui_test(echo_builder(), test_context(kPages, {}), [](const AppHandle& app) {
    WebviewRef page = open_page(app);
    eval(page, R"(
      window.__calls = []; window.__added = []; window.__relistened = 0;
      let stop;
      const again = e => {
        window.__calls.push(e.payload);
        if (window.__calls.length > 5) return;  // enough to tell; a loop would go on for ever
        const old = stop;
        stop = undefined;
        old();
        window.__SHELL__.event.listen('again', again).then(u => { stop = u; window.__relistened++; });
        if (window.__calls.length === 1) {
          window.__SHELL__.event.listen('again', e => window.__added.push(e.payload));
        }
      };
      window.__SHELL__.event.listen('again', again).then(u => { stop = u; window.__ready = true; });
      0)");
    ASSERT_TRUE(wait_for_script(page, "window.__ready === true", "true"));
    ASSERT_TRUE(emit(app, "again", Json(1)));
    ASSERT_TRUE(wait_for_script(page, "window.__relistened", "1"));
    ASSERT_TRUE(emit(app, "again", Json(2)));
    EXPECT_TRUE(wait_for_script(page, "window.__relistened", "2"));
    EXPECT_EQ(eval(page, "JSON.stringify([window.__calls, window.__added])"),
              json_write(Json("[[1,2],[2]]")));
  });
}

// A page's event with a large payload is written for the pages off the main thread, and keeps
// its place: a small one emitted after it is heard after it.
TEST(Bridge, ALargeEventFromAPageIsWrittenOffTheMainThreadInItsPlace) {
  run_gui_test(
      echo_builder(), test_context(kPages, {"plugin:event|emit"}), [](const AppHandle& app) {
        using window_shell::testing::Operation;
        namespace seam = window_shell::testing;
        WebviewRef page = open_page(app);
        eval(
            page,
            "window.__order = []; Promise.all(['big', 'small'].map(name => window.__SHELL__.event"
            ".listen(name, e => window.__order.push([name, e.payload.length ?? e.payload])))).then("
            "() => window.__listening = true); 0");
        ASSERT_TRUE(wait_for_script(page, "window.__listening === true", "true"));
        seam::reset_operation_counts();
        eval(page,
             "window.__SHELL__.event.emit('big', 'x'.repeat(1 << 20)); "
             "window.__SHELL__.event.emit('small', 1); 0");
        EXPECT_TRUE(wait_for_script(page, "JSON.stringify(window.__order)",
                                    json_write(Json(R"([["big",1048576],["small",1]])"))));
        EXPECT_EQ(seam::operation_count(Operation::EventWrite, "big"), 1u);
        EXPECT_EQ(seam::operation_count_on_main_thread(Operation::EventWrite, "big"), 0u);
      });
}

TEST(Bridge, AppListenersHearAnEmissionOfTheMainThreadAtOnce) {
  run_gui_test(echo_builder(), test_context(kPages, {}), [](const AppHandle& app) {
    std::atomic<int> heard_at_once{-1};
    ASSERT_TRUE(run_on_main_thread(app, [&heard_at_once, app] {
      auto heard = std::make_shared<int>(0);
      uint64_t id = listen_app(app, "now", [heard](const std::string&) { ++*heard; });
      (void)emit(app, "now", Json());
      heard_at_once = *heard;
      unlisten_app(app, id);
    }));
    EXPECT_TRUE(wait_for([&] { return heard_at_once.load() >= 0; }));
    EXPECT_EQ(heard_at_once.load(), 1);
  });
}

TEST(Bridge, APageThatStopsListeningBeforeTheFlushGetsNothingMore) {
  run_gui_test(echo_builder(), test_context(kPages, {}), [](const AppHandle& app) {
    WebviewRef page = open_page(app);
    listen_and_count(page, "gone");
    eval(page,
         "window.__kept = []; window.__SHELL__.event.listen('kept', e => "
         "window.__kept.push(e.payload)).then(() => window.__keeping = true); 0");
    ASSERT_TRUE(wait_for_script(page, "window.__keeping === true", "true"));
    ASSERT_TRUE(run_on_main_thread(app, [app] {
      (void)emit(app, "gone", Json(1));
      (void)emit(app, "kept", Json(1));
      // What the page's unlisten command does, between the emission and the flush; the page's
      // own handler stays, so only the shell's rule keeps the event away.
      app.core().webviews.at("main")->listeners.erase("gone");
      (void)emit(app, "gone", Json(2));
      (void)emit(app, "kept", Json(2));
    }));
    EXPECT_TRUE(wait_for_script(page, "JSON.stringify(window.__kept)", R"("[1,2]")"));
    EXPECT_EQ(eval(page, "JSON.stringify(window.__heard)"), R"("[]")");
  });
}

// One page on a plain-http loopback origin, served from this process until the end of the scope.
class LoopbackPage {
 public:
  LoopbackPage() {
    listener_ = mirevo_test::listen_on(0);
    if (!listener_) return;
    origin_ = "http://127.0.0.1:" + std::to_string(mirevo_test::local_port(listener_));
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackPage() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }
  const std::string& origin() const { return origin_; }

 private:
  void serve() {
    const std::string page = "<!doctype html><title>remote</title>";
    const std::string reply = mirevo_test::http_ok_reply("text/html", page);
    for (;;) {
      UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection || stop_) return;
      std::string request = mirevo_test::read_request_head(connection.get());
      (void)::send(connection.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }

  UniqueFd listener_;
  std::string origin_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// What the program's remote check answers next (it refuses once they run out), and whom it was
// asked about. Both on the main thread, where the check runs, and read by the test between calls.
struct RemoteAsks {
  std::mutex mutex;
  std::deque<bool> answers;
  std::vector<std::string> asked;
};

TEST(Bridge, TheRemoteCheckIsAskedOnArrivalAndAgainBeforeTheHandlerRuns) {
  LoopbackPage remote;
  ASSERT_FALSE(remote.origin().empty());
  auto asks = std::make_shared<RemoteAsks>();
  AppBuilder builder = echo_builder();
  builder.remote_call_check([asks](const Caller& caller) {
    std::lock_guard lock(asks->mutex);
    asks->asked.push_back(caller.webview_label + " " + caller.page.origin);
    if (asks->answers.empty()) return false;
    const bool answer = asks->answers.front();
    asks->answers.pop_front();
    return answer;
  });
  run_gui_test(std::move(builder), test_context(kPages, {"echo", "plugin:app|name"}),
               [&](const AppHandle& app) {
                 auto next = [&](std::deque<bool> answers) {
                   std::lock_guard lock(asks->mutex);
                   asks->answers = std::move(answers);
                   asks->asked.clear();
                 };
                 auto asked = [&] {
                   std::lock_guard lock(asks->mutex);
                   return asks->asked;
                 };
                 // Embedded pages are the policy's alone.
                 WebviewRef local = open_page(app);
                 EXPECT_EQ(post_from_page(local, "echo", "'{\"text\":\"local\"}'"),
                           R"({"label":"main","text":"local"})");
                 EXPECT_TRUE(asked().empty());

                 WindowOptions options;
                 options.label = "remote";
                 auto page = build_webview_window(
                     app, options, WebviewOptions{"", WebviewUrl::external(remote.origin() + "/")});
                 ASSERT_TRUE(page);
                 ASSERT_TRUE(wait_for_script(*page, "document.title", "\"remote\""));
                 const std::string who = "remote " + remote.origin();
                 struct Case {
                   const char* command;
                   const char* body;
                   const char* answer;
                 };
                 // The program's command and the shell's own ones alike.
                 const Case cases[] = {
                     {"echo", "'{\"text\":\"hi\"}'", R"({"label":"remote","text":"hi"})"},
                     {"plugin:app|name", "'{}'", R"("mirevo-web-test")"},
                     {"plugin:event|listen", "'{\"event\":\"e\",\"handler\":1}'", "1"},
                 };
                 for (const Case& c : cases) {
                   const std::string refused =
                       "status 400: \"Command " + std::string(c.command) + " not allowed by ACL\"";
                   next({true, true});
                   EXPECT_EQ(post_from_page(*page, c.command, c.body), c.answer);
                   EXPECT_EQ(asked(), (std::vector<std::string>{who, who})) << c.command;
                   // Gone by the time its body is read: the handler never sees it.
                   next({true, false});
                   EXPECT_EQ(post_from_page(*page, c.command, c.body), refused);
                   EXPECT_EQ(asked(), (std::vector<std::string>{who, who})) << c.command;
                   next({false});
                   EXPECT_EQ(post_from_page(*page, c.command, c.body), refused);
                   EXPECT_EQ(asked(), std::vector<std::string>{who}) << c.command;
                 }
               });
}

}  // namespace
}  // namespace mirevo_web::window_shell
