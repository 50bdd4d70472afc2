// pane_webview_window_control, pane_webview_hide_all and pane_webview_cleanup from the host page.
#include <gtest/gtest.h>

#include "native_layout/state.h"
#include "pane_relay/state.h"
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
using native_layout::LayoutMode;

// A command that succeeds answers with JSON null.
const Answer kNull = ok("null");

// The relay lock stays held while the revision map is read and released on return. A label with no
// entry gives nullopt.
std::optional<uint64_t> stored_revision(const PaneEnv& env, const std::string& label) {
  auto lock = pane_relay::lock_relay_state(env.relay());
  auto found = env.relay().bounds_sequences.find(label);
  if (found == env.relay().bounds_sequences.end()) return std::nullopt;
  return found->second;
}

// Relies on the default CreateRequest, which the tests treat as a visible pane. Later tests set
// visible to false or true explicitly.
void create_visible(const PaneEnv& env, const std::string& label) {
  CreateRequest request;
  request.label = label;
  ASSERT_EQ(create_pane(env, request), kNull) << label;
}

// A failed visibility query counts as not visible.
bool visible(const PaneEnv& env, const std::string& label) {
  auto shown = ws::webview_is_visible(env.pane(label));
  return shown && *shown;
}

LayoutMode mode_of(const PaneEnv& env) {
  return native_layout::copy_layout_state(env.layout()).mode;
}

// The reported size can lag the request, so this polls until the width matches or the wait times
// out.
bool window_width_is(const ws::WindowRef& window, double width) {
  return wait_for([&] {
    auto size = logical_inner_size(window);
    return size && size->width == width;
  });
}

