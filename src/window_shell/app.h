// Building and running the application: managed state by type, the command handler, the setup
// hook, run events and exit requests. Everything GTK runs on the process's main thread.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include "base/fd.h"
#include "base/result.h"
#include "window_shell/context.h"
#include "window_shell/type_path.h"

namespace mirevo_web::window_shell {

class App;
struct AppCore;  // private: src/window_shell/internal/app_core.h
struct Invocation;

// A cheap, copyable reference to the running application; usable from any thread.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  AppCore& core() const { return *core_; }
  const std::shared_ptr<AppCore>& core_ptr() const { return core_; }

  // The managed value of type T, or nullptr when none was registered.
  template <typename T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(find_state(std::type_index(typeid(T))));
  }
  // The managed value of type T; a missing one is a start-up order fault and ends the process.
  template <typename T>
  T& state() const {
    auto value = try_state<T>();
    if (!value) state_not_managed(type_path<T>());
    return *value;
  }

 private:
  std::shared_ptr<void> find_state(std::type_index type) const;
  [[noreturn]] static void state_not_managed(std::string_view type_name);
  std::shared_ptr<AppCore> core_;
};

enum class Plugin { FolderDialog, Opener };

enum class WindowEventKind { Resized, Moved, ScaleFactorChanged, Other };

struct RunEvent {
  enum class Kind { ExitRequested, Exit, WindowEvent };
  Kind kind = Kind::Exit;
  std::optional<int> exit_code;  // ExitRequested: none when the last window closed
  std::string window_label;      // WindowEvent
  WindowEventKind window_event = WindowEventKind::Other;

  // ExitRequested only: keep the application running.
  void prevent_exit() { exit_prevented = true; }
  bool exit_prevented = false;
};

using RunEventHandler = std::function<void(const AppHandle&, RunEvent&)>;
// Takes the call; answers false to decline it (the shell then answers "Command {} not found").
using CommandHandler = std::function<bool(Invocation&&)>;
using SetupHook = std::function<Status(const AppHandle&)>;
// The program's own word on a call from a page that is not one of the embedded ones, beyond the
// access policy: false refuses it as the policy does. Asked on the main thread when the call
// arrives and again just before its handler runs, since time passes while its body is read.
using RemoteCallCheck = std::function<bool(const Caller&)>;

inline constexpr int kRestartExitCode = 2147483647;

class AppBuilder {
 public:
  AppBuilder& plugin(Plugin plugin);
  template <typename T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    return manage_erased(std::type_index(typeid(T)), std::move(value));
  }
  AppBuilder& invoke_handler(CommandHandler handler);
  AppBuilder& setup(SetupHook hook);
  // None by default: the access policy alone decides.
  AppBuilder& remote_call_check(RemoteCallCheck check);
  // The path that executable_path() and resource_dir() start from; the running executable by
  // default. Tests point it into a staged installation.
  AppBuilder& executable_path(std::filesystem::path path);

 private:
  friend Result<App> build_app(AppBuilder&& builder, AppContext&& context);
  AppBuilder& manage_erased(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<AppCore> core_;
  void ensure_core();
};

class App {
 public:
  explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  AppHandle handle() const { return AppHandle(core_); }

 private:
  friend int run_app_until_exit(App&& app, RunEventHandler handler);
  std::shared_ptr<AppCore> core_;
};

// Initialises GTK (once per process) and prepares the web context. Fails when there is no
// display or GTK cannot start.
Result<App> build_app(AppBuilder&& builder, AppContext&& context);
// Runs the GTK main loop on this thread until an exit request passes; answers its code.
int run_app_until_exit(App&& app, RunEventHandler handler);
// The same, then ends the process with that code (or waits for a thread that ends it already).
[[noreturn]] void run_app(App&& app, RunEventHandler handler);

// Asks the main loop to exit with `code`. From any thread. When the loop can no longer be
// reached, ends the process with that code at once, unless another thread is ending it already:
// then this call waits for that end and never returns.
void app_exit(const AppHandle& app, int code);

// Runs `task` on the main thread: at once when called there, else queued to the main loop.
// Fails when the main loop has ended.
Status run_on_main_thread(const AppHandle& app, std::function<void()> task);
// Runs `task` on the main thread and waits until it has run: at once when called there. Fails
// when the main loop has ended (the task never runs) or the task threw.
Status run_on_main_thread_and_wait(const AppHandle& app, std::function<void()> task);
bool on_main_thread();

// Runs `task` once on the main thread when `fd` turns readable (a pidfd: when its process has
// ended), then closes `fd`. From any thread. Dropped when the main loop has ended.
void run_on_main_thread_when_readable(const AppHandle& app, UniqueFd fd,
                                      std::function<void()> task);

// The application's identity as the context gives it.
const AppContext& app_context(const AppHandle& app);

// The executable's path, and the installed resource directory: <exe dir>/../lib/<product> when
// it exists, else $APPDIR/usr/lib/<product>, else /usr/lib/<product>.
std::optional<std::filesystem::path> executable_path(const AppHandle& app);
std::optional<std::filesystem::path> resource_dir(const AppHandle& app);
// The same answers before the application exists: the running executable, and the resource
// directory of `product` for the executable `exe`.
std::optional<std::filesystem::path> running_executable_path();
std::optional<std::filesystem::path> resource_dir_of(
    std::string_view product, const std::optional<std::filesystem::path>& exe);

}  // namespace mirevo_web::window_shell
