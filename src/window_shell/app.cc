/*
 * Builds the application core from an AppBuilder, starts GTK and a WebKit web context, and runs
 * the GTK main loop on the thread that called build_app. Other threads reach that loop through
 * post_to_main, which queues heap-held std::function tasks as GLib idle sources; a mutex-guarded
 * loop_closed flag decides whether they can still be queued. Exit runs through request_exit: an
 * ExitRequested run event the handler may prevent, then an Exit event and gtk_main_quit.
 * run_app_until_exit then closes the loop, drains queued work and ends page waits before answering
 * the exit code.
 */
#include "window_shell/app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/env.h"
#include "base/eprint.h"
#include "base/guarded.h"
#include "window_shell/internal/app_core.h"
#include "window_shell/names.h"

namespace mirevo_web::window_shell {
namespace {

// The XDG base directory `variable` names, or its default under the home directory.
std::filesystem::path user_dir(const char* variable, const std::filesystem::path& under_home) {
  // An empty value counts as unset. For example, with XDG_DATA_HOME unset and HOME=/home/u, the
  // data base is /home/u/.local/share; with HOME unset too it falls back to /.local/share.
  if (auto dir = env_var(variable); dir && !dir->empty()) return *dir;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / under_home;
}

// Each identifier gets its own data and cache directories under the XDG bases. Both schemes are
// registered on the context before it is returned, so pages made from it can use them at once.
GObjectPtr<WebKitWebContext> make_web_context(AppCore& core) {
  const std::string& identifier = core.context.config.identifier;
  std::string data_dir = (user_dir("XDG_DATA_HOME", ".local/share") / identifier).string();
  std::string cache_dir = (user_dir("XDG_CACHE_HOME", ".cache") / identifier).string();
  GObjectPtr<WebKitWebsiteDataManager> data_manager(WEBKIT_WEBSITE_DATA_MANAGER(
      g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data_dir.c_str(),
                   "base-cache-directory", cache_dir.c_str(), nullptr)));
  GObjectPtr<WebKitWebContext> context(
      webkit_web_context_new_with_website_data_manager(data_manager.get()));
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
  register_app_scheme(core, context.get());
  register_ipc_scheme(core, context.get());
  return context;
}

// A task that throws is reported and dropped; the loop goes on with the next.
gboolean run_posted_task(gpointer data) noexcept {
  // run_guarded's answer is ignored here. G_SOURCE_REMOVE makes the idle source run once, and GLib
  // then calls delete_posted_task, which frees the function.
  run_guarded("a main-loop task threw", *static_cast<std::function<void()>*>(data));
  return G_SOURCE_REMOVE;
}

void delete_posted_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// std::exit must not run on two threads at once: the exit handlers and static destructors
// would run under each other. The first caller ends the process; a later one waits for it.
[[noreturn]] void end_process(int code) {
  // The thread_local flag marks the thread that called std::exit. A second call on that same
  // thread (from an exit handler) takes _Exit. A call from any other thread pauses until the
  // process is gone.
  static std::atomic<bool> ending{false};
  thread_local bool this_thread_ends = false;
  if (ending.exchange(true)) {
    // An exit handler that asks again must not wait for itself.
    if (this_thread_ends) std::_Exit(code);
    for (;;) ::pause();
  }
  this_thread_ends = true;
  std::fflush(nullptr);
  std::exit(code);
}

bool gtk_ready() {
  // A function-local static is initialised once, even across threads. A failed gtk_init_check is
  // therefore remembered and never retried.
  static const bool ready = [] {
    // Our event loop, not GLib's application model: no application id, no single instance.
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  return ready;
}

// build_app sets this. Until then it holds a default id that matches no thread, so on_main_thread
// answers false everywhere.
std::thread::id& main_thread_id() {
  static std::thread::id id;
  return id;
}

}  // namespace

std::shared_ptr<void> AppHandle::find_state(std::type_index type) const {
  // A default-constructed handle has no core, so every type reads as unmanaged.
  if (!core_) return nullptr;
  auto found = core_->states.find(type);
  return found == core_->states.end() ? nullptr : found->second;
}

void AppHandle::state_not_managed(std::string_view type_name) {
  eprint_line("state() called before manage() for " + std::string(type_name));
  std::abort();
}

// The core is created on first use, so any builder call, or build_app itself, works on a fresh
// builder.
void AppBuilder::ensure_core() {
  if (!core_) core_ = std::make_shared<AppCore>();
}

AppBuilder& AppBuilder::plugin(Plugin plugin) {
  ensure_core();
  core_->plugins.insert(plugin);
  return *this;
}

AppBuilder& AppBuilder::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  ensure_core();
  // At most one value per type: the first registration stays.
  core_->states.emplace(type, std::move(value));
  return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  ensure_core();
  core_->command_handler = std::move(handler);
  return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
  ensure_core();
  core_->setup_hook = std::move(hook);
  return *this;
}

