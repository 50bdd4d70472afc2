// Test seams of the layer: count operations and make the next one fail, by operation and label.
// The product never calls these.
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
};

uint64_t operation_count(Operation op, const std::string& label);
void reset_operation_counts();
// The next `op` on `label` fails with the text "injected failure".
void fail_next(Operation op, const std::string& label);

// A test process runs one application after another: an exit request that finds the event
// loop gone (a late stop task of the application before) then returns instead of ending the
// process.
void keep_process_when_loop_has_ended();

}  // namespace mirevo_web::window_shell::testing
