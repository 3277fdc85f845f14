/*
 * Turns a send that answers through a callback into a wait: the reply handler stores the outcome
 * in the caller's locals under mutex_ and wakes answered_. The locals are captured by reference,
 * so neither method may return before done is set.
 */
#include "testsupport/RoundTripCaller.h"

namespace ov::testing {

bool RoundTripCaller::call()
{
    bool done = false;
    bool ok = false;
    send_([&](bool succeeded) {
        {
            std::lock_guard lock(mutex_);
            ok = succeeded;
            done = true;
        }
        // Outside the lock, so the caller does not wake only to wait for it.
        answered_.notify_one();
    });
    // Locked only after send_, so a reply that runs before send_ returns can still take the mutex.
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [&] { return done; });
    return ok;
}

bool RoundTripCaller::chain(int count)
{
    int left = count;
    bool done = false;
    bool ok = true;
    std::function<void()> next;
    next = [&] {
        send_([&](bool succeeded) {
            // With count 3, left falls to 2, 1, then 0: three calls. A failure ends the chain at
            // once.
            if (succeeded && --left > 0)
                return next();
            {
                std::lock_guard lock(mutex_);
                ok = succeeded;
                done = true;
            }
            answered_.notify_one();
        });
    };
    next();
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [&] { return done; });
    return ok;
}

}  // namespace ov::testing
