// The async runtime's pools: a burst of tasks queues instead of starting a thread per task.
#include "window_shell/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "window_shell/internal/app_core.h"
#include "window_shell/testing.h"

namespace mirevo_web::window_shell {
namespace {

size_t thread_count() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

struct Burst {
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  std::atomic<int> done{0};
  std::atomic<size_t> most_threads{0};

  void task() {
    int now = ++running;
    int seen = most_running.load();
    while (now > seen && !most_running.compare_exchange_weak(seen, now)) {
    }
    size_t threads = thread_count();
    size_t most = most_threads.load();
    while (threads > most && !most_threads.compare_exchange_weak(most, threads)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --running;
    ++done;
  }
};

TEST(RuntimePools, ABurstQueuesBehindABoundedNumberOfThreads) {
  for (auto spawn : {spawn_worker, spawn_blocking}) {
    const size_t before = thread_count();
    Burst burst;
    constexpr int kTasks = 1000;
    for (int i = 0; i < kTasks; ++i) spawn([&burst] { burst.task(); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (burst.done < kTasks && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(burst.done.load(), kTasks) << "every task of the burst ran";
    EXPECT_LE(burst.most_running.load(), kPoolThreads);
    EXPECT_GT(burst.most_running.load(), 1) << "the pool runs tasks side by side";
    // The pool's threads and GLib's one thread that starts them.
    EXPECT_LE(burst.most_threads.load(), before + kPoolThreads + 1);
  }
}

TEST(RuntimePools, AWorkerWaitingOnTheBlockingPoolNeverDeadlocks) {
  // More waiting workers than either pool has threads.
  constexpr int kTasks = 3 * kPoolThreads;
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    spawn_worker([&done] {
      auto joined = run_on_blocking_pool([] {
                      std::this_thread::sleep_for(std::chrono::milliseconds(2));
                      return 7;
                    }).join();
      if (joined && *joined == 7) ++done;
    });
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (done < kTasks && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(done.load(), kTasks);
}

TEST(RuntimePools, AThreadOfItsOwnRunsWhileThePoolsAreFull) {
  std::atomic<bool> release{false};
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 2 * kPoolThreads; ++i) {
    spawn_blocking([&] {
      ++started;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++finished;
    });
  }
  std::atomic<bool> ran{false};
  spawn_thread([&] { ran = true; });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!ran && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(ran.load());
  EXPECT_LE(started.load(), kPoolThreads);
  release = true;
  while (finished < 2 * kPoolThreads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The process may exit while the bridge's threads still work for a page: what they touch must
// outlive the exit's destructors. Here the exit's last handler lets each thread count one decode,
// as a decode that started late would, after every destructor has run; the process must end with
// its own code, not by a signal or a sanitizer's report.
TEST(RuntimePools, ThreadsStillWorkingWhenTheProcessExitsFindWhatTheyUse) {
  // A fresh process: a fork would inherit pools whose threads it does not have.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::atomic<bool> exiting{false};
        static std::atomic<int> counted{0};
        // Registered before anything the threads use is made, so it runs after its destructor.
        std::atexit([] {
          exiting = true;
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          while (counted.load() < kSmallLaneThreads &&
                 std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        });
        testing::reset_operation_counts();
        (void)count_operation(testing::Operation::BodyDecode, "exit");
        for (int i = 0; i < kSmallLaneThreads; ++i) {
          spawn_bridge_task(BridgeLane::Small, [] {
            while (!exiting.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            (void)count_operation(testing::Operation::BodyDecode, "exit");
            ++counted;
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
          });
        }
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace mirevo_web::window_shell
