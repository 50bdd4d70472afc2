// The one command handler: the program's 19 commands, their argument decoding and threads.
#pragma once

#include "window_shell/invoke.h"

namespace mirevo_web {

// True when the call was taken (it is then answered exactly once, now or from a worker);
// false for any other name, leaving the call to the window shell untouched.
bool dispatch_own_command(window_shell::Invocation&& call);

// The handler registered with the window shell.
bool invoke_handler_closure(window_shell::Invocation&& call);

}  // namespace mirevo_web