TEST(PaneControlNative, ActionsOnAChildWebview) {
  run_pane_test({}, [](PaneEnv& env) {
    // With topHeight 48 and the 1200-wide window, native panes are placed at x 792, as checked in
    // the set-bounds test.
    ASSERT_EQ(invoke(env.host, "pane_layout_set_metrics", "{metrics: {topHeight: 48}}"), kNull);
    create_visible(env, "pane-a");
    create_visible(env, "pane-b");

    // "hide" neither changes the mode nor applies the layout; later applications keep it hidden.
    ASSERT_EQ(invoke(env.host, "pane_layout_set_mode", "{mode: 'host-fullscreen'}"), kNull);
    // Going through host-fullscreen and back to the workspace leaves both panes shown before
    // pane-a is hidden.
    ASSERT_EQ(invoke(env.host, "pane_layout_set_mode", "{mode: 'workspace'}"), kNull);
    ASSERT_EQ(control_pane(env, "pane-a", "hide"), kNull);
    EXPECT_FALSE(visible(env, "pane-a"));
    EXPECT_TRUE(visible(env, "pane-b"));
    // Applying the layout again through the mode command keeps pane-a hidden, so hide cleared its
    // visible wish and pane-b becomes active.
    ASSERT_EQ(invoke(env.host, "pane_layout_set_mode", "{mode: 'workspace'}"), kNull);
    EXPECT_FALSE(visible(env, "pane-a"));
    EXPECT_EQ(native_layout::copy_layout_state(env.layout()).active_label, "pane-b");

    // "show" switches to the workspace, applies and shows.
    ASSERT_EQ(invoke(env.host, "pane_layout_set_mode", "{mode: 'host-fullscreen'}"), kNull);
    // show from host-fullscreen switches the mode back to the workspace and shows the pane, along
    // with the other panes that wish to be visible.
    ASSERT_EQ(control_pane(env, "pane-a", "show"), kNull);
    EXPECT_EQ(mode_of(env), LayoutMode::Workspace);
    EXPECT_TRUE(visible(env, "pane-a"));
    EXPECT_TRUE(visible(env, "pane-b"));
    EXPECT_EQ(control_pane(env, "pane-a", "focus"), kNull);

    ASSERT_TRUE(wait_listening(env.pane("pane-a")));
    // The marker lives only in the current page. After reload it must be gone while the listener
    // is set up again, which shows that the page really loaded anew.
    eval(env.pane("pane-a"), "window.__marker = 1; 0");
    ASSERT_EQ(control_pane(env, "pane-a", "reload"), kNull);
    EXPECT_TRUE(wait_for_script(env.pane("pane-a"),
                                "window.__marker === undefined && window.__listening === true",
                                "true"));

    // Closing pane-b removes both its webview and its slot, leaving main-host and pane-a.
    ASSERT_EQ(control_pane(env, "pane-b", "close"), kNull);
    EXPECT_EQ(ws::list_window_webviews(env.main).size(), 2u);
    EXPECT_EQ(native_layout::pane_count(env.layout()), 1u);

    // A failing show keeps what came before it: the workspace mode and the visible wish.
    ASSERT_EQ(control_pane(env, "pane-a", "hide"), kNull);
    ASSERT_EQ(invoke(env.host, "pane_layout_set_mode", "{mode: 'host-fullscreen'}"), kNull);
    // The show is failed only after the action has already switched the mode to the workspace and
    // set the visible wish.
    ws::testing::fail_next(ws::testing::Operation::WebviewShow, "pane-a");
    EXPECT_EQ(control_pane(env, "pane-a", "show"), err("injected failure"));
    EXPECT_EQ(mode_of(env), LayoutMode::Workspace);
    EXPECT_TRUE(native_layout::copy_layout_state(env.layout()).slots.at("pane-a").visible);

    struct Case {
      std::string label, action;
      Answer answer;
    };
    // Actions must match exactly, with no case folding and no trimming. An invalid action is
    // reported before the label is looked up, which is why pane-zz with a bad action gives
    // INVALID_ACTION. A closed pane counts as not found, and main-host is refused as a pane label.
    // set-bounds with no revision succeeds on a native pane.
    const std::vector<Case> cases = {
        {"pane-zz", "Show", err("PANE_WEBVIEW_INVALID_ACTION")},
        {"pane-zz", "SET-BOUNDS", err("PANE_WEBVIEW_INVALID_ACTION")},
        {"pane-a", "show ", err("PANE_WEBVIEW_INVALID_ACTION")},
        {"pane-zz", "show", err("PANE_WEBVIEW_NOT_FOUND")},
        {"pane-zz", "set-bounds", err("PANE_WEBVIEW_NOT_FOUND")},
        {"pane-b", "close", err("PANE_WEBVIEW_NOT_FOUND")},
        {"main-host", "show", err("PANE_WEBVIEW_INVALID_LABEL")},
        {"pane-a", "set-bounds", kNull},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(control_pane(env, c.label, c.action), c.answer) << c.label << " " << c.action;
    }
    // Called directly with main-host as the caller, the command is refused because the calling
    // window is not the host.
    EXPECT_EQ(pane_relay::pane_webview_window_control(
                  ws::WindowRef{env.app, "main-host"}, env.app, env.relay(), env.layout(),
                  pane_relay::PaneControlArgs{"pane-a", "show", {}, {}, {}, {}, {}, {}})
                  .error(),
              "PANE_RELAY_NOT_HOST");
  });
}

