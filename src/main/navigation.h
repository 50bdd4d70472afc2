// The host page's navigation guard and the host navigation of the start-up run.
#pragma once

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

// Hides every pane, loads the embedded start page into the host page and waits (10 s at most)
// until its script listens for "startup-error", so that a failure presented next is shown. Off
// the main thread.
Status show_start_page(const window_shell::AppHandle& app);

}  // namespace mirevo_web
