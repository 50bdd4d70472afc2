// The whole application, assembled once on the main thread.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.h"
#include "main/early_unpack.h"
#include "window_shell/app.h"

namespace mirevo_web {

// Plugins, managed state, the command handler, the setup hook and the application context,
// built into the application. `executable_override` points the executable's path elsewhere
// (tests use a staged installation); `early_unpack`, when given, is handed to the first start-up
// run. Ends the process when the context thread cannot start.
Result<window_shell::App> build_application(
    std::optional<std::filesystem::path> executable_override,
    std::optional<EarlyUnpack> early_unpack = std::nullopt);

}  // namespace mirevo_web
