/*
 * Forwards each operation on a handle to the default worker pool, which does the actual watching;
 * an empty state_ marks an inactive handle, on which setEvents and cancel do nothing.
 */
#include "platform/dispatch/DescriptorWatch.h"

#include "platform/dispatch/WorkerPool.h"

#include <utility>

namespace ov::dispatch {

struct DescriptorWatch::State {
    std::shared_ptr<internal::WorkerPool::Watch> watch;
};

DescriptorWatch DescriptorWatch::create(int fd, std::uint32_t events, Handler handler)
{
    auto state = std::make_shared<State>();
    state->watch = internal::defaultWorkers().watch(fd, events, std::move(handler));
    return DescriptorWatch(std::move(state));
}

DescriptorWatch::~DescriptorWatch()
{
    cancel();
}

// Moving empties the other handle's pointer, so its destructor cancels nothing.
DescriptorWatch::DescriptorWatch(DescriptorWatch&& other) noexcept : state_(std::move(other.state_)) {}

DescriptorWatch& DescriptorWatch::operator=(DescriptorWatch&& other) noexcept
{
    if (this != &other) {
        // The old watch must be cancelled before its state is replaced, as this handle could not
        // reach it afterwards.
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

void DescriptorWatch::setEvents(std::uint32_t events)
{
    if (state_)
        internal::defaultWorkers().setEvents(*state_->watch, events);
}

void DescriptorWatch::cancel()
{
    if (!state_)
        return;
    internal::defaultWorkers().cancel(*state_->watch);
    state_.reset();
}

}  // namespace ov::dispatch
