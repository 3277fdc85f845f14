// A watch on a descriptor's readiness (a read or write source), served by the workers of the
// Default global queue: when the descriptor is ready for the events asked for (epoll events,
// level-triggered), the handler runs on the worker that the readiness woke. The handler never
// runs twice at once; the watch is armed again once it returns, so what it leaves unread wakes it
// again. It may return a task, which then runs on the same thread after the watch is armed again:
// the place for work that the readiness handed over (see Queue::asyncOrClaim), so that the next
// readiness of the descriptor is served meanwhile by another worker.
//
// Threads: any thread, also the handler's, one at a time per handle (its owner's lock). The handle
// is move-only; destroying it cancels the watch. Cancelling does not wait: a handler already started
// on another thread may still be running, so its owner guards what it touches itself. Cancel
// before closing the descriptor.
#pragma once

#include "platform/dispatch/Dispatch.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace ov::dispatch {

namespace internal {
class WorkerPool;
}

class DescriptorWatch {
public:
    using Handler = std::function<Task(std::uint32_t events)>;

    // Starts watching `fd` (which stays the caller's) for `events` (0: none for now).
    static DescriptorWatch create(int fd, std::uint32_t events, Handler handler);

    DescriptorWatch() = default;  // an inactive handle
    ~DescriptorWatch();
    DescriptorWatch(DescriptorWatch&& other) noexcept;
    DescriptorWatch& operator=(DescriptorWatch&& other) noexcept;
    DescriptorWatch(const DescriptorWatch&) = delete;
    DescriptorWatch& operator=(const DescriptorWatch&) = delete;

    // The events watched from now on.
    void setEvents(std::uint32_t events);
    // Once it returns, the handler does not start again.
    void cancel();
    bool isActive() const { return static_cast<bool>(state_); }

    struct State;

private:
    explicit DescriptorWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace ov::dispatch
