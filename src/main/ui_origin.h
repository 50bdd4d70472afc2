// The origin of the local server's user interface, bound to the server that answered on it. Once
// that server has ended, or the shell takes it out to stop it, the origin is no longer ours: a
// program that takes the freed port gets neither the host page's navigations nor its commands.
#pragma once

#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/fd.h"
#include "window_shell/access_policy.h"

namespace mirevo_web {

struct UiOrigin {
  mutable std::shared_mutex mutex;
  std::optional<std::string> value;
  // The pidfd of the server that answered on it; invalid when none could be opened (the origin
  // then stays ours until it is forgotten).
  UniqueFd server;
  // The binding now in force (0: none), so that the end of an earlier server is told apart.
  uint64_t binding = 0;
  uint64_t bindings_made = 0;
};

// Under the supervisor lock, after a good start: binds `origin` to `server`, the pidfd of the
// server that answered on it. Answers the binding's number.
uint64_t bind_ui_origin(UiOrigin& ui, std::optional<std::string> origin, UniqueFd server);

// Under the supervisor lock, before the shell stops its server.
void forget_ui_origin(UiOrigin& ui);

// When the end of the server of `binding` is seen: forgets the origin if that binding is still in
// force. True when it was; false when the shell had taken that server out or a later start had
// replaced it.
bool forget_ui_origin_of(UiOrigin& ui, uint64_t binding);

// The origin while the server bound to it has not ended; none otherwise. From any thread.
std::optional<std::string> live_ui_origin(const UiOrigin& ui);

// The check of remote callers set on the application: a call from the host page ("main" or
// "main-host") is admitted only from the live origin. Pane pages are left to the access policy.
bool host_call_from_live_origin(const UiOrigin& ui, const window_shell::Caller& caller);

}  // namespace mirevo_web
