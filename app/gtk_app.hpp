// The desktop program's run function: builds the context on its start-up
// thread, creates the shell and its windows, sets up the state, the daemon
// and the tray, and runs the event loop.
#pragma once

namespace tovik_app_lib {

// Returns the process's exit status: the one given to quit, or 101 when
// start-up fails.
int run();

}  // namespace tovik_app_lib
