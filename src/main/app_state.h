// The shell's managed application state: one record per process, registered before the
// application is built and never replaced.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "main/early_unpack.h"
#include "main/ui_origin.h"
#include "server_supervisor/server_supervisor.h"

namespace mirevo_web {

// A value and the mutex that guards it.
template <typename T>
struct Locked {
  std::mutex mutex;
  T value{};
};

struct AppState {
  // Also held by the navigation guard and the remote-call check.
  std::shared_ptr<UiOrigin> ui_origin;
  Locked<server_supervisor::ServerSupervisor> supervisor;
  // Taken by the first start-up run that comes for it; a retry always unpacks afresh.
  Locked<std::optional<EarlyUnpack>> early_unpack;
  // Every unpacker from its spawn to its reap, for the exit to end.
  std::shared_ptr<runtime_payload::RunningUnpackers> unpackers;
  // Set by the first exit request (main thread); a start-up run reads it to tell an exit from
  // a failed start.
  Locked<bool> exit_requested;
};

}  // namespace mirevo_web
