/*
 * Tests timers set for a moment of the system clock: when and where they fire, and that a
 * cancelled, replaced or destroyed timer stays silent. To show that something did not happen, the
 * tests set a later marker timer through letWallClockPass and look at their flags only after it
 * has fired. Flags touched only by main-queue tasks are plain variables, because runMainUntil runs
 * those tasks on the test thread; flags set from a serial queue are atomic.
 */
#include "platform/dispatch/WallClockTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace ov::dispatch {
namespace {

using namespace std::chrono_literals;
using SystemClock = std::chrono::system_clock;

constexpr auto kLimit = 10s;

// Drives the main queue until a wall-clock timer set `delay` from now has fired: a timer set
// earlier for an earlier moment has been handled by then.
void letWallClockPass(std::chrono::milliseconds delay)
{
    bool passed = false;
    auto marker = WallClockTimer::at(mainQueue(), SystemClock::now() + delay, [&] { passed = true; });
    // A fatal assertion in a helper returns from the helper only, so the calling test goes on to
    // its own checks.
    ASSERT_TRUE(marker.has_value());
    ASSERT_TRUE(runMainUntil([&] { return passed; }, kLimit));
}

TEST(WallClockTimerTest, FiresOnceOnItsQueueNotBeforeItsMoment)
{
    auto serial = SerialQueue::create("test.wallclock");
    const auto expiry = SystemClock::now() + 40ms;
    std::atomic<int> fired{0};
    std::atomic<bool> onQueue{false};
    std::atomic<bool> early{false};
    auto timer = WallClockTimer::at(*serial, expiry, [&] {
        // The count goes up last, so once the test sees fired at 1 the other two flags are already
        // stored.
        early = SystemClock::now() < expiry;
        onQueue = serial->isCurrent();
        fired.fetch_add(1);
    });
    ASSERT_TRUE(timer.has_value());
    EXPECT_TRUE(timer->isActive());
    ASSERT_TRUE(runMainUntil([&] { return fired.load() == 1; }, kLimit));
    // Time for a second, unwanted firing to show up before the count is checked again.
    letWallClockPass(60ms);
    EXPECT_EQ(fired.load(), 1);
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(early);
    EXPECT_FALSE(timer->isActive());
}

TEST(WallClockTimerTest, AMomentAlreadyPassedFiresAtOnce)
{
    // One moment an hour back and the clock's epoch, whose count since the epoch is zero: both
    // must fire, not be refused or left waiting.
    for (const auto expiry : {SystemClock::now() - 1h, SystemClock::time_point{}}) {
        SCOPED_TRACE(expiry.time_since_epoch().count());
        bool fired = false;
        auto timer = WallClockTimer::at(mainQueue(), expiry, [&] { fired = true; });
        ASSERT_TRUE(timer.has_value());
        EXPECT_TRUE(runMainUntil([&] { return fired; }, kLimit));
    }
}

TEST(WallClockTimerTest, CancelledOrReplacedNeverRuns)
{
    bool cancelledFired = false;
    bool replacedFired = false;
    bool replacementFired = false;
    auto cancelled = WallClockTimer::at(mainQueue(), SystemClock::now() + 20ms, [&] { cancelledFired = true; });
    ASSERT_TRUE(cancelled.has_value());
    cancelled->cancel();
    EXPECT_FALSE(cancelled->isActive());
    // The descriptor freed by the cancel is the next one handed out: the newer timer must not
    // inherit the cancelled one's task.
    auto replaced = WallClockTimer::at(mainQueue(), SystemClock::now() + 20ms, [&] { replacedFired = true; });
    ASSERT_TRUE(replaced.has_value());
    *replaced = std::move(WallClockTimer::at(mainQueue(), SystemClock::now() + 20ms, [&] {
                    replacementFired = true;
                }).value());
    // The replaced timer had nearly the same moment as its replacement, so the further 50 ms wait
    // gives it ample time to fire if it were still set.
    ASSERT_TRUE(runMainUntil([&] { return replacementFired; }, kLimit));
    letWallClockPass(50ms);
    // Runs what is still waiting on the main queue, so a stale task would set its flag before the
    // checks.
    drainMainQueueForTesting();
    EXPECT_FALSE(cancelledFired);
    EXPECT_FALSE(replacedFired);
}

TEST(WallClockTimerTest, DestroyedHandleNeverRunsATaskAlreadyWaitingInTheQueue)
{
    auto serial = SerialQueue::create("test.wallclock.blocked");
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    // Holds the serial queue on its first task, so the timer's task has to wait behind it until
    // after the handle is destroyed.
    serial->async([&] {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return released; });
    });
    std::atomic<bool> fired{false};
    {
        auto timer = WallClockTimer::at(*serial, SystemClock::now() + 1ms, [&] { fired = true; });
        ASSERT_TRUE(timer.has_value());
        // The task is queued behind the blocking one by the time this later moment has passed.
        letWallClockPass(30ms);
    }
    {
        // Changing the flag under the mutex keeps the waiting task from missing the notice between
        // its test of the flag and its sleep.
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    std::atomic<bool> idle{false};
    // The queue runs tasks in order, so once this one has run, a waiting timer task has had its
    // turn too.
    serial->async([&] { idle = true; });
    ASSERT_TRUE(runMainUntil([&] { return idle.load(); }, kLimit));
    EXPECT_FALSE(fired);
}

TEST(WallClockTimerTest, ManyTimersEachFireOnceAtTheirOwnMoment)
{
    std::vector<int> fired(5, 0);
    std::vector<int> early;
    std::vector<WallClockTimer> timers;
    const auto start = SystemClock::now();
    // Set out of order on purpose: the moments run from start for 0 to start + 60 ms for 4, all
    // before the 120 ms marker.
    for (int i : {4, 1, 3, 0, 2}) {
        const auto moment = start + i * 15ms;
        auto timer = WallClockTimer::at(mainQueue(), moment, [&, i, moment] {
            ++fired[i];
            if (SystemClock::now() < moment)
                early.push_back(i);
        });
        ASSERT_TRUE(timer.has_value());
        // Moving the handle, here and when the vector grows, must leave the timer set, or its
        // count would stay 0.
        timers.push_back(std::move(*timer));
    }
    letWallClockPass(120ms);
    EXPECT_EQ(fired, (std::vector<int>(5, 1)));
    EXPECT_TRUE(early.empty());
}

}  // namespace
}  // namespace ov::dispatch
