/*
 * Assembles the application on the main thread: one UiOrigin object is shared by the managed
 * state, the remote-call check and the setup hook, the pane records are managed beside it, and the
 * context is built on an 8 MiB-stack pthread that the main thread joins before build_app. Without
 * that context the process aborts.
 */
#include "main/application.h"

#include <pthread.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "app_context/app_context.h"
#include "base/eprint.h"
#include "base/guarded.h"
#include "base/process.h"
#include "main/app_state.h"
#include "main/dispatch.h"
#include "main/setup_hook.h"
#include "native_layout/state.h"
#include "pane_common/hosting.h"
#include "pane_relay/state.h"

namespace mirevo_web {
namespace {

// Building the context walks large generated tables; it gets a thread with room for them.
constexpr size_t kContextThreadStack = 8 * 1024 * 1024;

// Shared by both threads without a lock: the main thread touches it only before create and after
// join.
struct ContextJob {
  app_context::EmbeddedAssetTable assets;
  std::optional<window_shell::AppContext> context;
};

// One that throws leaves no context, and the waiting thread ends the program.
extern "C" void* build_context_on_thread(void* raw_job) noexcept {
  auto* job = static_cast<ContextJob*>(raw_job);
  // The asset table is moved into the build, so the job no longer owns it afterwards.
  run_guarded("[desktop] 构建应用上下文时抛出异常", [job] {
    job->context.emplace(app_context::build_app_context(std::move(job->assets)));
  });
  return nullptr;
}

// Prints the OS text and raw code of the pthread error, then aborts without unwinding.
[[noreturn]] void context_thread_failed(int error) {
  eprint_line("unable to create thread with 8MiB stack: " + os_error_text(error) + " (os error " +
              std::to_string(error) + ")");
  std::abort();
}

window_shell::AppContext build_context_on_large_stack() {
  ContextJob job{app_context::embedded_asset_table(), std::nullopt};
  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) context_thread_failed(error);
  if (int error = pthread_attr_setstacksize(&attributes, kContextThreadStack); error != 0) {
    context_thread_failed(error);
  }
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, build_context_on_thread, &job);
  // Destroyed before the error check, so the attributes are released whether or not creation
  // worked.
  pthread_attr_destroy(&attributes);
  if (error != 0) context_thread_failed(error);
  // A failed join, or a build that threw and left no context, ends the program here.
  if (pthread_join(thread, nullptr) != 0 || !job.context) std::abort();
  return std::move(*job.context);
}

}  // namespace

Result<window_shell::App> build_application(
    std::optional<std::filesystem::path> executable_override,
    std::optional<EarlyUnpack> early_unpack,
    std::shared_ptr<runtime_payload::RunningUnpackers> unpackers) {
  auto ui_origin = std::make_shared<UiOrigin>();
  // Two extra handles to the same origin, one for each closure below to take by move.
  std::shared_ptr<UiOrigin> setup_ui_origin = ui_origin;
  std::shared_ptr<UiOrigin> check_ui_origin = ui_origin;

  window_shell::AppBuilder builder;
  builder.plugin(window_shell::Plugin::FolderDialog).plugin(window_shell::Plugin::Opener);

  auto app_state = std::make_shared<AppState>();
  app_state->ui_origin = std::move(ui_origin);
  app_state->early_unpack.value = std::move(early_unpack);
  // A null set is replaced by a fresh one, so the state always holds a set.
  app_state->unpackers =
      unpackers ? std::move(unpackers) : std::make_shared<runtime_payload::RunningUnpackers>();
  // Read once: window "main" is built for the one hosting mode, and every pane road follows it.
  builder.manage(std::move(app_state))
      .manage(
          std::make_shared<pane_common::PaneHosting>(pane_common::pane_hosting_from_environment()))
      .manage(std::make_shared<pane_relay::PaneRelayState>())
      .manage(std::make_shared<native_layout::NativeWebviewLayoutManager>());

  builder.invoke_handler(dispatch_own_command);
  // The host page's commands go with the origin of a server of ours that still runs.
  builder.remote_call_check(
      [origin = std::move(check_ui_origin)](const window_shell::Caller& caller) {
        return host_call_from_live_origin(*origin, caller);
      });
  builder.setup([origin = std::move(setup_ui_origin)](const window_shell::AppHandle& app) {
    return setup_hook(app, origin);
  });
  if (executable_override) builder.executable_path(std::move(*executable_override));

  // Built last, once every builder setting is in place; both are consumed by build_app.
  window_shell::AppContext context = build_context_on_large_stack();
  return window_shell::build_app(std::move(builder), std::move(context));
}

}  // namespace mirevo_web
