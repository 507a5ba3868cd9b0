// The desktop program: builds the window application, wires start-up, IPC and the
// schemes to it and runs it until the window is gone.
#pragma once

namespace zephlor {

// Returns when the window is gone (exit code 0 follows). Fatal start-up failures end the
// process from inside with their message.
void run();

}  // namespace zephlor
