// The async runtime: a worker pool for asynchronous commands, a blocking pool with joinable
// handles, and a one-slot channel. Each pool runs at most kPoolThreads tasks at once and queues
// the rest, so a page that makes thousands of calls makes them wait, not threads. Waits run one
// way only (a worker may wait for a blocking task, a blocking task for the main loop, never the
// reverse), so a full pool delays tasks but never deadlocks.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/guarded.h"
#include "base/result.h"

namespace mirevo_web::window_shell {

inline constexpr int kPoolThreads = 32;

// Runs `task` on a worker thread. Ends the process when the pool has no thread and none can be
// started.
void spawn_worker(std::function<void()> task);
// Runs `task` on a blocking-pool thread.
void spawn_blocking(std::function<void()> task);
// The bridge's own work on command bodies and event payloads (decoding, writing, freeing), on
// threads apart from the other pools, so that a page's calls never wait behind running
// commands. Small bodies have a lane of their own and never wait behind a large one; the large
// lane has a thread for each large body the bridge lets in at once, and its threads run at a
// lower priority, so that on a busy machine the main thread and small calls come first.
enum class BridgeLane { Small, Large };
inline constexpr int kSmallLaneThreads = 2;
inline constexpr int kLargeLaneThreads = 3;
void spawn_bridge_task(BridgeLane lane, std::function<void()> task);
// Runs `task` on a thread of its own, outside both pools: for the exit road, which must not
// queue behind whatever pages keep the pools busy with. Ends the process when no thread can be
// started.
void spawn_thread(std::function<void()> task);

namespace detail {
inline constexpr const char* kBlockingTaskThrew = "a blocking-pool task threw";

template <typename T>
struct JoinState {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<T> value;
  bool finished = false;
};
}  // namespace detail

template <typename T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}
  // Waits for the task; an error when the task ended without a value.
  Result<T> join() {
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [&] { return state_->finished; });
    if (!state_->value) return unexpected(std::string("task failed to complete"));
    return std::move(*state_->value);
  }

 private:
  std::shared_ptr<detail::JoinState<T>> state_;
};

struct Unit {};

template <typename F, typename T = std::invoke_result_t<F>>
auto run_on_blocking_pool(F task) {
  using Value = std::conditional_t<std::is_void_v<T>, Unit, T>;
  auto state = std::make_shared<detail::JoinState<Value>>();
  spawn_blocking([state, task = std::move(task)]() mutable {
    std::optional<Value> value;
    // A task that throws still finishes its join, without a value.
    run_guarded(detail::kBlockingTaskThrew, [&] {
      if constexpr (std::is_void_v<T>) {
        task();
        value.emplace();
      } else {
        value.emplace(task());
      }
    });
    std::lock_guard lock(state->mutex);
    state->value = std::move(value);
    state->finished = true;
    state->done.notify_all();
  });
  return JoinHandle<Value>(state);
}

// A channel with room for one item. send blocks while the slot is full and fails once the
// receiver is gone; recv answers none once every sender is gone and the slot is empty.
namespace detail {
template <typename T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<T> slot;
  int senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&&) = delete;
  ~Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->senders;
    state_->changed.notify_all();
  }
  bool send(T value) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return !state_->slot || !state_->receiver_alive; });
    if (!state_->receiver_alive) return false;
    state_->slot = std::move(value);
    state_->changed.notify_all();
    return true;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->changed.notify_all();
  }
  std::optional<T> recv() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->slot || state_->senders == 0; });
    if (!state_->slot) return std::nullopt;
    std::optional<T> value = std::move(state_->slot);
    state_->slot.reset();
    state_->changed.notify_all();
    return value;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> one_slot_channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace mirevo_web::window_shell
