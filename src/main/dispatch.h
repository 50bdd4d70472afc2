// The one command handler: the program's 19 commands in one table of their names, how each
// decodes its arguments and runs, and the thread that answers it.
#pragma once

#include "window_shell/invoke.h"

namespace mirevo_web {

// Where a command runs and is answered.
enum class CommandThread {
  Main,    // inside the handler, answered before it returns
  Worker,  // the whole call moves to a worker, which decodes it, runs it and answers
};

// The handler registered with the window shell. True when the call was taken (it is then
// answered exactly once, now or from a worker); false for any other name, leaving the call to
// the window shell untouched.
bool dispatch_own_command(window_shell::Invocation&& call);

}  // namespace mirevo_web
