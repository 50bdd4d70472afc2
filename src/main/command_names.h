// The program's own 19 command names, recognised without allocating.
#pragma once

#include <optional>
#include <string_view>

namespace mirevo_web {

enum class OwnCommand {
  Quit,
  Retry,
  PickDirectory,
  LoadCredential,
  StoreCredential,
  ClearCredential,
  SyncCredential,
  PaneRelayBind,
  PaneRelayUnbind,
  PaneRelayToHost,
  PaneRelayToGuest,
  PaneWebviewWindowCreate,
  PaneWebviewWindowControl,
  PaneWebviewHideAll,
  PaneWebviewCleanup,
  PaneLayoutSetMode,
  PaneLayoutSetMetrics,
  PaneLayoutIsNative,
  PaneLayoutDebugState,
};

// By byte length first, then by the whole name, case-sensitively; none for any other name.
std::optional<OwnCommand> recognize_own_command(std::string_view name);

}  // namespace mirevo_web
