// Where the pane pages live. The mode is read once, as the application is built, and managed
// with it (app.state<PaneHosting>()): window "main" is built for one mode and stays so.
#pragma once

#include <string_view>

#include "pane_common/labels.h"

namespace mirevo_web::pane_common {

struct PaneHosting {
  // Child webviews of window "main", beside the host page "main-host"; false: windows of their
  // own, beside the webview window "main" that is the host page.
  bool native = true;
};

// The hosting switch as it reads now (native_child_webviews_enabled).
PaneHosting pane_hosting_from_environment();

// The host page's webview label: "main-host" in native mode, "main" with separate windows.
constexpr std::string_view host_page_label(PaneHosting hosting) {
  return hosting.native ? kHostWebviewLabel : kMainLabel;
}

}  // namespace mirevo_web::pane_common
