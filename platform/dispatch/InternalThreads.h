// Private to the dispatch layer: the current-queue marker and the start of its internal threads.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace ov::dispatch::internal {

// Identifies the queue whose task runs on this thread (nullptr outside any task). Restores the
// previous marker on destruction, so nested runs (syncMain inline, runMainUntil) keep it right.
class CurrentQueueScope {
public:
    explicit CurrentQueueScope(const void* queue);
    ~CurrentQueueScope();
    CurrentQueueScope(const CurrentQueueScope&) = delete;
    CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

    static const void* current();

private:
    const void* previous_;
};

// Starts a detached thread named `name` (at most 15 characters) that runs `body` with every
// asynchronous signal blocked, so signals sent to the process are handled by the program's own
// threads and not by a pool worker. `niceIncrement` lowers the thread's priority.
void startDetachedThread(std::string name, int niceIncrement, std::function<void()> body);

}  // namespace ov::dispatch::internal
