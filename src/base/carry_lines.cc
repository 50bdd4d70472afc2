/*
 * Splits a pipe's bytes into lines on one thread and prints them on another, through a shared
 * Backlog. The reader thread appends lines under the mutex and notifies. The writer thread waits,
 * pops one line and prints it with the lock released. The writer is started only when the first
 * line is kept. At the end of the pipe the backlog is marked ended, so the writer prints what is
 * left and then returns. Both threads hold the backlog through shared_ptr, so whichever finishes
 * last frees it.
 */
#include "base/carry_lines.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/eprint.h"
#include "base/guarded.h"
#include "base/process.h"

namespace mirevo_web {
namespace {

constexpr size_t kReadSize = 4096;

// `bytes` is the total size of the queued lines. It is raised on push and lowered on pop, and the
// backlog cap is checked against it.
struct Backlog {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> lines;
  size_t bytes = 0;
  bool ended = false;
};

void write_lines(const std::shared_ptr<Backlog>& backlog) {
  std::unique_lock lock(backlog->mutex);
  for (;;) {
    // The predicate covers spurious wakeups. An ended backlog that still holds lines keeps
    // printing them before the writer returns.
    backlog->changed.wait(lock, [&] { return backlog->ended || !backlog->lines.empty(); });
    if (backlog->lines.empty()) return;
    std::string line = std::move(backlog->lines.front());
    backlog->lines.pop_front();
    backlog->bytes -= line.size();
    // The lock is released while printing so that a slow stderr never holds up the reader's push.
    lock.unlock();
    eprint_line(line);
    lock.lock();
  }
}

class LineReader {
 public:
  explicit LineReader(std::shared_ptr<Backlog> backlog) : backlog_(std::move(backlog)) {}

  void take(std::string_view bytes) {
    while (!bytes.empty()) {
      const size_t newline = bytes.find('\n');
      const std::string_view piece = bytes.substr(0, newline);
      // Once a line reaches the limit, the rest of it is still consumed up to its newline but
      // thrown away. Example: a 70 KiB line keeps its first 64 KiB.
      if (line_.size() < kMaxCarriedLineBytes) {
        line_.append(piece.substr(0, kMaxCarriedLineBytes - line_.size()));
      }
      if (newline == std::string_view::npos) return;
      if (!line_.empty() && line_.back() == '\r') line_.pop_back();
      hand_over();
      bytes.remove_prefix(newline + 1);
    }
  }

  // A last line with no newline is still handed over before the end is marked.
  void end() {
    if (!line_.empty()) hand_over();
    std::lock_guard lock(backlog_->mutex);
    backlog_->ended = true;
    backlog_->changed.notify_all();
  }

 private:
  void hand_over() {
    std::string line = std::exchange(line_, std::string());
    {
      std::lock_guard lock(backlog_->mutex);
      // A line that would take the backlog past its cap is dropped whole. A shorter line that
      // comes later may still fit.
      if (backlog_->bytes + line.size() > kMaxCarriedBacklogBytes) return;
      backlog_->bytes += line.size();
      backlog_->lines.push_back(std::move(line));
      backlog_->changed.notify_all();
    }
    // The writer starts with the first line, off the thread that started the child.
    if (!writer_started_) {
      writer_started_ = true;
      start_detached_thread("carrying a child's standard error",
                            [backlog = backlog_] { write_lines(backlog); });
    }
  }

  std::shared_ptr<Backlog> backlog_;
  std::string line_;
  bool writer_started_ = false;
};

}  // namespace

void carry_lines_to_stderr(UniqueFd pipe) {
  start_detached_thread("carrying a child's standard error", [pipe = std::move(pipe)] {
    LineReader reader(std::make_shared<Backlog>());
    char buffer[kReadSize];
    for (;;) {
      auto got = read_fd(pipe.get(), buffer, sizeof buffer);
      if (!got || *got == 0) break;
      reader.take(std::string_view(buffer, *got));
    }
    reader.end();
  });
}

}  // namespace mirevo_web
