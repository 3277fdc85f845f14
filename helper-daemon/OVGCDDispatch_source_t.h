// Holds one timer so that timers can be kept in a list (the daemon's one-shot timers of scheduled
// scans, which fire at a moment of the wall clock). Owned by that list; cancelSource() stops the
// timer, and so does destroying the holder. Any thread, like the timer it holds.
#pragma once

#include "platform/dispatch/Timer.h"
#include "platform/dispatch/WallClockTimer.h"

#include <utility>

namespace ov {

class OVGCDDispatch_source_t {
public:
    OVGCDDispatch_source_t() = default;
    explicit OVGCDDispatch_source_t(dispatch::Timer source) : dispatchSource_(std::move(source)) {}
    explicit OVGCDDispatch_source_t(dispatch::WallClockTimer source) : wallClockSource_(std::move(source)) {}

    dispatch::Timer& dispatchSource() { return dispatchSource_; }
    void setDispatchSource(dispatch::Timer source) { dispatchSource_ = std::move(source); }

    dispatch::WallClockTimer& wallClockSource() { return wallClockSource_; }

    // Cancels the held timer; nothing else.
    void cancelSource()
    {
        dispatchSource_.cancel();
        wallClockSource_.cancel();
    }

private:
    dispatch::Timer dispatchSource_;
    dispatch::WallClockTimer wallClockSource_;
};

}  // namespace ov
