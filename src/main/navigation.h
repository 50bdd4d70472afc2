// The host page's navigation guard, its navigation to the local server and its way back to the
// start page.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "main/app_state.h"
#include "main/navigation_rules.h"
#include "window_shell/app.h"

namespace mirevo_web {

// The host page's navigation hook (main thread): true lets the navigation proceed.
bool navigation_guard(const window_shell::AppHandle& app, const std::shared_ptr<UiOrigin>& origin,
                      const std::string& url);

// Loads `url` into the host page: "main-host" in native mode, the webview window "main"
// otherwise (pane_common::host_page_label). From any thread.
Status navigate_host_webview(const window_shell::AppHandle& app, const std::string& url);

// The start page loaded into the host page, until it shows.
struct StartPageVisit {
  struct Arrival;
  std::shared_ptr<Arrival> arrival;
};

// Main thread: hides every pane and loads the embedded start page into the host page, without
// waiting; once it shows and its script listens for "startup-error" the panes are hidden again.
// A load that another wins over is made again.
Result<StartPageVisit> send_host_to_start_page(const window_shell::AppHandle& app);

// Off the main thread: waits (10 s at most) until the start page of `visit` shows, so that a
// failure presented next is shown there.
Status await_start_page(const StartPageVisit& visit);

}  // namespace mirevo_web
