// The folder picker of the real application: the stub variable, and the real native dialog under
// Xvfb (no portal, so GTK shows its own file chooser dialog), answered from the main thread.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <filesystem>
#include <future>

#include "dialog/pick_directory.h"
#include "road_gui/road_app.h"

namespace mirevo_web::testing {
namespace {
namespace fs = std::filesystem;
using window_shell::AppHandle;
using window_shell::WebviewRef;

// Runs `task` on the main thread and answers its result.
template <typename T>
std::optional<T> on_main(const AppHandle& app, std::function<T()> task) {
  // The promise is shared with the posted closure so that it outlives this call. If the wait below
  // times out, the closure can still set the value later without touching a destroyed object.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  // A false return means the task was not queued, for example once the loop has ended, so there is
  // nothing to wait for.
  if (!window_shell::run_on_main_thread(app, [promise, task] { promise->set_value(task()); })) {
    return std::nullopt;
  }
  // Ten seconds bounds a hung main thread. Callers turn the nullopt into their own fallback
  // through value_or.
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Main thread: the folder dialog on screen, or nullptr.
GtkWidget* shown_folder_dialog() {
  // This runs only on the main thread, where GTK widgets may be touched. Only the list is freed
  // below; the widgets themselves stay owned by GTK.
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    auto* widget = static_cast<GtkWidget*>(item->data);
    // Hidden file chooser dialogs are skipped. If several are visible, the last one in the list is
    // returned.
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget)) found = widget;
  }
  g_list_free(toplevels);
  return found;
}

// The count is 0 or 1, never more, because only one widget is looked for. -1 stands for an
// unreachable main thread, so a test expecting 0 fails instead of passing once the loop is gone.
int shown_folder_dialogs(const AppHandle& app) {
  return on_main<int>(app, [] { return shown_folder_dialog() != nullptr ? 1 : 0; }).value_or(-1);
}

bool wait_for_folder_dialog(const AppHandle& app) {
  return wait_for([&] { return shown_folder_dialogs(app) == 1; }, std::chrono::seconds(10));
}

// Main thread: answers the dialog that is shown; false when there is none.
bool respond_to_folder_dialog(const AppHandle& app, int response) {
  // Finding and answering the dialog happen in one main-thread task, so the dialog cannot vanish
  // in between. gtk_dialog_response emits the response signal as a button press would.
  return on_main<bool>(app,
                       [response] {
                         GtkWidget* dialog = shown_folder_dialog();
                         if (dialog == nullptr) return false;
                         gtk_dialog_response(GTK_DIALOG(dialog), response);
                         return true;
                       })
      .value_or(false);
}

// The outer optional from on_main is flattened by value_or. "No dialog", "no current folder" and
// "main thread unreachable" therefore all come out as nullopt.
std::optional<std::string> dialog_current_folder(const AppHandle& app) {
  return on_main<std::optional<std::string>>(
             app,
             []() -> std::optional<std::string> {
               GtkWidget* dialog = shown_folder_dialog();
               if (dialog == nullptr) return std::nullopt;
               // The returned string is newly allocated and must be released with g_free, hence
               // the copy into std::string first.
               gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
               if (folder == nullptr) return std::nullopt;
               std::string text = folder;
               g_free(folder);
               return text;
             })
      .value_or(std::nullopt);
}

// The stub variable replaces the dialog, and only its leading and trailing blanks are stripped: "
// \t /srv/a folder with spaces  \n" answers "/srv/a folder with spaces", with the inner spaces
// kept.
TEST(FolderPicker, AStubWithBlanksAroundIsAnsweredTrimmedWithoutADialog) {
  RoadInstall road = prepare_road();
  setenv("MIREVO_WEB_DESKTOP_STUB_PICK_DIR", " \t /srv/a folder with spaces  \n", 1);
  with_demo_ui(road, [&](const WebviewRef& page) {
    EXPECT_EQ(page_invoke(page, "pick_directory"), ok_answer("/srv/a folder with spaces"));
    EXPECT_EQ(shown_folder_dialogs(page.app), 0);
  });
  // The variable is unset so it cannot leak into later tests in this process.
  unsetenv("MIREVO_WEB_DESKTOP_STUB_PICK_DIR");
}

TEST(FolderPicker, AChangedStubTakesEffectOnTheNextCall) {
  RoadInstall road = prepare_road();
  setenv("MIREVO_WEB_DESKTOP_STUB_PICK_DIR", "/first/folder", 1);
  with_demo_ui(road, [&](const WebviewRef& page) {
    EXPECT_EQ(page_invoke(page, "pick_directory"), ok_answer("/first/folder"));
    // The variable is read on each call rather than once at start, so changing it mid-run changes
    // the very next answer.
    setenv("MIREVO_WEB_DESKTOP_STUB_PICK_DIR", "/second/folder", 1);
    EXPECT_EQ(page_invoke(page, "pick_directory"), ok_answer("/second/folder"));
    EXPECT_EQ(shown_folder_dialogs(page.app), 0);
  });
  unsetenv("MIREVO_WEB_DESKTOP_STUB_PICK_DIR");
}

// Each value for the stub variable that does not supply a path and so lets the real dialog show.
struct NoStubCase {
  const char* name;
  std::optional<std::string> stub;  // none: unset
};

