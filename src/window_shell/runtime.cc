// Worker and blocking pools on GLib's thread pools, unbounded so that a waiting task never
// holds up the others.
#include "window_shell/runtime.h"

#include <glib.h>

#include <cstdlib>

#include "base/eprint.h"

namespace mirevo_web::window_shell {
namespace {

void run_task(gpointer data, gpointer) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(data));
  (*task)();
}

GThreadPool* make_pool() {
  GError* error = nullptr;
  GThreadPool* pool = g_thread_pool_new(run_task, nullptr, -1, FALSE, &error);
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
  if (!g_thread_pool_push(pool, boxed, &error)) {
    eprint_line(std::string("unable to spawn a thread: ") +
                (error != nullptr ? error->message : "unknown error"));
    std::abort();
  }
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

}  // namespace mirevo_web::window_shell
