// The whole application, assembled once on the main thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "base/result.h"
#include "main/early_unpack.h"
#include "window_shell/app.h"

namespace mirevo_web {

// Plugins, managed state, the command handler, the setup hook and the application context,
// built into the application. `executable_override` points the executable's path elsewhere
// (tests use a staged installation); `early_unpack`, when given, is handed to the first start-up
// run; `unpackers` holds it and every unpacker the runs start (a fresh set when none is given).
// Ends the process when the context thread cannot start.
Result<window_shell::App> build_application(
    std::optional<std::filesystem::path> executable_override,
    std::optional<EarlyUnpack> early_unpack = std::nullopt,
    std::shared_ptr<runtime_payload::RunningUnpackers> unpackers = nullptr);

}  // namespace mirevo_web
