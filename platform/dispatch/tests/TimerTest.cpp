#include "platform/dispatch/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace ov::dispatch {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 10s;

// Lets the timer thread pass `delay` from now and drives the main queue until it has: every
// deadline set before the call and due before `delay` has been handled by then.
void letTimerThreadPass(std::chrono::milliseconds delay)
{
    bool passed = false;
    after(delay, mainQueue(), [&] { passed = true; });
    ASSERT_TRUE(runMainUntil([&] { return passed; }, kLimit));
}

// A serial queue whose first task blocks until released, so ticks aimed at it stay waiting.
class BlockedQueue {
public:
    BlockedQueue() : queue_(SerialQueue::create("test.blocked"))
    {
        queue_->async([this] {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return released_; });
        });
    }
    ~BlockedQueue() { release(); }

    void release()
    {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

    // Drives the main queue until every task queued on the serial queue so far has run.
    void waitUntilIdle()
    {
        std::atomic<bool> reached{false};
        queue_->async([&] { reached = true; });
        ASSERT_TRUE(runMainUntil([&] { return reached.load(); }, kLimit));
    }

    SerialQueue& queue() { return *queue_; }

private:
    std::unique_ptr<SerialQueue> queue_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
};

TEST(TimerTest, OneShotRunsOnceOnItsQueue)
{
    auto serial = SerialQueue::create("test.timer");
    std::atomic<int> fired{0};
    std::atomic<bool> onQueue{false};
    Timer timer = Timer::oneShot(*serial, 20ms, 1ms, [&] {
        onQueue = serial->isCurrent();
        fired.fetch_add(1);
    });
    EXPECT_TRUE(timer.isActive());
    ASSERT_TRUE(runMainUntil([&] { return fired.load() == 1; }, kLimit));
    letTimerThreadPass(60ms);
    EXPECT_EQ(fired.load(), 1);
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(timer.isActive());
}

TEST(TimerTest, RepeatingTimerCancelledFromItsOwnCallbackStopsAtOnce)
{
    int fired = 0;
    Timer timer;
    timer = Timer::repeating(mainQueue(), 5ms, 0ms, [&] {
        ASSERT_TRUE(mainQueue().isCurrent());
        if (++fired == 3)
            timer.cancel();
    });
    ASSERT_TRUE(runMainUntil([&] { return fired == 3; }, kLimit));
    EXPECT_FALSE(timer.isActive());
    letTimerThreadPass(40ms);
    drainMainQueueForTesting();
    EXPECT_EQ(fired, 3);
}

TEST(TimerTest, RepeatingTimerWithNoFirstDelayTicksAtOnceThenOnItsGrid)
{
    int fired = 0;
    // An hour's interval: the tick seen is the immediate first one.
    Timer timer = Timer::repeating(mainQueue(), 1h, 0ms, [&] { ++fired; }, 0ms);
    ASSERT_TRUE(runMainUntil([&] { return fired == 1; }, kLimit));
    letTimerThreadPass(20ms);
    drainMainQueueForTesting();
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(timer.isActive());
}

TEST(TimerTest, CancelledBeforeItsDeadlineNeverRuns)
{
    std::atomic<bool> fired{false};
    Timer timer = Timer::oneShot(mainQueue(), 20ms, 0ms, [&] { fired = true; });
    timer.cancel();
    EXPECT_FALSE(timer.isActive());
    letTimerThreadPass(60ms);
    drainMainQueueForTesting();
    EXPECT_FALSE(fired);
}

TEST(TimerTest, MoveAssigningOverATimerStopsTheOldOne)
{
    std::atomic<bool> oldFired{false};
    std::atomic<bool> newFired{false};
    Timer timer = Timer::oneShot(mainQueue(), 10ms, 0ms, [&] { oldFired = true; });
    timer = Timer::oneShot(mainQueue(), 10ms, 0ms, [&] { newFired = true; });
    ASSERT_TRUE(runMainUntil([&] { return newFired.load(); }, kLimit));
    letTimerThreadPass(30ms);
    drainMainQueueForTesting();
    EXPECT_FALSE(oldFired);
}

TEST(TimerTest, DestroyedHandleNeverRunsATickAlreadyWaitingInTheQueue)
{
    struct Case {
        const char* name;
        bool repeating;
    };
    for (const Case& c : {Case{"one-shot", false}, Case{"repeating", true}}) {
        SCOPED_TRACE(c.name);
        BlockedQueue blocked;
        std::atomic<int> fired{0};
        {
            Timer timer = c.repeating ? Timer::repeating(blocked.queue(), 1ms, 0ms, [&] { fired.fetch_add(1); })
                                      : Timer::oneShot(blocked.queue(), 1ms, 0ms, [&] { fired.fetch_add(1); });
            // The timer thread handles deadlines in order, so the first tick is queued behind
            // the blocking task by the time this later deadline has passed.
            letTimerThreadPass(30ms);
        }
        blocked.release();
        blocked.waitUntilIdle();
        EXPECT_EQ(fired.load(), 0);
    }
}

TEST(TimerTest, WorkAimedAtADestroyedSerialQueueIsDropped)
{
    std::atomic<bool> fired{false};
    auto serial = SerialQueue::create("test.gone");
    after(50ms, *serial, [&] { fired = true; });
    Timer timer = Timer::repeating(*serial, 50ms, 0ms, [&] { fired = true; });
    serial.reset();
    letTimerThreadPass(120ms);
    EXPECT_FALSE(fired);
}

}  // namespace
}  // namespace ov::dispatch
