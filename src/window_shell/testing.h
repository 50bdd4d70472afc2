// Test seams of the layer: count operations and make the next one fail, by operation and label.
// The product never calls these. Nothing is counted until a test arms the seams: by its first
// reset_operation_counts, hold or fail_next.
#pragma once

#include <cstdint>
#include <string>

namespace mirevo_web::window_shell::testing {

enum class Operation {
  WebviewSetBounds,
  WebviewShow,
  WebviewHide,
  WebviewSetFocus,
  WindowInnerSize,
  WindowScaleFactor,
  WindowShow,
  WindowHide,
  BodyRead,    // a call's body read, by command name; counted as the reading starts
  BodyDecode,  // a call's body decoded, by command name; counted as the decoding starts
  BodyWait,    // a call's body read waits for room among the bytes in flight, by command name
  EventWrite,  // a large event payload written for the pages, by event name
};

uint64_t operation_count(Operation op, const std::string& label);
// Of those, the ones that ran on the main thread.
uint64_t operation_count_on_main_thread(Operation op, const std::string& label);
void reset_operation_counts();
// While held, `op` on `label` waits where it is counted until released: a test holds a body's
// decoding to see what the main thread does meanwhile. Only for operations off the main thread.
void hold(Operation op, const std::string& label);
void release(Operation op, const std::string& label);
// How many are waiting in a hold now.
uint64_t held_count(Operation op, const std::string& label);
// The next `op` on `label` fails with the text "injected failure".
void fail_next(Operation op, const std::string& label);

// A test process runs one application after another: an exit request that finds the event
// loop gone (a late stop task of the application before) then returns instead of ending the
// process.
void keep_process_when_loop_has_ended();

}  // namespace mirevo_web::window_shell::testing
