/*
 * Answers the folder-pick command on a worker thread: the dialog's callback hands its result
 * through a one-slot channel, and every outcome goes through picked_directory_text.
 */
#include "dialog/pick_directory.h"

#include "base/env.h"
#include "base/text.h"
#include "window_shell/dialog.h"
#include "window_shell/runtime.h"

namespace mirevo_web::dialog {

std::optional<std::string> pick_directory(const window_shell::AppHandle& app) {
  if (auto stub = env_var("MIREVO_WEB_DESKTOP_STUB_PICK_DIR")) {
    std::string_view trimmed = trim_unicode(*stub);
    // A stub of only white space counts as unset, and the real dialog opens.
    if (!trimmed.empty()) {
      return picked_directory_text(
          std::optional<std::filesystem::path>(std::filesystem::path(std::string(trimmed))));
    }
  }

  auto [sender, receiver] =
      window_shell::one_slot_channel<std::optional<window_shell::PickedLocation>>();
  window_shell::pick_folder(
      window_shell::FolderDialogRequest{app},
      [sender = std::move(sender)](std::optional<window_shell::PickedLocation> picked) mutable {
        // The command may have stopped waiting; its answer is then dropped.
        (void)sender.send(std::move(picked));
      });

  auto item = receiver.recv();
  // When recv yields nothing, the pick is reported as a failure, not as a cancel.
  if (!item) return picked_directory_text(unexpected(std::string("对话框未返回结果")));
  if (!*item) return picked_directory_text(std::optional<std::filesystem::path>());
  return picked_directory_text((*item)->local_path());
}

}  // namespace mirevo_web::dialog
