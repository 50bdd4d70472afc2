/*
 * Holds the server's UI origin together with the pidfd of the server that answered on it, all
 * under one shared mutex. Binding replaces both and numbers the pairing, forgetting clears them,
 * and reads poll the pidfd so that an ended server's origin stops being live. The number lets the
 * watcher of one server's end clear only that server's pairing, never a later one.
 */
#include "main/ui_origin.h"

#include <poll.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "pane_common/labels.h"

namespace mirevo_web {
namespace {

// A pidfd turns readable when its process has ended. A poll that fails counts as ended: the
// origin is then refused rather than trusted.
bool server_has_ended(const UniqueFd& server) {
  pollfd watch{server.get(), POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&watch, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    return ready != 0;
  }
}

}  // namespace

uint64_t bind_ui_origin(UiOrigin& ui, std::optional<std::string> origin, UniqueFd server) {
  std::unique_lock lock(ui.mutex);
  ui.value = std::move(origin);
  ui.server = std::move(server);
  // Pre-increment makes the first binding 1, which keeps 0 free to mean none.
  ui.binding = ++ui.bindings_made;
  return ui.binding;
}

void forget_ui_origin(UiOrigin& ui) {
  std::unique_lock lock(ui.mutex);
  ui.value.reset();
  ui.server.reset();
  ui.binding = 0;
}

bool forget_ui_origin_of(UiOrigin& ui, uint64_t binding) {
  std::unique_lock lock(ui.mutex);
  if (binding == 0 || ui.binding != binding) return false;
  ui.value.reset();
  ui.server.reset();
  ui.binding = 0;
  return true;
}

std::optional<std::string> live_ui_origin(const UiOrigin& ui) {
  std::shared_lock lock(ui.mutex);
  if (!ui.value || (ui.server && server_has_ended(ui.server))) return std::nullopt;
  return ui.value;
}

bool host_call_from_live_origin(const UiOrigin& ui, const window_shell::Caller& caller) {
  if (caller.webview_label != pane_common::kMainLabel &&
      caller.webview_label != pane_common::kHostWebviewLabel) {
    return true;
  }
  // Both host labels must match the live origin exactly; an ended or forgotten server gives none,
  // and the call is refused.
  auto live = live_ui_origin(ui);
  return live && *live == caller.page.origin;
}

}  // namespace mirevo_web
