// The native folder dialog.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "window_shell/app.h"

namespace mirevo_web::window_shell {

// A chosen location: a file URI as the dialog gave it.
struct PickedLocation {
  std::string uri;
  // The local path, or none when the location is not local.
  std::optional<std::filesystem::path> local_path() const;
};

// Nothing is set on the request: no title, start folder, filters or parent.
struct FolderDialogRequest {
  AppHandle app;
};

// Returns at once. The dialog is set up on the main thread; a plain thread waits for it and
// calls `answer` exactly once with the location or none (cancelled). When the request cannot
// reach the main thread, `answer` is dropped without being called.
void pick_folder(FolderDialogRequest request,
                 std::function<void(std::optional<PickedLocation>)> answer);

}  // namespace mirevo_web::window_shell
