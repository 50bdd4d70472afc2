// Windows, child webviews, cross-thread calls and the exit-request road, on real GTK windows.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/gui_harness.h"
#include "window_shell/runtime.h"
#include "window_shell/testing.h"
#include "window_shell/window.h"

namespace mirevo_web::window_shell {
namespace {

using mirevo_test::wait_for;
using mirevo_web::testing::expected_scale;
using mirevo_web::testing::run_gui_test;
using mirevo_web::testing::test_context;

// The one page every test here serves; each webview below loads it through
// WebviewUrl::app("index.html").
const std::map<std::string, std::string> kPage = {
    {"/index.html", "<!doctype html><title>t</title><body>page</body>"}};

// Sizes and positions are asked in logical units and read back in physical pixels, so every check
// multiplies by expected_scale(): at scale 2 the 1200x800 window reads 2400x1600.
TEST(WindowShell, WindowAndChildWebviewsHaveTheirLogicalSizes) {
  // The body returns normally and the harness ends the loop itself, so the run's code is expected
  // to be 0.
  int code = run_gui_test(AppBuilder(), test_context(kPage, {}), [](const AppHandle& app) {
    WindowOptions options;
    options.label = "main";
    options.title = "mirevo-web";
    options.inner_size = {1200, 800};
    auto window = build_window(app, options);
    ASSERT_TRUE(window) << window.error();
    WebviewOptions host;
    host.label = "main-host";
    host.url = WebviewUrl::app("index.html");
    // The host covers the whole window; the pane's far edges land on the window's own, since 792 +
    // 408 = 1200 and 48 + 752 = 800.
    auto webview = add_child_webview(*window, host, {0, 0}, {1200, 800});
    ASSERT_TRUE(webview) << webview.error();
    WebviewOptions pane;
    pane.label = "pane-a";
    pane.url = WebviewUrl::app("index.html");
    ASSERT_TRUE(add_child_webview(*window, pane, {792, 48}, {408, 752}));

    int scale = expected_scale();
    // Polled rather than read once: the test does not count on the asked size being reported as
    // soon as build_window returns.
    ASSERT_TRUE(wait_for([&] {
      auto size = window_inner_size(*window);
      return size && size->width == 1200u * scale && size->height == 800u * scale;
    }));
    EXPECT_EQ(*window_scale_factor(*window), scale);
    EXPECT_EQ(*window_title(*window), "mirevo-web");
    // The labels come back in the order the webviews were added, which the index checks below rely
    // on.
    auto labels = list_window_webviews(*window);
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[0].label, "main-host");
    EXPECT_EQ(labels[1].label, "pane-a");
    auto bounds = webview_bounds(labels[1]);
    ASSERT_TRUE(bounds);
    EXPECT_EQ(bounds->x, 792 * scale);
    EXPECT_EQ(bounds->width, 408u * scale);
    // build_window made a plain window, so the webview-window lookup finds nothing under "main"
    // while the plain window lookup does.
    EXPECT_FALSE(get_webview_window(app, "main")) << "a plain window is no webview window";
    EXPECT_TRUE(get_window(app, "main"));
    EXPECT_FALSE(get_window(app, "nope"));

    // New bounds go in logical units and come straight back scaled, with no wait: y 20 at scale 2
    // reads 40.
    ASSERT_TRUE(webview_set_bounds(labels[1], {10, 20}, {30, 40}));
    bounds = webview_bounds(labels[1]);
    EXPECT_EQ(bounds->y, 20 * scale);
    EXPECT_EQ(bounds->height, 40u * scale);
    ASSERT_TRUE(webview_hide(labels[1]));
    EXPECT_FALSE(*webview_is_visible(labels[1]));
    // Closing drops the pane from its window's list, and the WebviewRef still held in labels[1]
    // then fails any call, as webview_show shows.
    ASSERT_TRUE(webview_close(labels[1]));
    EXPECT_EQ(list_window_webviews(*window).size(), 1u);
    EXPECT_FALSE(webview_show(labels[1])) << "a closed webview is gone";
  });
  EXPECT_EQ(code, 0);
}

// A webview window is looked up by its window's label, and the window options given to
// build_webview_window are read back from the built window.
TEST(WindowShell, WebviewWindowCarriesItsLabelAndOptions) {
  run_gui_test(AppBuilder(), test_context(kPage, {}), [](const AppHandle& app) {
    WindowOptions main;
    main.label = "main";
    main.inner_size = {1200, 800};
    main.background = Rgba{11, 11, 12, 255};
    ASSERT_TRUE(build_webview_window(app, main, WebviewOptions{"", WebviewUrl::app("index.html")}));
    auto webview = get_webview_window(app, "main");
    ASSERT_TRUE(webview);
    EXPECT_EQ(webview->window_label, "main");

    WindowOptions pane;
    pane.label = "pane-w";
    // The parent is named by label, so "main" must already exist when this window is built.
    pane.parent_label = "main";
    pane.decorations = false;
    pane.resizable = false;
    pane.focused = false;
    pane.skip_taskbar = true;
    pane.inner_size = {300, 200};
    pane.position = LogicalPosition{40, 50};
    ASSERT_TRUE(build_webview_window(app, pane, WebviewOptions{"", WebviewUrl::app("index.html")}));
    WindowRef pane_window{app, "pane-w"};
    EXPECT_FALSE(*window_is_decorated(pane_window));
    EXPECT_FALSE(*window_is_resizable(pane_window));
    auto windows = list_webview_windows(app);
    // Webview windows are listed in the order they were built, main first.
    ASSERT_EQ(windows.size(), 2u);
    EXPECT_EQ(windows[1].label, "pane-w");

    ASSERT_TRUE(window_set_ignore_cursor_events(pane_window, true));
    EXPECT_TRUE(*window_ignores_cursor_events(pane_window));
    ASSERT_TRUE(window_set_ignore_cursor_events(pane_window, false));
    EXPECT_FALSE(*window_ignores_cursor_events(pane_window));
    // A width of 0 and a negative height are asked for; the test expects the width to come back as
    // 1 logical pixel and does not check the height.
    ASSERT_TRUE(window_set_size(pane_window, {0, -5}));
    ASSERT_TRUE(wait_for([&] {
      auto size = window_inner_size(pane_window);
      return size && size->width == 1u * expected_scale();
    }));
    // The label is gone as soon as window_close returns; no wait is needed before the lookup.
    ASSERT_TRUE(window_close(pane_window));
    EXPECT_FALSE(get_window(app, "pane-w"));
  });
}

TEST(WindowShell, GettersFromOtherThreadsAnswerFromTheMainThread) {
  run_gui_test(AppBuilder(), test_context(kPage, {}), [](const AppHandle& app) {
    // The body runs off the main thread, so each window call here has to cross to it.
    EXPECT_FALSE(on_main_thread());
    WindowOptions options;
    options.label = "main";
    ASSERT_TRUE(build_window(app, options));
    std::atomic<bool> ran_on_main{false};
    // The wait below is needed because run_on_main_thread returns once the task is queued, not
    // once it has run.
    ASSERT_TRUE(run_on_main_thread(app, [&] { ran_on_main = on_main_thread(); }));
    EXPECT_TRUE(wait_for([&] { return ran_on_main.load(); }));
    // A blocking-pool task and a worker reach the window the same way.
    auto joined = run_on_blocking_pool([&] {
                    // The getter runs on a blocking-pool thread; join hands back an optional
                    // wrapping the lambda's bool.
                    return window_inner_size(WindowRef{app, "main"}).has_value();
                  }).join();
    ASSERT_TRUE(joined);
    EXPECT_TRUE(*joined);
  });
}

// For a body whose application ends by itself: it must not return while the loop runs down, or
// the harness's own exit request would join the ones under test. Returns only when the loop has
// not ended within the hang limit.
void hold_until_the_loop_ends(const AppHandle& app) {
  // run_on_main_thread fails once the loop has ended, so an empty task polled for up to 60 seconds
  // tells when that has happened.
  if (!wait_for([&] { return !run_on_main_thread(app, [] {}); }, std::chrono::seconds(60))) {
    ADD_FAILURE() << "the loop did not end";
    return;
  }
  // The test's main thread ends the process from here on.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

TEST(WindowShell, FirstExitRequestCanBePreventedAndTheSecondPasses) {
  std::vector<std::string> seen;  // main thread only
  std::atomic<int> requests{0};
  int code = run_gui_test(
      AppBuilder(), test_context(kPage, {}),
      [&](const AppHandle& app) {
        WindowOptions options;
        options.label = "main";
        ASSERT_TRUE(build_window(app, options));
        // This first request is prevented by the handler, which prevents only while seen holds one
        // entry; the loop keeps running afterwards.
        app_exit(app, 7);  // prevented below
        // requests is raised after the push, so once it reads 1 the handler has finished with the
        // first request.
        ASSERT_TRUE(wait_for([&] { return requests.load() == 1; }));
        // Answered by the loop, a turn after the prevented request.
        EXPECT_TRUE(get_window(app, "main")) << "the loop still runs";
        // The second request is let through, so 3 becomes the run's exit code.
        app_exit(app, 3);
        hold_until_the_loop_ends(app);
      },
      [&](const AppHandle&, RunEvent& event) {
        if (event.kind == RunEvent::Kind::ExitRequested) {
          seen.push_back("requested " + std::to_string(event.exit_code.value_or(-1)));
          if (seen.size() == 1) event.prevent_exit();
          ++requests;
        } else if (event.kind == RunEvent::Kind::Exit) {
          seen.push_back("exit");
        }
      });
  EXPECT_EQ(code, 3);
  // Each request is recorded with its code, and the Exit event comes after both of them.
  EXPECT_EQ(seen, (std::vector<std::string>{"requested 7", "requested 3", "exit"}));
}

// Closing the only window raises one exit request whose exit_code is empty, and the run then ends
// with code 0.
TEST(WindowShell, ClosingTheLastWindowIsARequestWithoutACode) {
  std::vector<std::optional<int>> codes;
  int code = run_gui_test(
      AppBuilder(), test_context(kPage, {}),
      [](const AppHandle& app) {
        WindowOptions options;
        options.label = "main";
        ASSERT_TRUE(build_window(app, options));
        ASSERT_TRUE(window_close(WindowRef{app, "main"}));
        hold_until_the_loop_ends(app);
      },
      [&](const AppHandle&, RunEvent& event) {
        if (event.kind == RunEvent::Kind::ExitRequested) codes.push_back(event.exit_code);
      });
  EXPECT_EQ(code, 0);
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_FALSE(codes[0].has_value());
  // Checked at compile time, so any change to this constant breaks the build here.
  static_assert(kRestartExitCode == 2147483647);
}

// A closed window leaves nothing under its label, neither itself nor its webviews: a new window
// takes the label, with webviews and run events of its own.
TEST(WindowShell, AClosedWindowIsForgottenWithItsWebviewsAndItsLabelServesAgain) {
  // Both counters are written by the run-event handler on the main thread and read by the body on
  // its own thread, hence atomics.
  std::atomic<int> resized_main{0};
  std::atomic<int> exit_requests{0};
  int code = run_gui_test(
      AppBuilder(), test_context(kPage, {}),
      [&](const AppHandle& app) {
        // A second window stays open, so closing "main" raises no exit request (checked below).
        WindowOptions keep;
        keep.label = "keep";
        ASSERT_TRUE(build_window(app, keep));
        WindowOptions options;
        options.label = "main";
        options.inner_size = {400, 300};
        auto window = build_window(app, options);
        ASSERT_TRUE(window);
        WebviewOptions child;
        child.label = "child";
        child.url = WebviewUrl::app("index.html");
        auto webview = add_child_webview(*window, child, {0, 0}, {400, 300});
        ASSERT_TRUE(webview);

        // Closing the window also forgets its child: the old webview handle now answers with a
        // not-found error naming "child".
        ASSERT_TRUE(window_close(*window));
        EXPECT_FALSE(get_window(app, "main"));
        auto url = webview_url(*webview);
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error(), "webview not found: child");
        auto windows = list_windows(app);
        ASSERT_EQ(windows.size(), 1u);
        EXPECT_EQ(windows[0].label, "keep");
        EXPECT_EQ(exit_requests.load(), 0) << "another window is still open";

        // Cleared so that only resizes of the rebuilt window can satisfy the wait below.
        resized_main = 0;
        auto again = build_window(app, options);
        ASSERT_TRUE(again) << again.error();
        ASSERT_TRUE(add_child_webview(*again, child, {0, 0}, {400, 300}));
        EXPECT_EQ(list_window_webviews(*again).size(), 1u);
        const int scale = expected_scale();
        // Waits for the new window to report a size before resizing it.
        ASSERT_TRUE(wait_for([&] { return window_inner_size(*again)->width > 0; }));
        ASSERT_TRUE(window_set_size(*again, {500, 350}));
        EXPECT_TRUE(wait_for([&] { return resized_main.load() == 500 * scale; }));
      },
      [&](const AppHandle& app, RunEvent& event) {
        if (event.kind == RunEvent::Kind::ExitRequested) ++exit_requests;
        // Only Resized events of a window labelled "main" pass; the size is read in the handler,
        // so each value is the rebuilt window's own.
        if (event.kind != RunEvent::Kind::WindowEvent || event.window_label != "main" ||
            event.window_event != WindowEventKind::Resized) {
          return;
        }
        if (auto size = window_inner_size(WindowRef{app, "main"})) {
          resized_main = static_cast<int>(size->width);
        }
      });
  EXPECT_EQ(code, 0);
}

// Both values are recorded by the handler and compared in physical pixels: 500 logical wide reads
// 1000 at scale 2.
TEST(WindowShell, ResizeAndMoveOfAWindowAreRunEvents) {
  // What the window reported when each event came (read on the main thread, in the handler), so
  // events of the first mapping cannot stand in for the ones asked for.
  std::atomic<uint32_t> resized_to_width{0};
  std::atomic<int32_t> moved_to_x{0};
  run_gui_test(
      AppBuilder(), test_context(kPage, {}),
      [&](const AppHandle& app) {
        WindowOptions options;
        options.label = "main";
        options.inner_size = {400, 300};
        ASSERT_TRUE(build_window(app, options));
        WindowRef window{app, "main"};
        const int scale = expected_scale();
        // Waiting for the first mapping keeps its own resize events from passing the checks asked
        // for below.
        ASSERT_TRUE(wait_for([&] { return window_inner_size(window)->width > 0; }));
        ASSERT_TRUE(window_set_size(window, {500, 350}));
        EXPECT_TRUE(wait_for([&] { return resized_to_width.load() == 500u * scale; }))
            << resized_to_width.load();
        // The position is asked in logical units and checked against the outer x reported on a
        // Moved event.
        ASSERT_TRUE(window_set_position(window, {120, 130}));
        EXPECT_TRUE(wait_for([&] { return moved_to_x.load() == 120 * scale; }))
            << moved_to_x.load();
      },
      [&](const AppHandle& app, RunEvent& event) {
        if (event.kind != RunEvent::Kind::WindowEvent || event.window_label != "main") return;
        WindowRef window{app, "main"};
        if (event.window_event == WindowEventKind::Resized) {
          if (auto size = window_inner_size(window)) resized_to_width = size->width;
        }
        if (event.window_event == WindowEventKind::Moved) {
          if (auto position = window_outer_position(window)) moved_to_x = position->x;
        }
      });
}

// State is stored by its type: state<T> returns the managed object, and try_state<T> returns
// nullptr for a type that was never managed.
TEST(WindowShell, ManagedStateIsFoundByType) {
  struct Counter {
    int value = 41;
  };
  AppBuilder builder;
  builder.manage(std::make_shared<Counter>());
  run_gui_test(std::move(builder), test_context(kPage, {}), [](const AppHandle& app) {
    EXPECT_EQ(app.state<Counter>().value, 41);
    EXPECT_EQ(app.try_state<std::string>(), nullptr);
  });
  // type_path gives a name qualified with "::"; the last part is the bare type name.
  EXPECT_EQ(type_path<Counter>().substr(type_path<Counter>().rfind("::") + 2), "Counter");
}

// A default AppHandle has nothing managed, so state<T> ends the process with a message that names
// the missing type.
TEST(WindowShellDeath, MissingStateEndsTheProcessWithItsTypeName) {
  EXPECT_DEATH(AppHandle().state<std::string>(), "state\\(\\) called before manage\\(\\) for ");
}

// Moving the only sender into the thread means it is destroyed when the thread ends, so after the
// one value the next recv returns nullopt instead of blocking.
TEST(WindowShell, OneSlotChannelClosesWhenSendersAreGone) {
  auto [sender, receiver] = one_slot_channel<int>();
  std::thread([s = std::move(sender)]() mutable { EXPECT_TRUE(s.send(5)); }).join();
  EXPECT_EQ(receiver.recv(), 5);
  EXPECT_EQ(receiver.recv(), std::nullopt);
}

}  // namespace
}  // namespace mirevo_web::window_shell
