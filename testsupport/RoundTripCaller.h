// The benchmarks' caller of an asynchronous call: one call at a time with the calling thread
// waiting for each answer on a condition variable, or a chain of calls each made by the reply
// handler of the one before, as an asynchronous client that carries on in its reply handler does
// (the calling thread waits only for the last answer). It knows nothing of the call itself: the
// benchmark gives the one step that sends a call and hands its outcome on.
//
// One caller per thread at a time; the reply handlers may run on any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace ov::testing {

class RoundTripCaller {
public:
    // Sends one call whose reply handler runs `answered` once, with whether the call succeeded.
    using Send = std::function<void(std::function<void(bool succeeded)> answered)>;

    explicit RoundTripCaller(Send send) : send_(std::move(send)) {}
    RoundTripCaller(const RoundTripCaller&) = delete;
    RoundTripCaller& operator=(const RoundTripCaller&) = delete;

    // One call, waited for; whether it succeeded.
    bool call();
    // `count` calls, each sent from the reply handler of the one before; whether all succeeded.
    bool chain(int count);

private:
    Send send_;
    std::mutex mutex_;
    std::condition_variable answered_;
};

}  // namespace ov::testing
