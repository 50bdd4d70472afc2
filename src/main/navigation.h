// The host page's navigation guard and the host navigation of the start-up run.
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
// otherwise. From any thread.
Status navigate_host_webview(const window_shell::AppHandle& app, const std::string& url);

}  // namespace mirevo_web
