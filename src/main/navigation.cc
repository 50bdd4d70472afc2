#include "main/navigation.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/eprint.h"
#include "native_layout/apply.h"
#include "native_layout/state.h"
#include "pane_common/hosting.h"
#include "pane_relay/state.h"
#include "pane_relay/webview_commands.h"
#include "url/url.h"
#include "window_shell/names.h"
#include "window_shell/opener.h"
#include "window_shell/page_wait.h"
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

namespace {

using pane_common::kMainLabel;
using pane_common::PaneHosting;

std::string start_page_url() { return std::string(window_shell::kAppOrigin) + "/index.html"; }

window_shell::WebviewRef host_page_ref(const window_shell::AppHandle& app, PaneHosting hosting) {
  return window_shell::WebviewRef{app, std::string(pane_common::host_page_label(hosting)),
                                  std::string(kMainLabel)};
}

// The host page where the hosting mode puts it, or what is missing.
Result<window_shell::WebviewRef> find_host_page(const window_shell::AppHandle& app,
                                                PaneHosting hosting) {
  if (!hosting.native) {
    auto host = window_shell::get_webview_window(app, std::string(kMainLabel));
    if (!host) return unexpected(std::string("主窗口不存在"));
    return std::move(*host);
  }
  auto window = window_shell::get_window(app, std::string(kMainLabel));
  if (!window) return unexpected(std::string("主窗口不存在"));
  auto host = native_layout::find_webview_by_label(window_shell::list_window_webviews(*window),
                                                   pane_common::kHostWebviewLabel);
  if (!host) return unexpected(std::string("宿主 Webview 不存在"));
  return std::move(*host);
}

// The start page takes the whole window again, in either hosting mode: the panes of the server
// it replaces are hidden as the host page's hide-all does (native slots stay for a later UI).
void hide_panes(const window_shell::AppHandle& app) {
  pane_relay::hide_all_panes(app, app.state<pane_relay::PaneRelayState>(),
                             app.state<native_layout::NativeWebviewLayoutManager>());
}

}  // namespace

Status navigate_host_webview(const window_shell::AppHandle& app, const std::string& url) {
  auto parsed = url::parse(url);
  if (!parsed) return unexpected("非法 URL " + url + ": " + parsed.error());
  std::string target = url::href(*parsed);
  const PaneHosting hosting = app.state<PaneHosting>();
  // One trip to the main loop when the host page is where the hosting mode puts it; only when it
  // is not do the lookups name what is missing.
  if (window_shell::webview_navigate(host_page_ref(app, hosting), target)) return {};
  auto host = find_host_page(app, hosting);
  if (!host) return unexpected(std::move(host).error());
  return window_shell::webview_navigate(*host, target);
}

// Set once, on the main thread, by the page wait's answer.
struct StartPageVisit::Arrival {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<window_shell::PageArrival> value;
};

Result<StartPageVisit> send_host_to_start_page(const window_shell::AppHandle& app) {
  hide_panes(app);
  auto arrival = std::make_shared<StartPageVisit::Arrival>();
  window_shell::PageWaitOptions page{start_page_url(), "startup-error", 3,
                                     std::chrono::seconds(10)};
  Status loading = window_shell::load_page_and_wait(
      host_page_ref(app, app.state<PaneHosting>()), std::move(page),
      [app, arrival](window_shell::PageArrival shown) {
        // Again once it shows, for a create the old page asked for on its way out.
        if (shown == window_shell::PageArrival::Shown) hide_panes(app);
        std::lock_guard lock(arrival->mutex);
        arrival->value = shown;
        arrival->answered.notify_all();
      });
  if (!loading) return unexpected(std::move(loading).error());
  return StartPageVisit{std::move(arrival)};
}

Status await_start_page(const StartPageVisit& visit) {
  std::unique_lock lock(visit.arrival->mutex);
  visit.arrival->answered.wait(lock, [&] { return visit.arrival->value.has_value(); });
  switch (*visit.arrival->value) {
    case window_shell::PageArrival::Shown:
      return {};
    case window_shell::PageArrival::TimedOut:
      return unexpected(std::string("启动页未在 10 秒内加载"));
    case window_shell::PageArrival::Gone:
      break;
  }
  return unexpected(std::string("宿主 Webview 不存在"));
}

}  // namespace mirevo_web
