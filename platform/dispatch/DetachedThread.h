// Starting threads that never take the process's signals.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace ov::dispatch {

// Starts a detached thread named `name` (at most 15 characters) that runs `body` with every
// asynchronous signal blocked, so signals sent to the process are handled by the program's own
// threads and not by a pool worker or a reader. Faults raised by the thread's own code still
// reach their handlers. `niceIncrement` lowers the thread's priority.
void startDetachedThread(std::string name, int niceIncrement, std::function<void()> body);
// The same thread, joinable: for a reader whose owner stops and joins it.
std::thread startSignalFreeThread(std::string name, int niceIncrement, std::function<void()> body);

}  // namespace ov::dispatch
