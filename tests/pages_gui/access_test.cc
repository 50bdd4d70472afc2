// The access policy through the real command bridge: the host page and a pane page on the demo
// UI, pages on origins outside the policy's contexts, and frames inside an admitted page.
#include <gtest/gtest.h>

#include "app_context/app_context.h"
#include "base/json.h"
#include "pages_gui/pages_support.h"
#include "support/gui_harness.h"
#include "window_shell/access_policy.h"
#include "window_shell/window.h"

namespace mirevo_web::testing {
namespace {

using namespace window_shell;

// Builds the exact error JSON the bridge returns for a refusal, so "quit" gives {"err":"Command
// quit not allowed by ACL"}. Any change to that wording fails every refusal check.
std::string refused(const std::string& command) {
  return R"({"err":"Command )" + command + R"( not allowed by ACL"})";
}

// Runs the real app in native hosting mode. It checks which commands the host page and a pane page
// on the demo server may call, then that relaying between them works once the host has bound it.
TEST(Access, HostAndPanePagesOfTheDemoUi) {
  Install install = make_install();
  use_install_environment(install, HostingMode::Native);
  RealRun run = run_real_app(install, [&](const AppHandle& app) {
    ASSERT_TRUE(wait_for_host(app, HostingMode::Native));
    WebviewRef host = host_webview(app, HostingMode::Native);
    // The origin is the demo server's loopback URL; the pane page is later loaded from this same
    // origin.
    auto origin = wait_for_server_page(host);
    ASSERT_TRUE(origin) << eval(host, "location.href");
    ASSERT_TRUE(origin->starts_with("http://127.0.0.1:")) << *origin;

    // The host capability.
    EXPECT_EQ(invoke_from_page(host, "pane_layout_is_native"), R"({"ok":true})");
    // The app plugin reports the configured name, version and identifier to the host page.
    EXPECT_EQ(invoke_from_page(host, "plugin:app|name"), R"({"ok":"mirevo-web"})");
    EXPECT_EQ(invoke_from_page(host, "plugin:app|version"), R"({"ok":"0.3.9"})");
    EXPECT_EQ(invoke_from_page(host, "plugin:app|identifier"),
              R"({"ok":"com.dranquil.mirevo-web-desktop"})");
    // Commands are matched exactly and per page kind. The host may call quit (admitted for
    // main-host in the table at the end), but not Quit, and not the pane's pane_relay_to_host,
    // opener or dialog.
    EXPECT_EQ(invoke_from_page(host, "pane_relay_to_host",
                               "{envelope: {instanceId: 'i-1', epoch: 0, message: 1}}"),
              refused("pane_relay_to_host"));
    EXPECT_EQ(invoke_from_page(host, "plugin:opener|open_url", "{url: 'https://example.com/'}"),
              refused("plugin:opener|open_url"));
    EXPECT_EQ(invoke_from_page(host, "plugin:dialog|open"), refused("plugin:dialog|open"));
    EXPECT_EQ(invoke_from_page(host, "Quit"), refused("Quit"));
    // Window state may be read and the title set; nothing else about windows may change.
    EXPECT_EQ(invoke_from_page(host, "plugin:window|title"), R"({"ok":"mirevo-web"})");
    EXPECT_EQ(invoke_from_page(host, "plugin:window|set_title", "{value: 'mirevo-web 测试'}"),
              R"({"ok":null})");
    EXPECT_EQ(*window_title(WindowRef{app, "main"}), "mirevo-web 测试");
    // Every command that moves, hides, closes or creates windows and webviews is refused, as is
    // the catch-all listen_any. Listening on a named event, used just below, is allowed.
    for (const char* command :
         {"plugin:window|set_size", "plugin:window|close", "plugin:window|hide",
          "plugin:window|set_position", "plugin:webview|create_webview_window",
          "plugin:webview|create_webview", "plugin:event|listen_any"}) {
      EXPECT_EQ(invoke_from_page(host, command), refused(command)) << command;
    }

    // The listener is registered before any relay is sent, so the later message is caught. The
    // flag shows when listen was admitted and done. The trailing 0 makes the script's value a
    // number instead of the promise.
    eval(host,
         "window.__relayed = []; window.__SHELL__.event.listen('pane-relay-host', "
         "e => window.__relayed.push(e.payload)).then(() => window.__hostListens = true); 0");
    ASSERT_TRUE(wait_for_script(host, "window.__hostListens === true", "true"));

    // A pane page on the demo server.
    ASSERT_EQ(invoke_from_page(host, "pane_webview_window_create",
                               "{label: 'pane-x', url: " + js_text(*origin + "/pane.html") +
                                   ", x: 0, y: 0, width: 400, height: 300, visible: true}"),
              R"({"ok":null})");
    // The pane is the child webview pane-x in window main, created just above by the host's
    // pane_webview_window_create from the same origin's pane.html.
    WebviewRef pane{app, "pane-x", "main"};
    // Waits until pane.html has fully loaded and the bridge object exists; the expected value is
    // the JSON text of the typeof result.
    ASSERT_TRUE(wait_for_script(pane,
                                "document.readyState === 'complete' && location.pathname === "
                                "'/pane.html' && typeof window.__SHELL__",
                                "\"object\""));
    EXPECT_EQ(eval(pane, "window.__MIREVO_SHELL_PANE_LABEL__"), "\"pane-x\"");
    // A pane page gets none of the host's commands: it may not quit, read app details, bind a
    // relay itself or emit arbitrary events.
    EXPECT_EQ(invoke_from_page(pane, "quit"), refused("quit"));
    EXPECT_EQ(invoke_from_page(pane, "plugin:app|name"), refused("plugin:app|name"));
    EXPECT_EQ(
        invoke_from_page(pane, "pane_relay_bind", "{instanceId: 'i-1', epoch: 1, label: 'pane-x'}"),
        refused("pane_relay_bind"));
    EXPECT_EQ(invoke_from_page(pane, "plugin:event|emit", "{event: 'x', payload: 1}"),
              refused("plugin:event|emit"));
    // The rejection branch stores the error, so a failed wait prints why listen was refused.
    eval(pane,
         "window.__guest = []; window.__SHELL__.event.listen('pane-relay-guest', "
         "e => window.__guest.push(e.payload)).then(() => window.__paneListens = true, "
         "e => window.__paneListens = e); 0");
    ASSERT_TRUE(wait_for_script(pane, "window.__paneListens === true", "true"))
        << eval(pane, "window.__paneListens");

    // Bound by the host, the pane's relay call passes and reaches the host page.
    EXPECT_EQ(
        invoke_from_page(host, "pane_relay_bind", "{instanceId: 'i-1', epoch: 1, label: 'pane-x'}"),
        R"({"ok":null})");
    // The host has just bound instance i-1 at epoch 1 to label pane-x. An envelope from pane-x
    // with that instance and epoch is now admitted.
    EXPECT_EQ(invoke_from_page(pane, "pane_relay_to_host",
                               "{envelope: {instanceId: 'i-1', epoch: 1, message: {hi: 'host'}}}"),
              R"({"ok":null})");
    // The comparison is on JSON.stringify text, so the host must receive the envelope with its
    // fields in the order instanceId, epoch, message.
    EXPECT_TRUE(
        wait_for_script(host, "JSON.stringify(window.__relayed)",
                        js_text(R"([{"instanceId":"i-1","epoch":1,"message":{"hi":"host"}}])")));
    // The other direction: the host's pane_relay_to_guest reaches the pane's pane-relay-guest
    // listener.
    EXPECT_EQ(invoke_from_page(host, "pane_relay_to_guest",
                               "{envelope: {instanceId: 'i-1', epoch: 1, message: 'to pane'}}"),
              R"({"ok":null})");
    EXPECT_TRUE(wait_for_script(pane, "window.__guest.some(p => p.message === 'to pane')", "true"));
  });
  EXPECT_EQ(run.exit_code, 0);
}

// In separate-windows mode the host page is the webview main instead of main-host. It keeps the
// host's grants but reports the pane layout as not native, and still may not relay to itself.
TEST(Access, SeparateModeHostPageIsWebviewMain) {
  Install install = make_install();
  use_install_environment(install, HostingMode::SeparateWindows);
  RealRun run = run_real_app(install, [&](const AppHandle& app) {
    ASSERT_TRUE(wait_for_host(app, HostingMode::SeparateWindows));
    WebviewRef host = host_webview(app, HostingMode::SeparateWindows);
    auto origin = wait_for_server_page(host);
    ASSERT_TRUE(origin) << eval(host, "location.href");
    EXPECT_EQ(invoke_from_page(host, "pane_layout_is_native"), R"({"ok":false})");
    EXPECT_EQ(invoke_from_page(host, "plugin:app|name"), R"({"ok":"mirevo-web"})");
    EXPECT_EQ(invoke_from_page(host, "pane_relay_to_host",
                               "{envelope: {instanceId: 'i-1', epoch: 0, message: 1}}"),
              refused("pane_relay_to_host"));
  });
  EXPECT_EQ(run.exit_code, 0);
  // The variable is taken out of the process environment, so later tests in the same process do
  // not start with it.
  unsetenv("MIREVO_WEB_NATIVE_CHILD_WEBVIEWS");
}

// Pages and frames whose origin is outside every context of the real policy.
TEST(Access, OtherOriginsAndFramesAreRefusedEverything) {
  // The page server's page.html holds two frames, sandboxed and ipv6, which record their call
  // results in window.__frames.
  auto server = start_page_server("origin_pages.mjs");
  ASSERT_TRUE(server);
  const std::string port = std::to_string(server->port);
  // The app is built directly from the embedded assets' context with no demo server, so only the
  // page server's pages are loaded.
  int code = run_gui_test(
      AppBuilder(), app_context::build_app_context(app_context::embedded_asset_table()),
      [&](const AppHandle& app) {
        WindowOptions options;
        options.label = "main";
        options.inner_size = {800, 600};
        auto window = build_window(app, options);
        ASSERT_TRUE(window);
        WebviewOptions host;
        host.label = "main-host";
        // The first load uses the IPv6 loopback [::1]. It is local but outside the policy's
        // contexts.
        host.url = WebviewUrl::external("http://[::1]:" + port + "/page.html");
        auto page = add_child_webview(*window, host, {0, 0}, {800, 600});
        ASSERT_TRUE(page);
        // Waits for the exact href and for both frames to have reported, because the frame checks
        // read those results.
        auto loaded = [&](const std::string& href) {
          return wait_for_script(*page,
                                 "document.readyState === 'complete' && location.href === " +
                                     js_text(href) + " && Object.keys(window.__frames).length",
                                 "2");
        };

        // The loopback address written as IPv6: not even listening passes.
        ASSERT_TRUE(loaded("http://[::1]:" + port + "/page.html"))
            << eval(*page, "JSON.stringify([location.href, window.__frames])");
        // Even commands the host page gets are refused on this origin. Event listen is then tried
        // through the page's API to check the rejection text it receives.
        for (const char* command : {"plugin:app|name", "quit", "retry", "pane_layout_is_native",
                                    "pane_relay_to_host", "plugin:event|listen"}) {
          EXPECT_EQ(invoke_from_page(*page, command), refused(command)) << command;
        }
        eval(*page,
             "window.__SHELL__.event.listen('startup-error', () => {})"
             ".then(() => window.__listen = 'listening', e => window.__listen = e); 0");
        EXPECT_TRUE(wait_for_script(*page, "window.__listen || null",
                                    js_text("Command plugin:event|listen not allowed by ACL")));

        // The same page on 127.0.0.1 is admitted; its frames are not.
        ASSERT_TRUE(webview_navigate(*page, "http://127.0.0.1:" + port + "/page.html"));
        ASSERT_TRUE(loaded("http://127.0.0.1:" + port + "/page.html"));
        EXPECT_EQ(invoke_from_page(*page, "plugin:app|name"), R"({"ok":"mirevo-web"})");
        // A frame never borrows the grants of its page.
        for (const char* frame : {"sandboxed", "ipv6"}) {
          // Each frame's stored result is the refusal text encoded as a JSON string, although the
          // page holding it is admitted.
          EXPECT_EQ(eval(*page, std::string("window.__frames.") + frame),
                    js_text(json_write(Json("Command plugin:app|name not allowed by ACL"))))
              << frame;
        }

        // localhost is one of the contexts too.
        ASSERT_TRUE(webview_navigate(*page, "http://localhost:" + port + "/page.html"));
        // localhost on the same port is admitted as well.
        ASSERT_TRUE(loaded("http://localhost:" + port + "/page.html"));
        EXPECT_EQ(invoke_from_page(*page, "plugin:app|name"), R"({"ok":"mirevo-web"})");
      });
  EXPECT_EQ(code, 0);
}

// https pages (no TLS server here) and other origins, judged by the real policy directly.
TEST(Access, HttpsPagesAreRefusedEveryCommand) {
  // Calls are judged by admit_call on the real policy built from the embedded assets, with no
  // webview. This way https origins can be checked without a TLS server.
  AccessPolicy policy =
      app_context::build_app_context(app_context::embedded_asset_table()).access_policy;
  auto remote = [](std::string label, std::string origin) {
    return Caller{std::move(label), "main", CallerPage{false, std::move(origin)}};
  };
  struct Case {
    Caller caller;
    std::string command;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {remote("main-host", "http://127.0.0.1:31415"), "quit", true},
      {remote("main", "http://localhost:8080"), "plugin:app|name", true},
      {Caller{"main-host", "main", CallerPage{true, ""}}, "retry", true},
      {remote("pane-", "http://127.0.0.1:31415"), "pane_relay_to_host", true},
      {remote("pane-x", "http://localhost:1"), "plugin:event|listen", true},
      {remote("main-host", "https://127.0.0.1:31415"), "quit", false},
      {remote("main-host", "https://127.0.0.1:31415"), "plugin:event|listen", false},
      {remote("main-host", "https://localhost:31415"), "plugin:app|name", false},
      {remote("main", "https://localhost"), "retry", false},
      {remote("pane-x", "https://127.0.0.1:31415"), "pane_relay_to_host", false},
      {remote("pane-x", "https://localhost:31415"), "plugin:event|listen", false},
      {remote("main-host", "http://[::1]:31415"), "quit", false},
      {remote("main-host", "http://127.0.0.2:31415"), "quit", false},
      {remote("main-host", "http://example.com"), "plugin:app|name", false},
      {remote("pane-x", "http://127.0.0.1:31415"), "quit", false},
      {remote("main-host", "http://127.0.0.1:31415"), "pane_relay_to_host", false},
  };
  for (const Case& c : cases) {
    // admit_call holds a value when admitted and an error string when refused. That string must
    // equal the text the bridge returns to pages.
    auto admitted = admit_call(policy, c.command, c.caller);
    EXPECT_EQ(admitted.has_value(), c.admitted)
        << c.caller.webview_label << " " << c.caller.page.origin << " " << c.command;
    if (!admitted) {
      EXPECT_EQ(admitted.error(), "Command " + c.command + " not allowed by ACL");
    }
  }
}

}  // namespace
}  // namespace mirevo_web::testing
