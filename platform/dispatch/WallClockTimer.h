// A one-shot timer that fires at a moment of the wall clock (CLOCK_REALTIME), for work tied to
// the calendar such as a scan scheduled for 10:30. Unlike Timer, whose deadlines run on the steady
// clock, its expiry is absolute: it fires when the wall clock reaches the moment, also after a
// suspend or a step of the clock (a moment already passed fires at once). Each timer is one
// timerfd, watched by one internal thread that only queues the task onto the timer's queue.
//
// The handle is move-only; destroying it, or cancel(), stops the timer, with Timer's guarantee:
// once cancel() has returned, the task never starts.
#pragma once

#include "platform/dispatch/Dispatch.h"
#include "platform/error/Error.h"

#include <chrono>
#include <memory>

namespace ov::dispatch {

class WallClockTimer {
public:
    // Fires once, at `expiry`. Fails only when no timer descriptor can be made.
    [[nodiscard]] static Expected<WallClockTimer> at(Queue& queue, std::chrono::system_clock::time_point expiry,
                                                     Task task);

    WallClockTimer() = default;  // an inactive handle
    ~WallClockTimer();
    WallClockTimer(WallClockTimer&& other) noexcept;
    WallClockTimer& operator=(WallClockTimer&& other) noexcept;
    WallClockTimer(const WallClockTimer&) = delete;
    WallClockTimer& operator=(const WallClockTimer&) = delete;

    void cancel();
    // True until cancelled or until its task has started.
    bool isActive() const;

    struct State;

private:
    explicit WallClockTimer(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace ov::dispatch