AppBuilder& AppBuilder::remote_call_check(RemoteCallCheck check) {
  ensure_core();
  core_->remote_call_check = std::move(check);
  return *this;
}

AppBuilder& AppBuilder::executable_path(std::filesystem::path path) {
  ensure_core();
  core_->executable_override = std::move(path);
  return *this;
}

// GTK must start before the main thread is recorded and the core leaves the builder. On failure
// the builder keeps its core. The assets' setup runs before the web context and its scheme
// handlers are made.
Result<App> build_app(AppBuilder&& builder, AppContext&& context) {
  builder.ensure_core();
  if (!gtk_ready()) return unexpected(std::string("cannot open the display (GTK init failed)"));
  main_thread_id() = std::this_thread::get_id();
  std::shared_ptr<AppCore> core = std::move(builder.core_);
  core->context = std::move(context);
  if (core->context.assets.setup) core->context.assets.setup();
  core->web_context = make_web_context(*core);
  return App(std::move(core));
}

bool on_main_thread() { return std::this_thread::get_id() == main_thread_id(); }

// The lock is held across g_idle_add_full. A post therefore either lands before run_app_until_exit
// sets loop_closed, and is drained there, or is refused.
bool post_to_main(AppCore& core, std::function<void()> task) {
  std::lock_guard lock(core.loop_mutex);
  if (core.loop_closed) return false;
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted_task, new std::function<void()>(std::move(task)),
                  delete_posted_task);
  return true;
}

// On the main thread the task runs inline and unguarded, so an exception reaches the caller.
// Elsewhere the task is only queued, and success means queued, not run.
Status run_on_main_thread(const AppHandle& app, std::function<void()> task) {
  if (on_main_thread()) {
    task();
    return {};
  }
  if (!post_to_main(app.core(), std::move(task))) {
    return unexpected(std::string("the event loop is closed"));
  }
  return {};
}

Status wait_for_main_task(AppCore& core, std::function<void()> task) {
  if (on_main_thread()) {
    task();
    return {};
  }
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<bool> ran;
  };
  // The Pending state is shared by the waiter and the posted task, so it stays valid for whichever
  // of them finishes last.
  auto pending = std::make_shared<Pending>();
  // The waiter stays until the task has run, so the task may hold references into its frame.
  bool posted = post_to_main(core, [pending, &task]() {
    // A task that throws still answers its waiter.
    const bool ran = run_guarded("a main-loop task threw", task);
    std::lock_guard lock(pending->mutex);
    pending->ran = ran;
    pending->done.notify_all();
  });
  if (!posted) return unexpected(std::string("the event loop is closed"));
  std::unique_lock lock(pending->mutex);
  // The predicate guards against spurious wake-ups. ran is set only under the mutex, by the posted
  // task.
  pending->done.wait(lock, [&] { return pending->ran.has_value(); });
  if (!*pending->ran) return unexpected(std::string("task failed to complete"));
  return {};
}

Status run_on_main_thread_and_wait(const AppHandle& app, std::function<void()> task) {
  return wait_for_main_task(app.core(), std::move(task));
}

namespace {

struct ReadableWatch {
  UniqueFd fd;
  std::function<void()> task;
};

// Removing the source frees the ReadableWatch, and its UniqueFd then closes the descriptor.
gboolean run_readable_task(gint, GIOCondition, gpointer data) noexcept {
  run_guarded("a readable-descriptor task threw", static_cast<ReadableWatch*>(data)->task);
  return G_SOURCE_REMOVE;
}

void delete_readable_watch(gpointer data) { delete static_cast<ReadableWatch*>(data); }

}  // namespace

void run_on_main_thread_when_readable(const AppHandle& app, UniqueFd fd,
                                      std::function<void()> task) {
  AppCore& core = app.core();
  std::lock_guard lock(core.loop_mutex);
  if (core.loop_closed) return;
  const int raw_fd = fd.get();
  // Hang-up and errors count too: the task runs once, whatever woke the source.
  g_unix_fd_add_full(G_PRIORITY_DEFAULT, raw_fd,
                     static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), run_readable_task,
                     new ReadableWatch{std::move(fd), std::move(task)}, delete_readable_watch);
}

