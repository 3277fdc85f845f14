// Objects that belong to the main queue but are reached from other queues (a connection's queue,
// a background queue) through weak handles. Such an object is made by makeMainQueueObject and
// shared: a task on another queue locks its weak handle for as long as it uses the object, so the
// object cannot go away under it, and whoever drops the last reference, the object is destroyed on
// the main queue (at once when that is the calling thread, else in a task queued there). Its
// main-queue state is therefore only ever touched, and torn down, on the main queue.
#pragma once

#include "platform/dispatch/Dispatch.h"

#include <memory>
#include <utility>

namespace ov::dispatch {

template <class T, class... Arguments>
std::shared_ptr<T> makeMainQueueObject(Arguments&&... arguments)
{
    return std::shared_ptr<T>(new T(std::forward<Arguments>(arguments)...), [](T* object) {
        if (isMainThread()) {
            delete object;
            return;
        }
        mainQueue().async([object] { delete object; });
    });
}

}  // namespace ov::dispatch
