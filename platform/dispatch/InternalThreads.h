// Private to the dispatch layer: the current-queue marker.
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

}  // namespace ov::dispatch::internal