TEST(PaneControlNative, SetBoundsRevisionsAreStoredFirstAndSurviveAClose) {
  run_pane_test({}, [](PaneEnv& env) {
    ASSERT_EQ(invoke(env.host, "pane_layout_set_metrics", "{metrics: {topHeight: 48}}"), kNull);
    create_visible(env, "pane-a");
    // The revision is stored, but x and scaleFactor are ignored, because the layout alone places
    // native panes.
    EXPECT_EQ(control_pane(env, "pane-a", "set-bounds", "revision: 5, x: 1, scaleFactor: 2"),
              kNull);
    EXPECT_EQ(stored_revision(env, "pane-a"), 5u);
    // Native panes are placed by the layout alone.
    auto bounds = logical_bounds(env.pane("pane-a"));
    EXPECT_EQ(bounds->x, 792);
    // A revision equal to the stored one is answered with null and does nothing. A larger one,
    // such as 6, replaces it.
    EXPECT_EQ(control_pane(env, "pane-a", "set-bounds", "revision: 5"), kNull);
    EXPECT_EQ(control_pane(env, "pane-a", "set-bounds", "revision: 6"), kNull);
    EXPECT_EQ(stored_revision(env, "pane-a"), 6u);
    // A fractional revision fails during argument parsing, before the command itself runs.
    EXPECT_EQ(control_pane(env, "pane-a", "set-bounds", "revision: 2.5"),
              err("invalid args `revision` for command `pane_webview_window_control`: invalid "
                  "type: floating point `2.5`, expected u64"));

    // Stored before the lookup fails; then a stale request answers null even without a pane.
    EXPECT_EQ(control_pane(env, "pane-zz", "set-bounds", "revision: 0"),
              err("PANE_WEBVIEW_NOT_FOUND"));
    // For a native pane the revision is stored even when the label is unknown. That makes the next
    // request with revision 0 stale, so it gets null instead of NOT_FOUND.
    EXPECT_EQ(stored_revision(env, "pane-zz"), 0u);
    EXPECT_EQ(control_pane(env, "pane-zz", "set-bounds", "revision: 0"), kNull);

    // A native close keeps the entry, so the re-created pane needs a larger revision.
    ASSERT_EQ(control_pane(env, "pane-a", "close"), kNull);
    // After a native close the stored revision stays at 6.
    EXPECT_EQ(stored_revision(env, "pane-a"), 6u);
    create_visible(env, "pane-a");
    // Revision 1 is not above 6, so this request is dropped and the stored value stays 6.
    EXPECT_EQ(control_pane(env, "pane-a", "set-bounds", "revision: 1"), kNull);
    EXPECT_EQ(stored_revision(env, "pane-a"), 6u);
  });
}

TEST(PaneControlNative, HideAllLetsPanesComeBackAndCleanUpDoesNot) {
  run_pane_test({}, [](PaneEnv& env) {
    // Both commands succeed with no panes at all.
    EXPECT_EQ(invoke(env.host, "pane_webview_hide_all", "{}"), kNull);
    EXPECT_EQ(invoke(env.host, "pane_webview_cleanup", "{}"), kNull);
    ASSERT_EQ(invoke(env.host, "pane_layout_set_metrics", "{metrics: {topHeight: 48}}"), kNull);
    create_visible(env, "pane-a");
    create_visible(env, "pane-b");
    create_visible(env, "pane-c");
    ASSERT_EQ(control_pane(env, "pane-c", "hide"), kNull);

    // hide_all switches to host-fullscreen and hides every pane, but it keeps all three slots and
    // leaves the host visible.
    ASSERT_EQ(invoke(env.host, "pane_webview_hide_all", "{}"), kNull);
    EXPECT_EQ(mode_of(env), LayoutMode::HostFullscreen);
    for (const char* label : {"pane-a", "pane-b", "pane-c"}) EXPECT_FALSE(visible(env, label));
    EXPECT_EQ(native_layout::pane_count(env.layout()), 3u);
    EXPECT_TRUE(visible(env, "main-host"));

    // Back in the workspace, pane-a and pane-b return. pane-c stays hidden because its visible
    // wish was cleared by the earlier hide, and hide_all clears no wishes.
    ASSERT_EQ(invoke(env.host, "pane_layout_set_mode", "{mode: 'workspace'}"), kNull);
    EXPECT_TRUE(visible(env, "pane-a"));
    EXPECT_TRUE(visible(env, "pane-b"));
    EXPECT_FALSE(visible(env, "pane-c"));

    // Cleanup also switches to host-fullscreen, but it removes every slot. After it, the workspace
    // brings no pane back and only main-host remains.
    ASSERT_EQ(invoke(env.host, "pane_webview_cleanup", "{}"), kNull);
    EXPECT_EQ(mode_of(env), LayoutMode::HostFullscreen);
    EXPECT_EQ(native_layout::pane_count(env.layout()), 0u);
    ASSERT_EQ(invoke(env.host, "pane_layout_set_mode", "{mode: 'workspace'}"), kNull);
    auto webviews = ws::list_window_webviews(env.main);
    ASSERT_EQ(webviews.size(), 1u);
    EXPECT_EQ(webviews[0].label, "main-host");

    // The host check compares the caller's label exactly, so neither "Main" (different case) nor
    // "main2" is accepted.
    for (const char* window : {"Main", "main2"}) {
      const ws::WindowRef caller{env.app, window};
      EXPECT_EQ(pane_relay::pane_webview_hide_all(caller, env.app).error(), "PANE_RELAY_NOT_HOST");
      EXPECT_EQ(pane_relay::pane_webview_cleanup(caller, env.app).error(), "PANE_RELAY_NOT_HOST");
    }
  });
}