// gtest prints the case by its name in failure messages.
void PrintTo(const NoStubCase& c, std::ostream* out) { *out << c.name; }

class FolderPickerDialog : public ::testing::TestWithParam<NoStubCase> {};

TEST_P(FolderPickerDialog, IsShownAndCancellingAnswersNullSilently) {
  RoadInstall road = prepare_road();
  // In the unset case nothing is set, since prepare_road has already cleared the variable.
  if (GetParam().stub) setenv("MIREVO_WEB_DESKTOP_STUB_PICK_DIR", GetParam().stub->c_str(), 1);
  std::string printed;
  {
    StderrCapture capture;
    with_demo_ui(road, [&](const WebviewRef& page) {
      std::string slot = page_invoke_start(page, "pick_directory");
      ASSERT_TRUE(wait_for_folder_dialog(page.app));
      // The answer waits for the dialog.
      EXPECT_EQ(page_invoke_answer(page, slot, 500), "timeout");
      ASSERT_TRUE(respond_to_folder_dialog(page.app, GTK_RESPONSE_CANCEL));
      EXPECT_EQ(page_invoke_answer(page, slot), ok_answer(nullptr));
      EXPECT_TRUE(wait_for([&] { return shown_folder_dialogs(page.app) == 0; }));
    });
    // The text is read while the capture is still alive, before the block ends.
    printed = capture.text();
  }
  unsetenv("MIREVO_WEB_DESKTOP_STUB_PICK_DIR");
  // A plain cancel must not print any pick-directory line on stderr.
  EXPECT_EQ(printed.find("pick-directory"), std::string::npos) << printed;
}

INSTANTIATE_TEST_SUITE_P(NoStub, FolderPickerDialog,
                         ::testing::Values(NoStubCase{"unset", std::nullopt},
                                           NoStubCase{"empty", std::string()},
                                           NoStubCase{"blank", std::string(" \t  ")}),
                         [](const auto& info) { return std::string(info.param.name); });

// The bytes used to create the folder and the path text expected in the answer differ when the
// name is not valid UTF-8.
struct ChosenCase {
  const char* name;
  const char* folder;    // the folder's file name, bytes as they are on disk
  const char* answered;  // the file name as the answer carries it
};

void PrintTo(const ChosenCase& c, std::ostream* out) { *out << c.name; }

class FolderPickerChoice : public ::testing::TestWithParam<ChosenCase> {};

TEST_P(FolderPickerChoice, ChoosingAFolderInTheDialogAnswersItsPath) {
  RoadInstall road = prepare_road();
  // The folder is created under the install root, which prepare_road makes fresh for each run.
  fs::path chosen = road.install.root / GetParam().folder;
  fs::create_directories(chosen);
  with_demo_ui(road, [&](const WebviewRef& page) {
    std::string slot = page_invoke_start(page, "pick_directory");
    ASSERT_TRUE(wait_for_folder_dialog(page.app));
    // gtk_file_chooser_set_current_folder returns FALSE when it cannot switch folders, which fails
    // the assertion.
    ASSERT_TRUE(on_main<bool>(page.app, [&] {
                  GtkWidget* dialog = shown_folder_dialog();
                  return dialog != nullptr && gtk_file_chooser_set_current_folder(
                                                  GTK_FILE_CHOOSER(dialog), chosen.c_str());
                }).value_or(false));
    // The folder loads asynchronously; accept once the dialog stands in it.
    EXPECT_TRUE(wait_for([&] { return dialog_current_folder(page.app) == chosen.string(); }));
    ASSERT_TRUE(respond_to_folder_dialog(page.app, GTK_RESPONSE_ACCEPT));
    EXPECT_EQ(page_invoke_answer(page, slot),
              ok_answer((road.install.root / GetParam().answered).string()));
  });
}

INSTANTIATE_TEST_SUITE_P(Names, FolderPickerChoice,
                         ::testing::Values(ChosenCase{"unicode", "chosen 文件夹", "chosen 文件夹"},
                                           // A byte that is not UTF-8 becomes U+FFFD.
                                           ChosenCase{"not_utf8", "bad \xff name",
                                                      "bad \xef\xbf\xbd name"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FolderPicker, WithTheLoopGoneThePickFailsOnceAndAnswersNone) {
  // The "unpack-fails" payload makes the start page show its error. The body then returns and the
  // run ends, so the loop is over afterwards.
  RoadInstall road = prepare_road(fixture_payload("unpack-fails"));
  std::optional<AppHandle> kept;
  int code = run_real_app(road, [&](const AppHandle& app) {
    ASSERT_TRUE(wait_for_start_page_error(host_page(app)));
    // The handle is copied out so it can still be used after run_real_app returns and its loop is
    // gone.
    kept = app;
  });
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(kept);
  std::string printed;
  std::optional<std::string> answer;
  {
    StderrCapture capture;
    // The request cannot reach the ended loop, so its answer callback is dropped uncalled.
    answer = std::async(std::launch::async, [&] { return dialog::pick_directory(*kept); }).get();
    printed = capture.text();
  }
  EXPECT_EQ(answer, std::nullopt);
  // Exact equality also shows that the failure line is printed once and nothing else is printed.
  EXPECT_EQ(printed, "[desktop] pick-directory failed: 对话框未返回结果\n");
}

}  // namespace
}  // namespace mirevo_web::testing
