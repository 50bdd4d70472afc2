// pane_webview_window_create from the host page, in both hosting modes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "native_layout/state.h"
#include "pane_relay/webview_commands.h"
#include "panes_gui/pane_fixture.h"
#include "support/gui_harness.h"
#include "window_shell/testing.h"
#include "window_shell/window.h"

namespace mirevo_web::panes_test {
namespace {

namespace ws = window_shell;
using mirevo_test::wait_for;
using mirevo_web::testing::eval;
using mirevo_web::testing::wait_for_script;

// The answer a command gives when it succeeds without a value; every create, invoke and control
// call that should succeed is compared against it.
const Answer kNull = ok("null");

// The label is read at three points: by the chrome boot script, which proves it is set before that
// script runs, then through defineProperty, delete and plain assignment, none of which change it.
// A child frame of the pane is checked last.
TEST(PaneCreate, ThePanePageSeesItsLabelBeforeChromeBootAndCannotRedefineIt) {
  run_pane_test({}, [](PaneEnv& env) {
    // The quote and backslash make the expected value below depend on JSON escaping, so a label
    // passed into the page without escaping would not match.
    const std::string label = "pane-q\"uote\\slash";
    CreateRequest request;
    request.label = label;
    request.chrome_boot = "window.__bootSaw = window.__MIREVO_SHELL_PANE_LABEL__;";
    ASSERT_EQ(create_pane(env, request), kNull);
    const ws::WebviewRef pane = env.pane(label);
    ASSERT_TRUE(wait_listening(pane));
    // eval answers with the JSON text of the script's result, so the expected value is the label
    // JSON-encoded, quotes and escaped backslash included.
    const std::string expected = json_write(Json(label));
    EXPECT_EQ(eval(pane, "window.__MIREVO_SHELL_PANE_LABEL__"), expected);
    EXPECT_EQ(eval(pane, "window.__bootSaw"), expected);
    EXPECT_EQ(eval(pane,
                   "(() => { try { Object.defineProperty(window, '__MIREVO_SHELL_PANE_LABEL__', "
                   "{value: 'x'}); return 'redefined'; } catch (e) { return 'refused'; } })()"),
              "\"refused\"");
    // In sloppy-mode script, delete on a property that cannot be configured gives false instead of
    // throwing.
    EXPECT_EQ(eval(pane, "delete window.__MIREVO_SHELL_PANE_LABEL__"), "false");
    EXPECT_EQ(eval(pane,
                   "window.__MIREVO_SHELL_PANE_LABEL__ = 'y'; "
                   "window.__MIREVO_SHELL_PANE_LABEL__"),
              expected);
    // Main frame only: a frame of the pane does not get it.
    eval(pane,
         "const f = document.createElement('iframe'); f.src = '/frame'; "
         "document.body.appendChild(f); 0");
    // The script yields null until the frame's own page reports __listening, so the wait retries
    // until the frame has loaded. Only then does typeof give "undefined" for the label.
    EXPECT_TRUE(wait_for_script(pane,
                                "(() => { const w = document.querySelector('iframe').contentWindow;"
                                " return w.__listening === true ? "
                                "typeof w.__MIREVO_SHELL_PANE_LABEL__ : null; })()",
                                "\"undefined\""));
  });
}

// With no top height reported, a visible pane is parked as one pixel at (1199, 799). The later
// bounds (792 + 408 = 1200, 48 + 752 = 800) show that this is the bottom-right pixel of the
// window. Creating the pane moves the layout from host-fullscreen to Workspace, and the slot is
// marked visible but not shown.
TEST(PaneCreate, ANewPaneBeforeAnyMetricsIsTheHiddenPixelInTheCorner) {
  run_pane_test({}, [](PaneEnv& env) {
    ASSERT_EQ(invoke(env.host, "pane_layout_set_mode", "{mode: 'host-fullscreen'}"), kNull);
    CreateRequest request;
    request.label = "pane-a";
    request.visible = true;
    ASSERT_EQ(create_pane(env, request), kNull);
    const ws::WebviewRef pane = env.pane("pane-a");
    auto bounds = logical_bounds(pane);
    ASSERT_TRUE(bounds);
    EXPECT_EQ(*bounds, (LogicalRect{1199, 799, 1, 1}));
    EXPECT_FALSE(*ws::webview_is_visible(pane));
    auto state = native_layout::copy_layout_state(env.layout());
    EXPECT_EQ(state.mode, native_layout::LayoutMode::Workspace);
    EXPECT_TRUE(state.slots.at("pane-a").visible);
    EXPECT_FALSE(state.slots.at("pane-a").shown);

    // Once the host page reports a top height the pane is placed and shown.
    ASSERT_EQ(invoke(env.host, "pane_layout_set_metrics", "{metrics: {topHeight: 48}}"), kNull);
    // With topHeight 48 the slot starts at y 48 and runs 752 down to 800, and it is 408 wide from
    // x 792 to the right edge at 1200.
    EXPECT_EQ(logical_bounds(pane), (LogicalRect{792, 48, 408, 752}));
    EXPECT_TRUE(*ws::webview_is_visible(pane));
  });
}

// Metrics come before the mode switch here, so the created pane is placed and shown at once, with
// no one-pixel phase. It also becomes the active label.
TEST(PaneCreate, WithMetricsAVisiblePaneIsPlacedInTheSlotAndShown) {
  run_pane_test({}, [](PaneEnv& env) {
    ASSERT_EQ(invoke(env.host, "pane_layout_set_metrics", "{metrics: {topHeight: 48}}"), kNull);
    ASSERT_EQ(invoke(env.host, "pane_layout_set_mode", "{mode: 'host-fullscreen'}"), kNull);
    CreateRequest request;
    request.label = "pane-a";
    ASSERT_EQ(create_pane(env, request), kNull);
    const ws::WebviewRef pane = env.pane("pane-a");
    EXPECT_EQ(logical_bounds(pane), (LogicalRect{792, 48, 408, 752}));
    EXPECT_TRUE(*ws::webview_is_visible(pane));
    auto state = native_layout::copy_layout_state(env.layout());
    EXPECT_EQ(state.mode, native_layout::LayoutMode::Workspace);
    EXPECT_EQ(state.active_label, "pane-a");

    // A hidden one is created too, off screen.
    request.label = "pane-b";
    request.visible = false;
    // The earlier pane keeps its visibility; only the new pane is off screen.
    ASSERT_EQ(create_pane(env, request), kNull);
    EXPECT_FALSE(*ws::webview_is_visible(env.pane("pane-b")));
    EXPECT_TRUE(*ws::webview_is_visible(pane));
  });
}

// A create the page sent before a hide-all comes out hidden, although it is still being made
// when the hide-all runs: hide-all means every pane. (The shell hides all when its server ends,
// while the old page's create may be under way.)
class PaneCreateThenHideAll : public ::testing::TestWithParam<Hosting> {};

// Both invokes go out from one eval, create first, so the bridge dispatches them in that order
// while the create is still unfinished. Promise.all waits for both answers before __both changes.
TEST_P(PaneCreateThenHideAll, LeavesTheNewPaneHidden) {
  PaneTestOptions options;
  options.hosting = GetParam();
  run_pane_test(options, [](PaneEnv& env) {
    ASSERT_EQ(invoke(env.host, "pane_layout_set_metrics", "{metrics: {topHeight: 48}}"), kNull);
    // One turn of the page: the bridge hands the calls to the commands in this order.
    eval(env.host,
         "window.__both = 'pending'; Promise.all([window.__SHELL__.core.invoke("
         "'pane_webview_window_create', {label: 'pane-h', url: " +
             json_write(Json(env.url("/pane"))) +
             ", x: 0, y: 0, width: 300, height: 200, visible: true}), "
             "window.__SHELL__.core.invoke('pane_webview_hide_all')])"
             ".then(() => window.__both = 'done', e => window.__both = String(e)); 0");
    // The script yields null while __both is still pending. A rejection stores the error text, so
    // the comparison with "done" fails and shows that text.
    ASSERT_TRUE(wait_for_script(env.host, "window.__both === 'pending' ? null : window.__both",
                                "\"done\""));
    const ws::WebviewRef pane = env.pane("pane-h");
    // Native hosting checks the pane's child webview, and separate windows check the window that
    // carries the pane's label.
    auto visible = env.hosting == Hosting::Native ? ws::webview_is_visible(pane)
                                                  : ws::window_is_visible({env.app, "pane-h"});
    ASSERT_TRUE(visible) << visible.error();
    EXPECT_FALSE(*visible) << "the pane showed after the hide-all";
    if (env.hosting == Hosting::Native) {
      // In native mode the hide-all leaves the layout in HostFullscreen, although the visible
      // create was sent before it.
      EXPECT_EQ(native_layout::copy_layout_state(env.layout()).mode,
                native_layout::LayoutMode::HostFullscreen);
      // A hidden create of its own, with no hide-all after it, is the workspace's as always.
      CreateRequest hidden;
      hidden.label = "pane-k";
      hidden.visible = false;
      // A hidden create with nothing after it moves the layout back to Workspace.
      ASSERT_EQ(create_pane(env, hidden), kNull);
      EXPECT_EQ(native_layout::copy_layout_state(env.layout()).mode,
                native_layout::LayoutMode::Workspace);
    }
  });
}

// Runs the hide-all case once for each hosting mode, with the test name taken from hosting_name.
INSTANTIATE_TEST_SUITE_P(HostingModes, PaneCreateThenHideAll,
                         ::testing::Values(Hosting::Native, Hosting::SeparateWindows),
                         [](const auto& info) { return std::string(hosting_name(info.param)); });

// Reads the whole file as text; a file that cannot be read gives no characters.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The relay debug lines without their time prefix.
std::vector<std::string> logged_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::stringstream text(read_file(path));
  for (std::string line; std::getline(text, line);) {
    // Everything up to and including the first "] " is dropped, so "[t] create label=pane-a"
    // becomes "create label=pane-a". Lines without "] " are kept whole.
    auto end = line.find("] ");
    lines.push_back(end == std::string::npos ? line : line.substr(end + 2));
  }
  return lines;
}

// A second create on the same label navigates the existing webview instead of making another one.
// The first boot script stays in force, so __boot still reads 'first' after loading /two.
TEST(PaneCreate, AnExistingLabelIsNavigatedAndKeepsItsScript) {
  run_pane_test({}, [](PaneEnv& env) {
    const std::filesystem::path log_dir = env.scratch / "relay-log";
    std::filesystem::create_directories(log_dir);
    // The padded value still turns the relay log on, as the log lines checked below show, and
    // TMPDIR places the log file in the scratch directory.
    ScopedEnv relay_debug("MIREVO_WEB_PANE_RELAY_DEBUG", " yes ");
    ScopedEnv tmpdir("TMPDIR", log_dir.string());
    CreateRequest request;
    request.label = "pane-a";
    request.path = "/one";
    request.chrome_boot = "window.__boot = 'first';";
    ASSERT_EQ(create_pane(env, request), kNull);
    const ws::WebviewRef pane = env.pane("pane-a");
    ASSERT_TRUE(wait_listening(pane));
    request.path = "/two";
    request.chrome_boot = "window.__boot = 'second';";
    ASSERT_EQ(create_pane(env, request), kNull);
    EXPECT_TRUE(wait_for_script(pane, "location.pathname", "\"/two\""));
    ASSERT_TRUE(wait_listening(pane));
    EXPECT_EQ(eval(pane, "window.__boot"), "\"first\"");
    auto webviews = ws::list_window_webviews(env.main);
    // The main window holds its own webview and this single pane, which is the second entry.
    ASSERT_EQ(webviews.size(), 2u);
    EXPECT_EQ(webviews[1].label, "pane-a");
    EXPECT_EQ(native_layout::pane_count(env.layout()), 1u);
    // boot_len is the length of each chrome_boot: "window.__boot = 'first';" has 24 characters,
    // and 'second' makes 25. The second create logs REUSED instead of ADD_CHILD.
    EXPECT_EQ(logged_lines(log_dir / "mirevo-web-pane-relay.log"),
              (std::vector<std::string>{
                  "create label=pane-a url=" + env.url("/one") + " native_child=true boot_len=24",
                  "create ADD_CHILD ok label=pane-a visible=true slot=false",
                  "create label=pane-a url=" + env.url("/two") + " native_child=true boot_len=25",
                  "create REUSED label=pane-a visible=true slot=false",
              }));
  });
}

// Labels without the dash, with an upper-case letter or with an underscore are refused. So are
// URLs for files, about:, data:, relative paths and unparseable hosts. Each code comes back as the
// answer to the host page's invoke.
TEST(PaneCreate, RefusedRequestsAnswerTheirCode) {
  run_pane_test({}, [](PaneEnv& env) {
    struct Case {
      std::string label, url;
      Answer answer;
    };
    const std::string page = env.url("/pane");
    const std::vector<Case> cases = {
        {"pane", page, err("PANE_WEBVIEW_INVALID_LABEL")},
        {"Pane-a", page, err("PANE_WEBVIEW_INVALID_LABEL")},
        {"pane_a", page, err("PANE_WEBVIEW_INVALID_LABEL")},
        {"pane-a", "file:///etc/hostname", err("PANE_WEBVIEW_INVALID_URL")},
        {"pane-a", "about:blank", err("PANE_WEBVIEW_INVALID_URL")},
        {"pane-a", "data:text/html,x", err("PANE_WEBVIEW_INVALID_URL")},
        {"pane-a", "/pane", err("PANE_WEBVIEW_INVALID_URL")},
        {"pane-a", "http://[::1", err("PANE_WEBVIEW_INVALID_URL")},
        // The parser lower-cases the scheme; exactly five bytes of prefix is a label.
        {"pane-", "HTTP://127.0.0.1:" + env.origin.substr(env.origin.rfind(':') + 1) + "/caps",
         kNull},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(
          invoke(env.host, "pane_webview_window_create",
                 "{label: " + json_write(Json(c.label)) + ", url: " + json_write(Json(c.url)) +
                     ", x: 0, y: 0, width: 1, height: 1, visible: false}"),
          c.answer)
          << c.label << " " << c.url;
    }
    // The accepted upper-case URL really loads, ending on /caps.
    EXPECT_TRUE(wait_for_script(env.pane("pane-"), "location.pathname", "\"/caps\""));
    // The page arguments are decoded first, also those that native mode does not use.
    EXPECT_EQ(invoke(env.host, "pane_webview_window_create",
                     "{label: 'pane-x', url: " + json_write(Json(page)) +
                         ", y: 0, width: 1, height: 1, visible: false}"),
              err("invalid args `x` for command `pane_webview_window_create`: command "
                  "pane_webview_window_create missing required key x"));
    // A null chromeBoot is accepted and treated as no boot script.
    EXPECT_EQ(invoke(env.host, "pane_webview_window_create",
                     "{label: 'pane-x', url: " + json_write(Json(page)) +
                         ", x: 0, y: 0, width: 1, height: 1, visible: false, chromeBoot: null}"),
              kNull);
    // Not the host window: refused before anything else.
    pane_relay::PaneCreateArgs args{"pane-y", page, 0, 0, 1, 1, true, std::nullopt};
    // "Main" differs only in case, "main2" has extra characters, and "pane-x" is a pane created
    // above. Each caller is refused with PANE_RELAY_NOT_HOST.
    for (const char* window : {"Main", "main2", "pane-x"}) {
      EXPECT_EQ(pane_relay::pane_webview_window_create(ws::WindowRef{env.app, window}, env.app,
                                                       env.relay(), env.layout(), args)
                    .error(),
                "PANE_RELAY_NOT_HOST");
    }
    EXPECT_FALSE(ws::get_window(env.app, "pane-y"));
    // Still only the host's webview plus "pane-" and "pane-x", so the refused calls added nothing.
    EXPECT_EQ(ws::list_window_webviews(env.main).size(), 3u);
  });
}

// In separate-window hosting a created pane window is visible, undecorated and not resizable, and
// clicks pass through it. Only show makes it take the pointer; hide restores pass-through and
// hides the window.
TEST(PaneCreate, PaneWindowsIgnoreThePointerUntilShown) {
  PaneTestOptions options;
  options.hosting = Hosting::SeparateWindows;
  run_pane_test(options, [](PaneEnv& env) {
    CreateRequest request;
    request.label = "pane-w";
    request.x = 40;
    request.y = 50;
    request.width = 300;
    request.height = 200;
    ASSERT_EQ(create_pane(env, request), kNull);
    const ws::WindowRef window{env.app, "pane-w"};
    EXPECT_TRUE(*ws::window_is_visible(window));
    EXPECT_TRUE(*ws::window_ignores_cursor_events(window));
    EXPECT_FALSE(*ws::window_is_decorated(window));
    EXPECT_FALSE(*ws::window_is_resizable(window));
    EXPECT_TRUE(wait_for([&] {
      auto size = logical_inner_size(window);
      return size && size->width == 300 && size->height == 200;
    }));
    ASSERT_TRUE(wait_listening(env.pane("pane-w")));
    EXPECT_EQ(eval(env.pane("pane-w"), "window.__MIREVO_SHELL_PANE_LABEL__"), "\"pane-w\"");

    ASSERT_EQ(control_pane(env, "pane-w", "show"), kNull);
    EXPECT_FALSE(*ws::window_ignores_cursor_events(window));
    ASSERT_EQ(control_pane(env, "pane-w", "hide"), kNull);
    EXPECT_TRUE(*ws::window_ignores_cursor_events(window));
    EXPECT_FALSE(*ws::window_is_visible(window));
    ASSERT_EQ(control_pane(env, "pane-w", "show"), kNull);

    // Created again: hidden, reconfigured, navigated, shown, and ignoring the pointer again.
    request.path = "/again";
    // A width of 0 comes out as an inner width of 1, as the wait below checks.
    request.width = 0;
    ASSERT_EQ(create_pane(env, request), kNull);
    EXPECT_TRUE(wait_for_script(env.pane("pane-w"), "location.pathname", "\"/again\""));
    // The re-create puts the window back to ignoring the pointer, even though it was shown just
    // before.
    EXPECT_TRUE(*ws::window_ignores_cursor_events(window));
    EXPECT_TRUE(*ws::window_is_visible(window));
    EXPECT_TRUE(wait_for([&] {
      auto size = logical_inner_size(window);
      return size && size->width == 1;
    }));
    // Still two webview windows, the host and pane-w; the re-create made no new window.
    EXPECT_EQ(ws::list_webview_windows(env.app).size(), 2u);

    // Hidden on request.
    request.label = "pane-v";
    request.visible = false;
    ASSERT_EQ(create_pane(env, request), kNull);
    const ws::WindowRef hidden{env.app, "pane-v"};
    EXPECT_FALSE(*ws::window_is_visible(hidden));
    EXPECT_TRUE(*ws::window_ignores_cursor_events(hidden));
  });
}

// With no main window built, the create fails the same way whether "main" is missing or is a plain
// window without a webview. The last check shows it made no window of its own.
TEST(PaneCreate, SeparateWindowsNeedTheHostWebviewWindow) {
  PaneTestOptions options;
  options.hosting = Hosting::SeparateWindows;
  options.build_main = false;
  run_pane_test(options, [](PaneEnv& env) {
    pane_relay::PaneCreateArgs args{"pane-w", env.url("/pane"), 0, 0, 10, 10, true, std::nullopt};
    EXPECT_EQ(pane_relay::pane_webview_window_create(ws::WindowRef{env.app, "main"}, env.app,
                                                     env.relay(), env.layout(), args)
                  .error(),
              "PANE_LAYOUT_HOST_NOT_FOUND");
    // A plain window "main" is no webview window.
    ws::WindowOptions plain;
    plain.label = "main";
    ASSERT_TRUE(ws::build_window(env.app, plain));
    EXPECT_EQ(pane_relay::pane_webview_window_create(ws::WindowRef{env.app, "main"}, env.app,
                                                     env.relay(), env.layout(), args)
                  .error(),
              "PANE_LAYOUT_HOST_NOT_FOUND");
    EXPECT_EQ(ws::list_windows(env.app).size(), 1u);
  });
}

// Native hosting also needs "main": without it the create makes no window and registers no pane in
// the layout.
TEST(PaneCreate, NativeModeNeedsWindowMain) {
  PaneTestOptions options;
  options.build_main = false;
  run_pane_test(options, [](PaneEnv& env) {
    pane_relay::PaneCreateArgs args{"pane-w", env.url("/pane"), 0, 0, 10, 10, true, std::nullopt};
    EXPECT_EQ(pane_relay::pane_webview_window_create(ws::WindowRef{env.app, "main"}, env.app,
                                                     env.relay(), env.layout(), args)
                  .error(),
              "PANE_LAYOUT_HOST_NOT_FOUND");
    EXPECT_TRUE(ws::list_windows(env.app).empty());
    EXPECT_EQ(native_layout::pane_count(env.layout()), 0u);
  });
}

// The create's main-thread task cannot run once the loop has ended: the create says so, in
// either mode, and makes nothing.
class PaneCreateAfterTheLoop : public ::testing::TestWithParam<Hosting> {};

TEST_P(PaneCreateAfterTheLoop, SaysItsTaskCouldNotRun) {
  PaneTestOptions options;
  options.hosting = GetParam();
  std::optional<ws::AppHandle> ended;
  // The callback only keeps the app handle; by the time run_pane_test returns, the event loop has
  // ended.
  run_pane_test(options, [&](PaneEnv& env) { ended = env.app; });
  ASSERT_TRUE(ended);
  ws::AppHandle app = *ended;
  pane_relay::PaneCreateArgs args{"pane-late", "http://127.0.0.1:9/", 0, 0, 10, 10,
                                  true,        std::nullopt};
  Status created;
  // From a worker's side, as the command runs.
  std::thread([&] {
    created = pane_relay::pane_webview_window_create(
        ws::WindowRef{app, "main"}, app, app.state<pane_relay::PaneRelayState>(),
        app.state<native_layout::NativeWebviewLayoutManager>(), args);
  }).join();
  ASSERT_FALSE(created);
  // The failure is reported as a closed channel, and the layout holds no pane afterwards.
  EXPECT_EQ(created.error(), "PANE_WEBVIEW_CREATE_CHANNEL_CLOSED");
  EXPECT_EQ(native_layout::pane_count(app.state<native_layout::NativeWebviewLayoutManager>()), 0u);
}

// Runs the after-the-loop case for both hosting modes, named by hosting_name.
INSTANTIATE_TEST_SUITE_P(HostingModes, PaneCreateAfterTheLoop,
                         ::testing::Values(Hosting::Native, Hosting::SeparateWindows),
                         [](const auto& info) { return std::string(hosting_name(info.param)); });

}  // namespace
}  // namespace mirevo_web::panes_test
