// Worker and blocking pools on GLib's thread pools, each bounded to kPoolThreads running tasks;
// the threads are shared and started on demand, idle ones go away.
#include "window_shell/runtime.h"

#include <glib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>

#include "base/eprint.h"
#include "base/glib_ptr.h"
#include "base/guarded.h"

namespace mirevo_web::window_shell {
namespace {

// A pool's user data names its tasks for the line of one that throws. The thread goes on with
// the pool's next task.
void run_task(gpointer data, gpointer kind) noexcept {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
  run_guarded(static_cast<const char*>(kind), *task);
}

[[noreturn]] void no_thread(const std::string& why) {
  eprint_line("unable to spawn a thread: " + why);
  std::abort();
}

// The threads of an exclusive pool are its own for good: lowering their priority once touches
// no other pool's task.
void run_task_at_low_priority(gpointer data, gpointer kind) noexcept {
  thread_local const bool lowered = [] {
    return setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10) == 0;
  }();
  (void)lowered;
  run_task(data, kind);
}

GThreadPool* make_pool(const char* kind, int threads = kPoolThreads, GFunc run = run_task,
                       bool exclusive = false) {
  GError* raw_error = nullptr;
  GThreadPool* pool =
      g_thread_pool_new(run, const_cast<char*>(kind), threads, exclusive, &raw_error);
  const GErrorPtr error(raw_error);
  if (pool == nullptr) {
    eprint_line(std::string("unable to create a thread pool: ") +
                (error ? error->message : "unknown error"));
    std::abort();
  }
  return pool;
}

void push(GThreadPool* pool, std::function<void()> task) {
  GError* raw_error = nullptr;
  auto* boxed = new std::function<void()>(std::move(task));
  if (g_thread_pool_push(pool, boxed, &raw_error)) return;
  // The task is queued all the same; a thread the pool already has will run it.
  const GErrorPtr error(raw_error);
  const std::string why = error ? error->message : "unknown error";
  if (g_thread_pool_get_num_threads(pool) == 0) no_thread(why);
  eprint_line("unable to spawn a thread, the task waits for a running one: " + why);
}

}  // namespace

void spawn_worker(std::function<void()> task) {
  static GThreadPool* workers = make_pool("a worker-pool task threw");
  push(workers, std::move(task));
}

void spawn_blocking(std::function<void()> task) {
  static GThreadPool* blocking = make_pool(detail::kBlockingTaskThrew);
  push(blocking, std::move(task));
}

void spawn_bridge_task(BridgeLane lane, std::function<void()> task) {
  static GThreadPool* small = make_pool("a small-lane bridge task threw", kSmallLaneThreads);
  static GThreadPool* large = make_pool("a large-lane bridge task threw", kLargeLaneThreads,
                                        run_task_at_low_priority, true);
  push(lane == BridgeLane::Small ? small : large, std::move(task));
}

void spawn_thread(std::function<void()> task) {
  GError* raw_error = nullptr;
  auto* boxed = new std::function<void()>(std::move(task));
  // Given up at once: the thread runs on detached.
  const GLibPtr<GThread, g_thread_unref> thread(g_thread_try_new(
      "shell-task",
      [](gpointer data) noexcept -> gpointer {
        // Its tasks are the exit road's: one that threw would leave the exit undone for good.
        std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
        run_or_abort("a task thread threw", *task);
        return nullptr;
      },
      boxed, &raw_error));
  const GErrorPtr error(raw_error);
  if (!thread) no_thread(error ? error->message : "unknown error");
}

}  // namespace mirevo_web::window_shell
