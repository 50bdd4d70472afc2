// The two pane switches, read afresh on every call from any thread. The hosting switch has one
// reader, as the application is built (PaneHosting); the diagnostics switch is read at each use.
#pragma once

namespace mirevo_web::pane_common {

// Pane pages as child webviews of window "main"; off only for "0", "no", "off" or "false"
// (trimmed) in MIREVO_WEB_NATIVE_CHILD_WEBVIEWS.
bool native_child_webviews_enabled();

// Layout diagnostics and the host page's developer tools; on only for "1", "on", "yes" or
// "true" (trimmed) in MIREVO_WEB_PANE_LAYOUT_DEBUG.
bool pane_layout_debug_enabled();

}  // namespace mirevo_web::pane_common
