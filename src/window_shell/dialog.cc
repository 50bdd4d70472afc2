// The native folder dialog: set up on the main thread, answered on a plain thread of its own.
#include "window_shell/dialog.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "window_shell/internal/app_core.h"

namespace mirevo_web::window_shell {
namespace {

struct DialogOutcome {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::optional<PickedLocation> location;
};

struct DialogContext {
  std::shared_ptr<DialogOutcome> outcome;
  GObjectPtr<GtkFileChooserNative> dialog;
};

// The waiting thread hears of the dialog's end whatever happens here: no location when reading
// it threw. The one response ends the dialog: its context, and the dialog with it, go here.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) noexcept {
  std::unique_ptr<DialogContext> context(static_cast<DialogContext*>(data));
  std::optional<PickedLocation> location;
  if (response == GTK_RESPONSE_ACCEPT) {
    GCharPtr uri(gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog)));
    if (uri) {
      run_guarded("reading the picked folder threw", [&] { location = PickedLocation{uri.get()}; });
    }
  }
  {
    std::lock_guard lock(context->outcome->mutex);
    context->outcome->location = std::move(location);
    context->outcome->finished = true;
    context->outcome->done.notify_all();
  }
}

}  // namespace

std::optional<std::filesystem::path> PickedLocation::local_path() const {
  GObjectPtr<GFile> file(g_file_new_for_uri(uri.c_str()));
  GCharPtr path(g_file_get_path(file.get()));
  if (!path) return std::nullopt;
  return std::filesystem::path(path.get());
}

void pick_folder(FolderDialogRequest request,
                 std::function<void(std::optional<PickedLocation>)> answer) {
  auto task = [answer = std::move(answer)]() mutable {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    auto outcome = std::make_shared<DialogOutcome>();
    auto* context = new DialogContext{outcome, GObjectPtr<GtkFileChooserNative>(dialog)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), context);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    std::thread([outcome, answer = std::move(answer)] {
      std::unique_lock lock(outcome->mutex);
      outcome->done.wait(lock, [&] { return outcome->finished; });
      std::optional<PickedLocation> location = std::move(outcome->location);
      lock.unlock();
      run_guarded("answering the folder dialog threw", [&] { answer(std::move(location)); });
    }).detach();
  };
  // When the main loop is gone the task, and the answer with it, is dropped uncalled.
  (void)post_to_main(request.app.core(), std::move(task));
}

}  // namespace mirevo_web::window_shell
