// Where a C frame calls our code (a GLib or GTK callback, a thread's entry), nothing thrown may
// go on: it would unwind through frames that cannot take it, or end the process without a word.
#pragma once

#include <cstdlib>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

namespace mirevo_web {

// One line on standard error: "<what_ran>: <what>". Also when no memory is left for the line.
void report_thrown(std::string_view what_ran, const char* what) noexcept;

// Runs `body`; false, with the line above, when it threw.
template <typename F>
bool run_guarded(std::string_view what_ran, F&& body) noexcept {
  try {
    std::forward<F>(body)();
    return true;
  } catch (const std::exception& thrown) {
    report_thrown(what_ran, thrown.what());
  } catch (...) {
    report_thrown(what_ran, "unknown exception");
  }
  return false;
}

// For where nothing can go on after a throw: the line, then the end of the process.
template <typename F>
void run_or_abort(std::string_view what_ran, F&& body) noexcept {
  if (!run_guarded(what_ran, std::forward<F>(body))) std::abort();
}

// Runs `body` guarded on a detached thread of its own; `what_ran` must outlive it (a literal). A
// thread that cannot be started ends the program.
template <typename F>
void start_detached_thread(const char* what_ran, F&& body) noexcept {
  run_or_abort("starting a thread", [&] {
    std::thread([what_ran, body = std::forward<F>(body)]() mutable {
      (void)run_guarded(what_ran, body);
    }).detach();
  });
}

}  // namespace mirevo_web
