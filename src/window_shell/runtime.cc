// Worker and blocking pools on GLib's thread pools, each bounded to kPoolThreads running tasks;
// the threads are shared and started on demand, idle ones go away.
#include "window_shell/runtime.h"

#include <glib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include "base/eprint.h"

namespace mirevo_web::window_shell {
namespace {

void run_task(gpointer data, gpointer) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
  (*task)();
}

[[noreturn]] void no_thread(const std::string& why) {
  eprint_line("unable to spawn a thread: " + why);
  std::abort();
}

// The threads of an exclusive pool are its own for good: lowering their priority once touches
// no other pool's task.
void run_task_at_low_priority(gpointer data, gpointer) {
  thread_local const bool lowered = [] {
    return setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10) == 0;
  }();
  (void)lowered;
  run_task(data, nullptr);
}

GThreadPool* make_pool(int threads = kPoolThreads, GFunc run = run_task, bool exclusive = false) {
  GError* error = nullptr;
  GThreadPool* pool = g_thread_pool_new(run, nullptr, threads, exclusive, &error);
  if (pool == nullptr) {
    eprint_line(std::string("unable to create a thread pool: ") +
                (error != nullptr ? error->message : "unknown error"));
    std::abort();
  }
  return pool;
}

void push(GThreadPool* pool, std::function<void()> task) {
  GError* error = nullptr;
  auto* boxed = new std::function<void()>(std::move(task));
  if (g_thread_pool_push(pool, boxed, &error)) return;
  // The task is queued all the same; a thread the pool already has will run it.
  std::string why = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  if (g_thread_pool_get_num_threads(pool) == 0) no_thread(why);
  eprint_line("unable to spawn a thread, the task waits for a running one: " + why);
}

}  // namespace

void spawn_worker(std::function<void()> task) {
  static GThreadPool* workers = make_pool();
  push(workers, std::move(task));
}

void spawn_blocking(std::function<void()> task) {
  static GThreadPool* blocking = make_pool();
  push(blocking, std::move(task));
}

void spawn_bridge_task(BridgeLane lane, std::function<void()> task) {
  static GThreadPool* small = make_pool(kSmallLaneThreads);
  static GThreadPool* large = make_pool(kLargeLaneThreads, run_task_at_low_priority, true);
  push(lane == BridgeLane::Small ? small : large, std::move(task));
}

void spawn_thread(std::function<void()> task) {
  GError* error = nullptr;
  auto* boxed = new std::function<void()>(std::move(task));
  GThread* thread = g_thread_try_new(
      "shell-task",
      [](gpointer data) -> gpointer {
        run_task(data, nullptr);
        return nullptr;
      },
      boxed, &error);
  if (thread == nullptr) no_thread(error != nullptr ? error->message : "unknown error");
  g_thread_unref(thread);
}

}  // namespace mirevo_web::window_shell
