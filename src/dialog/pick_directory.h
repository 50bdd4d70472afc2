// The page command pick_directory: the desktop's folder dialog, or the stub variable
// MIREVO_WEB_DESKTOP_STUB_PICK_DIR in its place. Never answers an error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "window_shell/app.h"

namespace mirevo_web::dialog {

// What a pick ended with: a failure text, or the chosen local path (none when cancelled or
// not local).
using PickOutcome = Result<std::optional<std::filesystem::path>>;

// A failure prints "[desktop] pick-directory failed: {}" and gives none; a path gives its
// text with invalid UTF-8 replaced, none when that text is empty.
std::optional<std::string> picked_directory_text(const PickOutcome& outcome);

// Worker thread: waits for the dialog without blocking the main thread.
std::optional<std::string> pick_directory(const window_shell::AppHandle& app);

}  // namespace mirevo_web::dialog
