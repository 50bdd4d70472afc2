// The setup hook's window "main" in both hosting modes, and its developer-tools step, on the
// real application built in this process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "pages_gui/pages_support.h"
#include "support/common.h"
#include "support/gui_harness.h"
#include "window_shell/testing.h"
#include "window_shell/window.h"

namespace mirevo_web::testing {
namespace {

using namespace window_shell;

// Collects each webview's label in list order, so a whole list can be compared in one EXPECT_EQ;
// an empty list gives an empty vector.
std::vector<std::string> labels_of(const std::vector<WebviewRef>& webviews) {
  std::vector<std::string> labels;
  for (const WebviewRef& webview : webviews) labels.push_back(webview.label);
  return labels;
}

// Window "main" as the hook made it: title, visibility and 1200 x 800 logical pixels.
void expect_main_window(const AppHandle& app) {
  // An ASSERT in this helper returns only from the helper, not from the calling body, so the
  // caller's later checks still run after a failure here.
  ASSERT_TRUE(mirevo_test::locale_as_asked()) << "the comma-decimal locale did not take effect";
  auto window = get_window(app, "main");
  ASSERT_TRUE(window);
  EXPECT_EQ(*window_title(*window), "mirevo-web");
  EXPECT_TRUE(*window_is_visible(*window));
  const uint32_t scale = expected_scale();
  PhysicalSize last;
  // The inner size can settle after the window is shown, so it is polled, and `last` keeps the
  // final reading for the failure message; at scale 2 the target is 2400 x 1600 physical pixels.
  EXPECT_TRUE(wait_for([&] {
    auto size = window_inner_size(*window);
    if (size) last = *size;
    return size && size->width == 1200u * scale && size->height == 800u * scale;
  })) << "inner size "
      << last.width << "x" << last.height;
  EXPECT_EQ(*window_scale_factor(*window), scale);
}

// Native mode: window "main" is a plain window whose only child webview, "main-host", covers it
// from 0,0 at 1200 x 800 logical pixels.
TEST(MainWindow, NativeModeHostsTheStartPageInMainHost) {
  Install install = make_install(fixture_payload("unpack-waits"));
  use_install_environment(install, HostingMode::Native);
  // The layout switch makes the shell try developer tools and log the outcome to standard error;
  // it is set before the run so start-up sees it.
  setenv("MIREVO_WEB_PANE_LAYOUT_DEBUG", "1", 1);
  StderrCapture captured;
  RealRun run = run_real_app(install, [&](const AppHandle& app) {
    ASSERT_TRUE(wait_for_host(app, HostingMode::Native));
    expect_main_window(app);
    auto window = get_window(app, "main");
    ASSERT_TRUE(window);
    EXPECT_FALSE(get_webview_window(app, "main")) << "native mode: window main is a plain window";
    EXPECT_EQ(labels_of(list_window_webviews(*window)), std::vector<std::string>{"main-host"});

    WebviewRef host = host_webview(app, HostingMode::Native);
    EXPECT_EQ(*webview_url(host), "shell://localhost/index.html");
    const uint32_t scale = expected_scale();
    auto bounds = webview_bounds(host);
    ASSERT_TRUE(bounds);
    EXPECT_EQ(bounds->x, 0);
    EXPECT_EQ(bounds->y, 0);
    EXPECT_EQ(bounds->width, 1200u * scale);
    EXPECT_EQ(bounds->height, 800u * scale);
    // The host child gets no background of its own; the page paints its dark one.
    auto background = webview_background(app, "main-host");
    ASSERT_TRUE(background);
    // 11, 11, 12 is the background that separate mode gives webview "main"; the native child must
    // not carry it.
    EXPECT_FALSE(background->red == 11 && background->green == 11 && background->blue == 12);

    // The log line must match byte for byte, trailing newline included.
    EXPECT_TRUE(captured.wait_for("[panes] 已打开 devtools（宿主 webview）\n"));
    EXPECT_TRUE(webview_developer_extras(app, "main-host"));
  });
  EXPECT_EQ(run.exit_code, 0);
  // Exactly one Exit run event: the app ended once.
  EXPECT_EQ(run.exit_events, 1);
  std::string text = captured.text();
  EXPECT_EQ(text.find("devtools 未打开"), std::string::npos) << text;
  // A failed ASSERT inside the lambda returns only from the lambda, so this cleanup is still
  // reached.
  unsetenv("MIREVO_WEB_PANE_LAYOUT_DEBUG");
}

TEST(MainWindow, SeparateModeMakesWindowMainAWebviewWindow) {
  Install install = make_install(fixture_payload("unpack-waits"));
  use_install_environment(install, HostingMode::SeparateWindows);
  setenv("MIREVO_WEB_PANE_LAYOUT_DEBUG", "1", 1);
  StderrCapture captured;
  RealRun run = run_real_app(install, [&](const AppHandle& app) {
    ASSERT_TRUE(wait_for_host(app, HostingMode::SeparateWindows));
    expect_main_window(app);
    auto window = get_window(app, "main");
    ASSERT_TRUE(window);
    auto webview = get_webview_window(app, "main");
    ASSERT_TRUE(webview);
    EXPECT_EQ(webview->window_label, "main");
    EXPECT_EQ(labels_of(list_window_webviews(*window)), std::vector<std::string>{"main"});
    EXPECT_EQ(labels_of(list_webview_windows(app)), std::vector<std::string>{"main"});
    // A WebviewRef can name a label that does not exist; webview_url then answers empty, which
    // shows there is no "main-host".
    EXPECT_FALSE(webview_url(WebviewRef{app, "main-host", "main"})) << "no main-host anywhere";
    EXPECT_EQ(*webview_url(*webview), "shell://localhost/index.html");
    auto background = webview_background(app, "main");
    ASSERT_TRUE(background);
    EXPECT_EQ(background->red, 11);
    EXPECT_EQ(background->green, 11);
    EXPECT_EQ(background->blue, 12);
    EXPECT_EQ(background->alpha, 255);
    // The window's own style rule took, in any locale (a comma-decimal one once broke it).
    auto style = window_style_background(app, "main");
    ASSERT_TRUE(style);
    EXPECT_EQ(std::vector<int>({style->red, style->green, style->blue, style->alpha}),
              std::vector<int>({11, 11, 12, 255}));

    EXPECT_TRUE(
        captured.wait_for("[panes] devtools 未打开：窗口下没有 main-host —— 现有 [\"main\"]\n"));
    EXPECT_FALSE(webview_developer_extras(app, "main")) << "no developer tools were opened";
  });
  EXPECT_EQ(run.exit_code, 0);
  std::string text = captured.text();
  EXPECT_EQ(text.find("已打开 devtools"), std::string::npos) << text;
  // The toolkit prints "Theme parsing error" for a style rule it cannot read; its absence backs
  // the style check above.
  EXPECT_EQ(text.find("Theme parsing error"), std::string::npos) << text;
  unsetenv("MIREVO_WEB_PANE_LAYOUT_DEBUG");
  // use_install_environment set this to "0" for separate mode; clearing it keeps later tests in
  // this process on the native default.
  unsetenv("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS");
}

// use_install_environment unsets the layout switch, so neither devtools log line may appear and
// the host's developer extras stay off.
TEST(MainWindow, NoDeveloperToolsWithoutTheLayoutSwitch) {
  Install install = make_install(fixture_payload("unpack-waits"));
  use_install_environment(install, HostingMode::Native);
  StderrCapture captured;
  RealRun run = run_real_app(install, [&](const AppHandle& app) {
    ASSERT_TRUE(wait_for_host(app, HostingMode::Native));
    EXPECT_FALSE(webview_developer_extras(app, "main-host"));
  });
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(captured.text().find("devtools"), std::string::npos) << captured.text();
}

}  // namespace
}  // namespace mirevo_web::testing
