#include "window_shell/testing.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "window_shell/internal/app_core.h"

namespace mirevo_web::window_shell {
namespace {

struct Counters {
  std::mutex mutex;
  std::map<std::pair<testing::Operation, std::string>, uint64_t> counts;
  std::set<std::pair<testing::Operation, std::string>> failing;
};

Counters& counters() {
  static Counters instance;
  return instance;
}

std::atomic<bool> process_kept{false};

}  // namespace

bool process_kept_when_loop_has_ended() { return process_kept.load(); }

Status count_operation(testing::Operation op, const std::string& label) {
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  auto key = std::make_pair(op, label);
  ++c.counts[key];
  if (c.failing.erase(key) > 0) return unexpected(std::string("injected failure"));
  return {};
}

namespace testing {

uint64_t operation_count(Operation op, const std::string& label) {
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  auto found = c.counts.find({op, label});
  return found == c.counts.end() ? 0 : found->second;
}

void reset_operation_counts() {
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  c.counts.clear();
  c.failing.clear();
}

void keep_process_when_loop_has_ended() { process_kept = true; }

void fail_next(Operation op, const std::string& label) {
  Counters& c = counters();
  std::lock_guard lock(c.mutex);
  c.failing.insert({op, label});
}

}  // namespace testing
}  // namespace mirevo_web::window_shell
