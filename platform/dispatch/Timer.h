// A one-shot or repeating timer whose task runs on a given queue. The Timer is a move-only handle
// owned by whoever wants the ticks; destroying it, or cancel(), stops the timer. Deadlines are
// kept by one internal timer thread on the steady clock; the task itself always runs on the
// queue it was given, never on the timer thread.
//
// Guarantee: once cancel() (or the destructor) has returned, the task never starts again, on any
// thread, even when a tick was already waiting in the target queue. When cancel() is called from
// the timer's own queue and that queue is serial (or the main queue), the task is therefore not
// running either. Called from another thread, cancel() does not wait for a task that has already
// started there; it may still be finishing when cancel() returns.
//
// A repeating timer keeps to its grid (first tick + n * interval). Ticks are coalesced: while one tick
// is waiting in the target queue no second one is queued, and ticks missed while the queue was
// busy are dropped rather than delivered in a burst.
//
// Leeway is accepted and not used: deadlines are met as closely as the timer thread can.
#pragma once

#include "platform/dispatch/Dispatch.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace ov::dispatch {

class Timer {
public:
    // The queue must stay usable until the timer is cancelled (a serial queue may go away first:
    // the tick is then dropped).
    static Timer oneShot(Queue& queue, std::chrono::nanoseconds delay, std::chrono::nanoseconds leeway, Task task);
    // The first tick comes after `firstDelay`, one interval when none is given; the grid starts there.
    static Timer repeating(Queue& queue, std::chrono::nanoseconds interval, std::chrono::nanoseconds leeway,
                           std::function<void()> task,
                           std::optional<std::chrono::nanoseconds> firstDelay = std::nullopt);

    Timer() = default;  // an inactive handle
    ~Timer();
    Timer(Timer&& other) noexcept;
    Timer& operator=(Timer&& other) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void cancel();
    // True until cancelled; a one-shot timer also stops being active once its task has started.
    bool isActive() const;

    struct State;

private:
    explicit Timer(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace ov::dispatch
