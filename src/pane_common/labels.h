// The fixed labels of the host and of the panes. Labels compare byte for byte.
#pragma once

#include <string_view>

namespace mirevo_web::pane_common {

// The main window in both hosting modes; in separate-window mode also the host page's webview.
inline constexpr std::string_view kMainLabel = "main";
// The host page's child webview in native mode.
inline constexpr std::string_view kHostWebviewLabel = "main-host";
// Every pane label starts with these five bytes.
inline constexpr std::string_view kPaneLabelPrefix = "pane-";

}  // namespace mirevo_web::pane_common
