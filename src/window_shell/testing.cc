/*
 * Keeps process-wide tallies of operations by operation and label, and lets a test hold or fail
 * the next one. Product code calls count_operation at each seam, and it returns at once until
 * reset_operation_counts, hold or fail_next has armed the seams. Once armed, every call is counted
 * under one mutex, and it notes whether it ran on the thread that owns the default main context. A
 * call also blocks while its key is held, then uses up one queued failure. The test-side readers
 * take the same mutex, and release wakes every waiter so that each one rechecks its own key.
 */
#include "window_shell/testing.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "window_shell/internal/app_core.h"

namespace mirevo_web::window_shell {
namespace {

using Key = std::pair<testing::Operation, std::string>;

// All seam state, guarded by `mutex`. `failing` is a multiset, so calling fail_next n times fails
// the next n calls. `holding` is a set, so holding a key twice still needs only one release.
struct Counters {
  std::mutex mutex;
  std::condition_variable released;
  std::map<Key, uint64_t> counts;
  std::map<Key, uint64_t> counts_on_main;
  std::multiset<Key> failing;
  std::set<Key> holding;
  // Callers blocked in a hold right now, per key: raised before the wait and lowered after it.
  std::map<Key, uint64_t> held;
};

uint64_t count_of(const std::map<Key, uint64_t>& counts, const Key& key) {
  auto found = counts.find(key);
  return found == counts.end() ? 0 : found->second;
}

// Never destroyed: a pool thread may still count while the process exits.
Counters& counters() {
  static auto* instance = new Counters;
  return *instance;
}

// Once keep_process_when_loop_has_ended sets it, it stays set for the rest of the process.
std::atomic<bool> process_kept{false};

// Off in the product: count_operation then takes no lock and keeps nothing, whatever names pages
// choose. A test arms the seams with its first call that sets them up.
std::atomic<bool> armed{false};

Counters& armed_counters() {
  armed.store(true, std::memory_order_release);
  return counters();
}

}  // namespace

bool process_kept_when_loop_has_ended() { return process_kept.load(); }

Status count_operation(testing::Operation op, const std::string& label) {
  if (!armed.load(std::memory_order_acquire)) return {};
  Counters& c = counters();
  std::unique_lock lock(c.mutex);
  auto key = std::make_pair(op, label);
  ++c.counts[key];
  // The thread that runs the main loop owns its context.
  if (g_main_context_is_owner(g_main_context_default())) ++c.counts_on_main[key];
  if (c.holding.contains(key)) {
    ++c.held[key];
    // wait drops the mutex while blocked, so release and the readers can run. The predicate
    // absorbs spurious wakeups and wakeups meant for other keys.
    c.released.wait(lock, [&] { return !c.holding.contains(key); });
    --c.held[key];
  }
  // Checked after the hold, so a held call that is also set to fail returns its failure only once
  // released.
  if (auto failing = c.failing.find(key); failing != c.failing.end()) {
    c.failing.erase(failing);
    return unexpected(std::string("injected failure"));
  }
  return {};
}

namespace testing {

uint64_t operation_count(Operation op, const std::string& label) {
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  return count_of(c.counts, {op, label});
}

uint64_t operation_count_on_main_thread(Operation op, const std::string& label) {
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  return count_of(c.counts_on_main, {op, label});
}

void reset_operation_counts() {
  Counters& c = armed_counters();
  std::lock_guard lock(c.mutex);
  c.counts.clear();
  c.counts_on_main.clear();
  c.failing.clear();
  c.holding.clear();
  c.released.notify_all();
}

void hold(Operation op, const std::string& label) {
  Counters& c = armed_counters();
  std::lock_guard lock(c.mutex);
  c.holding.insert({op, label});
}

void release(Operation op, const std::string& label) {
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  c.holding.erase({op, label});
  c.released.notify_all();
}

uint64_t held_count(Operation op, const std::string& label) {
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  return count_of(c.held, {op, label});
}

void keep_process_when_loop_has_ended() { process_kept = true; }

void fail_next(Operation op, const std::string& label) {
  Counters& c = armed_counters();
  std::lock_guard lock(c.mutex);
  c.failing.insert({op, label});
}

}  // namespace testing
}  // namespace mirevo_web::window_shell
