// Holds one timer so that timers can be kept in a list (the daemon's one-shot timers of scheduled
// scans). Owned by that list; cancelSource() stops the timer, and so does destroying the holder.
// Any thread, like the timer it holds.
#pragma once

#include "platform/dispatch/Timer.h"

#include <utility>

namespace ov {

class OVGCDDispatch_source_t {
public:
    OVGCDDispatch_source_t() = default;
    explicit OVGCDDispatch_source_t(dispatch::Timer source) : dispatchSource_(std::move(source)) {}

    dispatch::Timer& dispatchSource() { return dispatchSource_; }
    void setDispatchSource(dispatch::Timer source) { dispatchSource_ = std::move(source); }

    // Cancels the held timer; nothing else.
    void cancelSource() { dispatchSource_.cancel(); }

private:
    dispatch::Timer dispatchSource_;
};

}  // namespace ov
