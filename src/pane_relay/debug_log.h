// The relay debug log: one line appended per call to $TMPDIR/mirevo-web-pane-relay.log while
// MIREVO_WEB_PANE_RELAY_DEBUG is on, "[t+<ms since the process started>ms wall=<Unix seconds>]
// <line>". Never fails, never buffers, never keeps the file open.
// The file is ours alone (mode 0600); a link, a file that is not a plain one, one of another
// user's or one with other hard links is never written, and standard error says why.
#pragma once

#include <string>
#include <string_view>

namespace mirevo_web::pane_relay {

inline constexpr const char* kRelayDebugSwitch = "MIREVO_WEB_PANE_RELAY_DEBUG";
inline constexpr std::string_view kRelayDebugFileName = "mirevo-web-pane-relay.log";

void relay_debug_log(std::string_view line);
// Whether lines are written now: for a caller whose line is costly to make.
bool relay_debug_log_on();

}  // namespace mirevo_web::pane_relay
