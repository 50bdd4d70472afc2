#include "main/navigation.h"

#include <chrono>
#include <optional>
#include <thread>

#include "base/eprint.h"
#include "base/pane_switches.h"
#include "pane_common/labels.h"
#include "pane_relay/pane_commands.h"
#include "url/url.h"
#include "window_shell/events.h"
#include "window_shell/names.h"
#include "window_shell/opener.h"
#include "window_shell/window.h"

namespace mirevo_web {

bool navigation_guard(const window_shell::AppHandle& /*app*/,
                      const std::shared_ptr<UiOrigin>& origin, const std::string& url) {
  // Only while its server runs: a program that took the port of an ended one is not ours.
  switch (classify_navigation_url(url, live_ui_origin(*origin))) {
    case NavigationClass::Allow:
      return true;
    case NavigationClass::OpenExternal: {
      auto opened = window_shell::open_url_external(url);
      if (!opened) eprint_line("[desktop] 打开外链失败: " + opened.error());
      return false;
    }
    case NavigationClass::Refuse:
      eprint_line("[desktop] 拒绝导航: " + url);
      return false;
  }
  return false;
}

Status navigate_host_webview(const window_shell::AppHandle& app, const std::string& url) {
  auto parsed = url::parse(url);
  if (!parsed) return unexpected("非法 URL " + url + ": " + parsed.error());
  std::string target = url::href(*parsed);

  std::optional<window_shell::WebviewRef> host;
  if (native_child_webviews_enabled()) {
    auto window = window_shell::get_window(app, "main");
    if (!window) return unexpected(std::string("主窗口不存在"));
    for (auto& webview : window_shell::list_window_webviews(*window)) {
      if (webview.label == "main-host") {
        host = std::move(webview);
        break;
      }
    }
    if (!host) return unexpected(std::string("宿主 Webview 不存在"));
  } else {
    host = window_shell::get_webview_window(app, "main");
    if (!host) return unexpected(std::string("主窗口不存在"));
  }
  return window_shell::webview_navigate(*host, target);
}

std::string start_page_url() { return std::string(window_shell::kAppOrigin) + "/index.html"; }

window_shell::WebviewRef host_page_ref(const window_shell::AppHandle& app) {
  std::string label = native_child_webviews_enabled() ? "main-host" : "main";
  return window_shell::WebviewRef{app, std::move(label), "main"};
}

Result<StartPageVisit> send_host_to_start_page(const window_shell::AppHandle& app) {
  const window_shell::WebviewRef host = host_page_ref(app);
  // The start page takes the whole window again, in either hosting mode: the panes of the server
  // it replaces are hidden as the host page's hide-all does (native slots stay for a later UI),
  // and again once it shows, for a create the old page asked for on its way out.
  const window_shell::WindowRef main_window{app, std::string(pane_common::kMainLabel)};
  (void)pane_relay::pane_webview_hide_all(main_window, app);
  auto before = window_shell::webview_document(host);
  if (!before) return unexpected(std::move(before).error());
  StartPageVisit visit{std::move(*before), std::chrono::steady_clock::now(), 1};
  if (Status navigated = navigate_host_webview(app, start_page_url()); !navigated) {
    return unexpected(std::move(navigated).error());
  }
  return visit;
}

Status await_start_page(const window_shell::AppHandle& app, StartPageVisit visit) {
  const std::string start_page = start_page_url();
  const window_shell::WebviewRef host = host_page_ref(app);
  const window_shell::WindowRef main_window{app, std::string(pane_common::kMainLabel)};
  // The page is there once a document committed after the navigation shows it, its script
  // listens and no load is under way (a later one would replace it). The address alone changes
  // when a load starts. A load of the dead server's page still in flight can win over the
  // navigation and leave an error page, so once the view is idle elsewhere it is made again.
  constexpr int kMaxNavigations = 3;
  constexpr auto kLoadStartWait = std::chrono::milliseconds(500);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto now = window_shell::webview_document(host);
    if (!now) return unexpected(std::move(now).error());
    if (now->loading) continue;
    const bool shown = now->commits > visit.before.commits && now->url == start_page;
    if (shown && window_shell::page_listens(host, "startup-error")) {
      (void)pane_relay::pane_webview_hide_all(main_window, app);
      return {};
    }
    if (shown || std::chrono::steady_clock::now() - visit.navigated_at < kLoadStartWait) continue;
    if (visit.navigations < kMaxNavigations) {
      visit.before = std::move(*now);
      visit.navigated_at = std::chrono::steady_clock::now();
      ++visit.navigations;
      if (Status navigated = navigate_host_webview(app, start_page); !navigated) return navigated;
    }
  }
  return unexpected(std::string("启动页未在 10 秒内加载"));
}

Status show_start_page(const window_shell::AppHandle& app) {
  auto visit = send_host_to_start_page(app);
  if (!visit) return unexpected(std::move(visit).error());
  return await_start_page(app, std::move(*visit));
}

}  // namespace mirevo_web
