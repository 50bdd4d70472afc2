// The host page's navigation guard and the host navigation of the start-up run.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "main/app_state.h"
#include "main/navigation_rules.h"
#include "window_shell/app.h"
#include "window_shell/window.h"

namespace mirevo_web {

// The host page's navigation hook (main thread): true lets the navigation proceed.
bool navigation_guard(const window_shell::AppHandle& app, const std::shared_ptr<UiOrigin>& origin,
                      const std::string& url);

// Loads `url` into the host page: "main-host" in native mode, the webview window "main"
// otherwise. From any thread.
Status navigate_host_webview(const window_shell::AppHandle& app, const std::string& url);

// The host page of the hosting mode now in force, by label (it may not exist).
window_shell::WebviewRef host_page_ref(const window_shell::AppHandle& app);

// The embedded start page's address.
std::string start_page_url();

// A load of the start page into the host page, from the host's document before it on.
struct StartPageVisit {
  window_shell::WebviewDocument before;
  std::chrono::steady_clock::time_point navigated_at;
  int navigations = 0;
};

// Hides every pane and loads the embedded start page into the host page, without waiting. From
// any thread, the main thread included.
Result<StartPageVisit> send_host_to_start_page(const window_shell::AppHandle& app);

// Waits (10 s at most) until the start page of `visit` shows and its script listens for
// "startup-error", so that a failure presented next is shown; loads it again when another load
// won. Off the main thread.
Status await_start_page(const window_shell::AppHandle& app, StartPageVisit visit);

// Both in one, off the main thread.
Status show_start_page(const window_shell::AppHandle& app);

}  // namespace mirevo_web
