// The error codes that pane commands answer (always the whole error text), and the caller checks
// that produce the most common ones. Codes are spelled here and nowhere else.
#pragma once

#include <string_view>

#include "base/result.h"
#include "pane_common/labels.h"

namespace mirevo_web::pane_common {

inline constexpr std::string_view kPaneRelayNotHost = "PANE_RELAY_NOT_HOST";
inline constexpr std::string_view kPaneRelayUnbound = "PANE_RELAY_UNBOUND";
inline constexpr std::string_view kPaneRelayStaleEpoch = "PANE_RELAY_STALE_EPOCH";
inline constexpr std::string_view kPaneRelayLabelMismatch = "PANE_RELAY_LABEL_MISMATCH";
inline constexpr std::string_view kPaneLayoutHostNotFound = "PANE_LAYOUT_HOST_NOT_FOUND";
inline constexpr std::string_view kPaneLayoutInvalidMetrics = "PANE_LAYOUT_INVALID_METRICS";
inline constexpr std::string_view kPaneLayoutInvalidMode = "PANE_LAYOUT_INVALID_MODE";
inline constexpr std::string_view kPaneWebviewInvalidLabel = "PANE_WEBVIEW_INVALID_LABEL";
inline constexpr std::string_view kPaneWebviewInvalidUrl = "PANE_WEBVIEW_INVALID_URL";
inline constexpr std::string_view kPaneWebviewInvalidAction = "PANE_WEBVIEW_INVALID_ACTION";
inline constexpr std::string_view kPaneWebviewInvalidBounds = "PANE_WEBVIEW_INVALID_BOUNDS";
inline constexpr std::string_view kPaneWebviewNotFound = "PANE_WEBVIEW_NOT_FOUND";
inline constexpr std::string_view kPaneWebviewCreateChannelClosed =
    "PANE_WEBVIEW_CREATE_CHANNEL_CLOSED";

// An error whose whole text is `code`.
Status code_error(std::string_view code);

// Pane commands run only for the window "main" (the window holding the calling webview).
Status require_host_caller(std::string_view window_label);

// At least five bytes, the first five exactly "pane-".
bool has_pane_prefix(std::string_view label);
Status require_pane_label(std::string_view label);

}  // namespace mirevo_web::pane_common
