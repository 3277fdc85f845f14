#include "platform/dispatch/DescriptorWatch.h"
#include "platform/dispatch/Dispatch.h"

#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ov::dispatch {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 10s;

// A non-blocking pipe, closed at the end.
struct Pipe {
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        read = fds[0];
        write = fds[1];
    }
    ~Pipe()
    {
        ::close(read);
        ::close(write);
    }
    void put(int bytes) const
    {
        for (int i = 0; i < bytes; ++i)
            ASSERT_EQ(::write(write, "x", 1), 1);
    }
    int read = -1;
    int write = -1;
};

// Waits on a condition signalled from other threads.
struct Signal {
    std::mutex mutex;
    std::condition_variable changed;
    template <class Predicate>
    bool waitFor(Predicate predicate)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kLimit, predicate);
    }
    template <class Change>
    void update(Change change)
    {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }
};

TEST(DescriptorWatchTest, LevelTriggeredOneHandlerAtATimeOffTheMainThread)
{
    // The test's thread is the main thread (the first to touch the main queue).
    ASSERT_TRUE(isMainThread());
    Pipe pipe;
    Signal signal;
    int calls = 0;
    int bytes = 0;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> onMainThread{false};
    auto watch = DescriptorWatch::create(pipe.read, EPOLLIN, [&](std::uint32_t events) {
        if (running.fetch_add(1) != 0)
            overlapped = true;
        if (isMainThread())
            onMainThread = true;
        char byte;
        // One byte a call: what is left wakes the watch again.
        const bool got = (events & EPOLLIN) && ::read(pipe.read, &byte, 1) == 1;
        running.fetch_sub(1);
        signal.update([&] {
            ++calls;
            bytes += got ? 1 : 0;
        });
        return Task();
    });
    pipe.put(20);
    EXPECT_TRUE(signal.waitFor([&] { return bytes == 20; }));
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(onMainThread);

    // No events asked for: nothing is served until they are asked for again.
    watch.setEvents(0);
    pipe.put(3);
    watch.setEvents(EPOLLIN);
    EXPECT_TRUE(signal.waitFor([&] { return bytes == 23; }));

    watch.cancel();
    const int callsAtCancel = calls;
    pipe.put(1);
    // A second watch on another pipe is served meanwhile; the cancelled one never again.
    Pipe other;
    std::atomic<bool> otherServed{false};
    auto second = DescriptorWatch::create(other.read, EPOLLIN, [&](std::uint32_t) {
        char byte;
        (void)!::read(other.read, &byte, 1);
        signal.update([&] { otherServed = true; });
        return Task();
    });
    other.put(1);
    EXPECT_TRUE(signal.waitFor([&] { return otherServed.load(); }));
    std::lock_guard lock(signal.mutex);
    EXPECT_EQ(calls, callsAtCancel);
}

TEST(DescriptorWatchTest, TheReturnedTaskRunsOnTheSameThreadWhileTheWatchServesAgain)
{
    Pipe pipe;
    Signal signal;
    std::thread::id handlerThread;
    std::thread::id taskThread;
    bool releaseTask = false;
    bool taskDone = false;
    int served = 0;
    auto watch = DescriptorWatch::create(pipe.read, EPOLLIN, [&](std::uint32_t) -> Task {
        char byte;
        (void)!::read(pipe.read, &byte, 1);
        int now = 0;
        signal.update([&] { now = ++served; });
        if (now != 1)
            return Task();
        handlerThread = std::this_thread::get_id();
        // The first readiness hands over work that waits until the second one has been served.
        return [&] {
            signal.update([&] { taskThread = std::this_thread::get_id(); });
            signal.waitFor([&] { return releaseTask; });
            signal.update([&] { taskDone = true; });
        };
    });
    pipe.put(1);
    ASSERT_TRUE(signal.waitFor([&] { return taskThread != std::thread::id(); }));
    EXPECT_EQ(taskThread, handlerThread);
    // The watch is armed again while the task runs: another thread serves the next byte.
    pipe.put(1);
    EXPECT_TRUE(signal.waitFor([&] { return served == 2; }));
    signal.update([&] { releaseTask = true; });
    EXPECT_TRUE(signal.waitFor([&] { return taskDone; }));
    watch.cancel();
}

TEST(DescriptorWatchTest, AnIdleSerialQueueIsClaimedOnlyFromAWorkerAndRunsInOrderWhenRunClaimed)
{
    auto queue = SerialQueue::create("test.claim");
    Signal signal;
    std::vector<int> ran;
    bool insideWasCurrent = true;

    // Not from a worker: queued as by async().
    EXPECT_FALSE(queue->asyncOrClaim([&] { signal.update([&] { ran.push_back(0); }); }));
    EXPECT_FALSE(mainQueue().asyncOrClaim([] {}));
    ASSERT_TRUE(signal.waitFor([&] { return ran.size() == 1; }));

    Pipe pipe;
    bool claimedFirst = false;
    bool claimedSecond = true;
    bool ranBeforeRun = true;
    auto watch = DescriptorWatch::create(pipe.read, EPOLLIN, [&](std::uint32_t) -> Task {
        char byte;
        (void)!::read(pipe.read, &byte, 1);
        claimedFirst = queue->asyncOrClaim([&] {
            insideWasCurrent = insideWasCurrent && queue->isCurrent();
            signal.update([&] { ran.push_back(1); });
        });
        // Behind the first, not a claim of its own.
        claimedSecond = queue->asyncOrClaim([&] { signal.update([&] { ran.push_back(2); }); });
        {
            std::lock_guard lock(signal.mutex);
            ranBeforeRun = ran.size() != 1;
        }
        if (!claimedFirst)
            return Task();
        return [&] { queue->runClaimed(); };
    });
    pipe.put(1);
    ASSERT_TRUE(signal.waitFor([&] { return ran.size() == 3; }));
    watch.cancel();
    EXPECT_TRUE(claimedFirst);
    EXPECT_FALSE(claimedSecond);
    EXPECT_FALSE(ranBeforeRun);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(insideWasCurrent);
}

}  // namespace
}  // namespace ov::dispatch