void dispatch_run_event(AppCore& core, RunEvent& event) {
  if (core.run_event_handler) {
    // The handle shares ownership of the core, keeping it alive while the handler runs.
    AppHandle handle(core.shared_from_this());
    core.run_event_handler(handle, event);
  }
}

// Once exiting is set, later requests do nothing. If the handler calls prevent_exit on
// ExitRequested, nothing changes and the loop goes on. A request without a code exits with 0.
void request_exit(AppCore& core, std::optional<int> code) {
  if (core.exiting) return;
  RunEvent requested;
  requested.kind = RunEvent::Kind::ExitRequested;
  requested.exit_code = code;
  dispatch_run_event(core, requested);
  if (requested.exit_prevented) return;
  core.exiting = true;
  core.exit_code = code.value_or(0);
  RunEvent exit_event;
  exit_event.kind = RunEvent::Kind::Exit;
  exit_event.exit_code = code;
  dispatch_run_event(core, exit_event);
  gtk_main_quit();
}

void app_exit(const AppHandle& app, int code) {
  std::weak_ptr<AppCore> weak = app.core_ptr();
  // The queued task holds only a weak pointer, so it does not keep the core alive; if the core is
  // gone when it runs, it does nothing.
  bool posted = post_to_main(app.core(), [weak, code] {
    if (auto core = weak.lock()) request_exit(*core, code);
  });
  if (!posted && !process_kept_when_loop_has_ended()) end_process(code);
}

int run_app_until_exit(App&& app, RunEventHandler handler) {
  std::shared_ptr<AppCore> core = std::move(app.core_);
  core->run_event_handler = std::move(handler);
  // The loop is opened for posts before the setup hook is queued, so that post is not refused; the
  // hook then runs from inside the loop.
  core->running = true;
  {
    std::lock_guard lock(core->loop_mutex);
    core->loop_closed = false;
  }
  // The setup hook runs once the loop has started, before any run event reaches the handler.
  post_to_main(*core, [core] {
    if (!core->setup_hook) return;
    Status status;
    // The application cannot go on half set up.
    run_or_abort("the setup hook threw", [&] { status = core->setup_hook(AppHandle(core)); });
    if (!status) {
      eprint_line("error while running the setup hook: " + status.error());
      std::fflush(nullptr);
      // _Exit skips exit handlers and static destructors, so streams are flushed by hand first.
      std::_Exit(1);
    }
  });
  gtk_main();
  {
    std::lock_guard lock(core->loop_mutex);
    core->loop_closed = true;
  }
  // Tasks posted before the loop closed still run, so no waiting thread is left hanging; nor is
  // one that waits for a page.
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  for (auto& [label, webview] : core->webviews) end_page_waits(*core, *webview);
  core->running = false;
  return core->exit_code;
}

void run_app(App&& app, RunEventHandler handler) {
  end_process(run_app_until_exit(std::move(app), std::move(handler)));
}

const AppContext& app_context(const AppHandle& app) { return app.core().context; }

std::optional<std::filesystem::path> running_executable_path() {
  std::error_code error;
  // On Linux /proc/self/exe links to the running executable. Any read error yields no path.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> resource_dir_of(
    std::string_view product, const std::optional<std::filesystem::path>& exe) {
  if (product.empty()) return std::nullopt;
  std::error_code error;
  if (exe && exe->has_parent_path()) {
    // For example, exe /opt/app/bin/shell with product p gives /opt/app/lib/p. A failed directory
    // check just moves on to the next candidate. The final /usr/lib candidate is returned without
    // checking that it exists.
    auto candidate = exe->parent_path().parent_path() / "lib" / product;
    if (std::filesystem::is_directory(candidate, error)) return candidate;
  }
  if (auto appdir = env_var("APPDIR"); appdir && !appdir->empty()) {
    auto candidate = std::filesystem::path(*appdir) / "usr" / "lib" / product;
    if (std::filesystem::is_directory(candidate, error)) return candidate;
  }
  return std::filesystem::path("/usr/lib") / product;
}

std::optional<std::filesystem::path> executable_path(const AppHandle& app) {
  // A path set on the builder wins over the running executable.
  if (app.core().executable_override) return app.core().executable_override;
  return running_executable_path();
}

std::optional<std::filesystem::path> resource_dir(const AppHandle& app) {
  return resource_dir_of(app.core().context.package_info.name, executable_path(app));
}

}  // namespace mirevo_web::window_shell
