// The shell's one-time start on the main thread: signals, window "main" with the host page,
// developer tools on request, and the first start-up run.
#pragma once

#include <memory>
#include <vector>

#include "base/fd.h"
#include "base/result.h"
#include "main/app_state.h"
#include "window_shell/app.h"

namespace mirevo_web {

// An error is fatal to the window shell.
Status setup_hook(const window_shell::AppHandle& app, const std::shared_ptr<UiOrigin>& ui_origin);

// The read end of the self-pipe that SIGTERM and SIGINT are written into.
struct SignalReceiver {
  UniqueFd read_end;
};

// Routes SIGTERM, then SIGINT, into a new self-pipe; the error is the OS error text.
Result<SignalReceiver> install_signal_handlers();

// Waits for the first routed signal and answers the lowest number among those that have
// arrived by then. Later signals are no longer written anywhere.
int wait_signal(SignalReceiver& receiver);

// Body of the signal-watching thread: the first signal starts the graceful exit.
void signal_watch_thread(SignalReceiver receiver, window_shell::AppHandle app);

// "[\"main\"]": labels in double quotes, separated by ", ".
std::string webview_label_list_text(const std::vector<std::string>& labels);

}  // namespace mirevo_web