TEST(PaneControlNative, WithoutWindowMain) {
  PaneTestOptions options;
  options.build_main = false;
  run_pane_test(options, [](PaneEnv& env) {
    const ws::WindowRef caller{env.app, "main"};
    // Even with an invalid action, the missing host is reported first, and no revision is stored
    // for pane-a.
    EXPECT_EQ(pane_relay::pane_webview_window_control(
                  caller, env.app, env.relay(), env.layout(),
                  pane_relay::PaneControlArgs{"pane-a", "nonsense", {}, {}, {}, {}, {}, 3})
                  .error(),
              "PANE_LAYOUT_HOST_NOT_FOUND");
    EXPECT_FALSE(stored_revision(env, "pane-a"));
    // hide_all succeeds without window "main".
    EXPECT_TRUE(pane_relay::pane_webview_hide_all(caller, env.app));
    native_layout::set_layout_mode(env.layout(), LayoutMode::Workspace);
    // Cleanup without window "main" still sets the mode to host-fullscreen, overriding the
    // workspace mode set just before.
    EXPECT_TRUE(pane_relay::pane_webview_cleanup(caller, env.app));
    EXPECT_EQ(mode_of(env), LayoutMode::HostFullscreen);
  });
}

TEST(PaneControlSeparate, ActionsRevisionsHideAllAndCleanUpOnPaneWindows) {
  PaneTestOptions options;
  options.hosting = Hosting::SeparateWindows;
  run_pane_test(options, [](PaneEnv& env) {
    CreateRequest request;
    request.label = "pane-w";
    request.x = 40;
    request.y = 50;
    request.width = 300;
    request.height = 200;
    // The pane window is created hidden, at 40,50 with size 300x200.
    request.visible = false;
    ASSERT_EQ(create_pane(env, request), kNull);
    const ws::WindowRef window{env.app, "pane-w"};

    // Action case is checked here too, but for an unknown label the lookup fails first with
    // NOT_FOUND. For pane windows no revision is stored for a missing label, unlike native panes.
    EXPECT_EQ(control_pane(env, "pane-w", "Show"), err("PANE_WEBVIEW_INVALID_ACTION"));
    EXPECT_EQ(control_pane(env, "pane-zz", "Show"), err("PANE_WEBVIEW_NOT_FOUND"));
    EXPECT_EQ(control_pane(env, "pane-zz", "set-bounds", "revision: 9"),
              err("PANE_WEBVIEW_NOT_FOUND"));
    EXPECT_FALSE(stored_revision(env, "pane-zz"));

    // Every bounds request below repeats this position and height and changes only the width.
    const std::string place = "x: 40, y: 50, height: 210, ";
    EXPECT_EQ(control_pane(env, "pane-w", "set-bounds", place + "width: 320, revision: 5"), kNull);
    EXPECT_TRUE(window_width_is(window, 320));
    // Revisions 5 (equal) and 4 (lower) are dropped, so the width stays at 320. Revision 6 applies
    // 400.
    EXPECT_EQ(control_pane(env, "pane-w", "set-bounds", place + "width: 400, revision: 5"), kNull);
    EXPECT_EQ(control_pane(env, "pane-w", "set-bounds", place + "width: 400, revision: 4"), kNull);
    EXPECT_TRUE(window_width_is(window, 320));
    EXPECT_EQ(control_pane(env, "pane-w", "set-bounds", place + "width: 400, revision: 6"), kNull);
    EXPECT_TRUE(window_width_is(window, 400));
    // A request without a revision is always applied and does not touch the stored one.
    EXPECT_EQ(control_pane(env, "pane-w", "set-bounds", place + "width: 410"), kNull);
    EXPECT_TRUE(window_width_is(window, 410));
    // Stored before the missing width is noticed: the same request again is dropped.
    EXPECT_EQ(control_pane(env, "pane-w", "set-bounds", "x: 1, y: 2, height: 3, revision: 7"),
              err("PANE_WEBVIEW_INVALID_BOUNDS"));
    // Revision 7 was stored even though that request failed for lacking a width. The next request
    // with revision 7 is stale, so the width stays 410.
    EXPECT_EQ(stored_revision(env, "pane-w"), 7u);
    EXPECT_EQ(control_pane(env, "pane-w", "set-bounds", place + "width: 500, revision: 7"), kNull);
    EXPECT_TRUE(window_width_is(window, 410));
    // Without x the bounds are invalid even with no revision.
    EXPECT_EQ(control_pane(env, "pane-w", "set-bounds", "y: 2, width: 3, height: 3"),
              err("PANE_WEBVIEW_INVALID_BOUNDS"));

    EXPECT_EQ(control_pane(env, "pane-w", "focus"), kNull);
    EXPECT_EQ(control_pane(env, "pane-w", "reload"), kNull);

    // A closed pane window forgets its revision.
    ASSERT_EQ(control_pane(env, "pane-w", "close"), kNull);
    EXPECT_FALSE(ws::get_window(env.app, "pane-w"));
    // Unlike a native close, closing a pane window removes its revision entry, so revision 1 is
    // accepted afterwards.
    EXPECT_FALSE(stored_revision(env, "pane-w"));
    request.visible = true;
    ASSERT_EQ(create_pane(env, request), kNull);
    EXPECT_EQ(control_pane(env, "pane-w", "set-bounds", place + "width: 330, revision: 1"), kNull);
    EXPECT_TRUE(window_width_is(window, 330));

    // hide-all hides and leaves the pointer settings as they were.
    ASSERT_EQ(control_pane(env, "pane-w", "show"), kNull);
    // pane-v reuses the request, so it is created visible with the same geometry, but it gets no
    // explicit show.
    request.label = "pane-v";
    ASSERT_EQ(create_pane(env, request), kNull);
    const ws::WindowRef other{env.app, "pane-v"};
    ASSERT_EQ(invoke(env.host, "pane_webview_hide_all", "{}"), kNull);
    EXPECT_FALSE(*ws::window_is_visible(window));
    EXPECT_FALSE(*ws::window_is_visible(other));
    // hide_all leaves each window's cursor setting as it found it: pane-w, shown explicitly, does
    // not ignore the cursor, while pane-v still does.
    EXPECT_FALSE(*ws::window_ignores_cursor_events(window));
    EXPECT_TRUE(*ws::window_ignores_cursor_events(other));
    // Hiding the pane windows leaves window "main" visible.
    EXPECT_TRUE(*ws::window_is_visible(env.main));

    ASSERT_EQ(invoke(env.host, "pane_webview_cleanup", "{}"), kNull);
    // Cleanup closes every pane window and leaves only window "main".
    auto windows = ws::list_webview_windows(env.app);
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0].label, "main");
    EXPECT_EQ(stored_revision(env, "pane-w"), 1u) << "clean-up keeps the revisions";
  });
}

TEST(PaneControlSeparate, PanePagesCannotDriveOtherPanes) {
  PaneTestOptions options;
  options.hosting = Hosting::SeparateWindows;
  run_pane_test(options, [](PaneEnv& env) {
    CreateRequest request;
    request.label = "pane-w";
    ASSERT_EQ(create_pane(env, request), kNull);
    const ws::WebviewRef pane = env.pane("pane-w");
    ASSERT_TRUE(wait_listening(pane));
    // A pane page's own call is stopped by the ACL before the command runs.
    EXPECT_EQ(invoke(pane, "pane_webview_window_control", "{label: 'pane-w', action: 'show'}"),
              err("Command pane_webview_window_control not allowed by ACL"));
    // The host check alone refuses a pane window.
    EXPECT_EQ(pane_relay::pane_webview_window_control(
                  ws::WindowRef{env.app, "pane-w"}, env.app, env.relay(), env.layout(),
                  pane_relay::PaneControlArgs{"pane-w", "show", {}, {}, {}, {}, {}, {}})
                  .error(),
              "PANE_RELAY_NOT_HOST");
  });
}

}  // namespace
}  // namespace mirevo_web::panes_test
