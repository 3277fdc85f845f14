/*
 * Checks ordering, thread placement and waiting for the main, serial and global queues, then
 * delayed tasks, a foreign executor and process exit. The test's own thread counts as the main
 * thread, so tasks queued on the main queue wait until the test drives them with runMainUntil(),
 * runMainLoop() or a drain, or runs them by hand from an executor. For work on other threads,
 * runMainUntil() serves as the bounded wait. Tasks mostly report into locals captured by
 * reference, so a test has to see its tasks finish before those locals go out of scope.
 */
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/Timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace ov::dispatch {
namespace {

using namespace std::chrono_literals;

// An upper bound for a wait whose condition should come true much sooner; it is spent in full only
// when a test fails.
constexpr auto kLimit = 10s;

// Drains whatever an earlier test left on the main queue so each test starts from empty.
class DispatchTest : public ::testing::Test {
protected:
    // One drain takes what is queued at the call, so a task that queues another while being
    // drained leaves that one for the test that follows.
    void SetUp() override { drainMainQueueForTesting(); }
};

TEST_F(DispatchTest, MainQueueRunsTasksInTheOrderTheyWereQueuedAcrossThreads)
{
    // Posting threads take turns under one lock, so `ticket` is the global order of queuing.
    constexpr int kThreads = 6;
    constexpr int kPerThread = 500;
    std::mutex turn;
    // A plain int is enough, as it is read and advanced only under `turn`.
    int ticket = 0;
    std::vector<int> ran;
    std::atomic<bool> allOnMainThread{true};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPerThread; ++i) {
                std::lock_guard lock(turn);
                // The capture takes its number as the task is queued, still under the lock, so
                // number and queue position agree. Reading `ticket` inside the task would give
                // whatever value it had reached by then.
                mainQueue().async([&ran, &allOnMainThread, n = ticket++] {
                    if (!isMainThread() || !mainQueue().isCurrent())
                        allOnMainThread = false;
                    // Needs no lock: these tasks run one after another on the main thread, which
                    // is also the thread that reads `ran`.
                    ran.push_back(n);
                });
            }
        });
    }
    // Tasks run while the threads are still posting.
    ASSERT_TRUE(runMainUntil([&] { return ran.size() == kThreads * kPerThread; }, kLimit));
    for (auto& thread : threads)
        thread.join();
    // 6 threads with 500 tasks each give the numbers 0 to 2999, and each must stand at its own
    // index.
    for (int i = 0; i < kThreads * kPerThread; ++i)
        ASSERT_EQ(ran[i], i);
    EXPECT_TRUE(allOnMainThread);
}

TEST_F(DispatchTest, TaskQueuedFromAMainTaskRunsAfterThoseAlreadyWaiting)
{
    std::vector<std::string> ran;
    mainQueue().async([&] {
        ran.push_back("first");
        // By now "second" is already waiting, so this task lands behind it and runs third.
        mainQueue().async([&] { ran.push_back("queued by first"); });
    });
    mainQueue().async([&] { ran.push_back("second"); });
    ASSERT_TRUE(runMainUntil([&] { return ran.size() == 3; }, kLimit));
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "queued by first"}));
}

TEST_F(DispatchTest, DrainRunsOnlyWhatIsQueuedAtTheCall)
{
    std::vector<int> ran;
    mainQueue().async([&] {
        ran.push_back(1);
        // Queued while the first drain is under way, behind 2. That drain ends after 1 and 2, and
        // the next one picks up 3.
        mainQueue().async([&] { ran.push_back(3); });
    });
    mainQueue().async([&] { ran.push_back(2); });
    drainMainQueueForTesting();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    drainMainQueueForTesting();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST_F(DispatchTest, RunMainUntilReportsTimeOut)
{
    EXPECT_FALSE(runMainUntil([] { return false; }, 30ms));
}

TEST_F(DispatchTest, SyncMainRunsInlineOnTheMainThreadAndInsideMainTasks)
{
    ASSERT_TRUE(isMainThread());
    bool ran = false;
    syncMain([&] { ran = true; });
    EXPECT_TRUE(ran);  // nobody drove the queue: it ran inline

    bool nestedRan = false;
    bool nestedInline = false;
    mainQueue().async([&] {
        syncMain([&] { nestedRan = true; });
        // Copies the flag right after syncMain() returns. Had the inner task been queued instead
        // of run inline, the flag would still be false here, although it would turn true later.
        nestedInline = nestedRan;
    });
    ASSERT_TRUE(runMainUntil([&] { return nestedRan; }, kLimit));
    EXPECT_TRUE(nestedInline);
}

TEST_F(DispatchTest, SyncMainFromAnotherThreadWaitsForTheMainThreadToRunIt)
{
    // A default id stands for no thread, so any other value shows that the task has run.
    std::thread::id ranOn;
    std::atomic<bool> returned{false};
    bool sawResultOnReturn = false;
    std::thread worker([&] {
        ASSERT_FALSE(isMainThread());
        syncMain([&] { ranOn = std::this_thread::get_id(); });
        sawResultOnReturn = ranOn != std::thread::id();
        // Set last: once the main thread sees it, the plain writes to `ranOn` and
        // `sawResultOnReturn` are visible to it too.
        returned = true;
    });
    // Has to come before join(): the worker is blocked in syncMain() until this thread runs its
    // task, so joining first would deadlock.
    ASSERT_TRUE(runMainUntil([&] { return returned.load(); }, kLimit));
    worker.join();
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(sawResultOnReturn);
}

TEST_F(DispatchTest, RunMainLoopRunsUntilStoppedAndLeavesLaterTasksQueued)
{
    std::vector<int> ran;
    mainQueue().async([&] { ran.push_back(1); });
    mainQueue().async([&] {
        ran.push_back(2);
        // Stops the loop from within a task. Task 3 is already queued at this point, yet it stays
        // there until the drain below.
        stopMainLoop();
    });
    mainQueue().async([&] { ran.push_back(3); });
    runMainLoop();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    drainMainQueueForTesting();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST_F(DispatchTest, SerialQueueRunsOneTaskAtATimeInOrderUnderLoad)
{
    constexpr int kThreads = 4;
    constexpr int kPerThread = 2000;
    auto queue = SerialQueue::create("test.serial");
    auto other = SerialQueue::create("test.other");
    EXPECT_EQ(queue->label(), "test.serial");
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> markerWrong{false};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                queue->async([&, t, i] {
                    // fetch_add returns the earlier value, so anything but 0 means another task of
                    // this queue is still between its add and its subtract.
                    if (inside.fetch_add(1) != 0)
                        overlapped = true;
                    if (!queue->isCurrent() || other->isCurrent() || mainQueue().isCurrent())
                        markerWrong = true;
                    seen[t].push_back(i);  // safe only because tasks never overlap
                    inside.fetch_sub(1);
                    // Counted as the last step, so at 4 * 2000 = 8000 every write to `seen` is
                    // done and the main thread can read it without a lock.
                    finished.fetch_add(1);
                });
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(queue->isCurrent());
    ASSERT_TRUE(runMainUntil([&] { return finished.load() == kThreads * kPerThread; }, kLimit));
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(markerWrong);
    // How the four threads interleave is left open; what must hold is that each thread's own tasks
    // ran as 0, 1, 2 and so on.
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), std::size_t(kPerThread));
        for (int i = 0; i < kPerThread; ++i)
            ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST_F(DispatchTest, SerialQueueDestroyedWithTasksWaitingStillRunsThem)
{
    std::atomic<int> ran{0};
    {
        // The handle goes away at the end of this block, probably with tasks still waiting. `ran`
        // is declared outside it because those tasks go on using it.
        auto queue = SerialQueue::create("test.shortlived");
        for (int i = 0; i < 100; ++i)
            queue->async([&] { ran.fetch_add(1); });
    }
    EXPECT_TRUE(runMainUntil([&] { return ran.load() == 100; }, kLimit));
}

// More tasks of the Default pool than it has threads each wait for a task of a queue on a thread
// of its own: every one of them gets its answer, where a queue on the pool would be left without a
// thread to run on.
TEST_F(DispatchTest, AQueueOnAThreadOfItsOwnAnswersWhenEveryPoolThreadWaitsForIt)
{
    // Released from its unique_ptr and never deleted, so the queue and its thread stay valid for
    // the rest of the process.
    static SerialQueue& own = *SerialQueue::createOnThreadOfItsOwn("test.own").release();
    // Follows the size of the Default pool, max(4, hardware threads), plus four: 8 hardware
    // threads give 12 waiters, and an unknown count of 0 gives 8.
    const unsigned waiters = std::max(4U, std::thread::hardware_concurrency()) + 4;
    std::atomic<unsigned> answered{0};
    for (unsigned i = 0; i < waiters; ++i) {
        globalQueue().async([&] {
            std::mutex mutex;
            std::condition_variable ran;
            bool done = false;
            own.async([&] {
                EXPECT_TRUE(own.isCurrent());
                std::lock_guard lock(mutex);
                done = true;
                // Notified with the lock held: the waiter cannot return from its wait, and so
                // destroy the mutex and condition on its stack, before this task lets go of the
                // lock.
                ran.notify_one();
            });
            std::unique_lock lock(mutex);
            if (ran.wait_for(lock, kLimit, [&] { return done; }))
                answered.fetch_add(1);
        });
    }
    // Waiters beyond the number of pool threads start only when earlier ones have been answered
    // and have freed a thread.
    EXPECT_TRUE(runMainUntil([&] { return answered.load() == waiters; }, kLimit + 5s));
}

TEST_F(DispatchTest, GlobalQueueRunsTasksConcurrently)
{
    // The first task waits for the second to start: this only finishes if both run at once.
    std::mutex mutex;
    std::condition_variable changed;
    bool secondStarted = false;
    std::atomic<bool> firstSawSecond{false};
    std::atomic<bool> firstMarked{false};
    std::atomic<int> done{0};
    globalQueue().async([&] {
        firstMarked = globalQueue().isCurrent() && !mainQueue().isCurrent();
        std::unique_lock lock(mutex);
        // Gives the predicate's final value, so a time-out stores false. On a single thread the
        // second task could not start before this wait had ended.
        firstSawSecond = changed.wait_for(lock, kLimit, [&] { return secondStarted; });
        done.fetch_add(1);
    });
    globalQueue().async([&] {
        {
            // The flag changes under the mutex so that the notification cannot slip in between the
            // waiter's check and its sleep.
            std::lock_guard lock(mutex);
            secondStarted = true;
        }
        changed.notify_all();
        done.fetch_add(1);
    });
    // Waits longer than the first task can, so missing concurrency shows up as a false
    // `firstSawSecond` and not as a time-out here.
    ASSERT_TRUE(runMainUntil([&] { return done.load() == 2; }, kLimit + 5s));
    EXPECT_TRUE(firstSawSecond);
    EXPECT_TRUE(firstMarked);
    EXPECT_FALSE(globalQueue().isCurrent());
}

TEST_F(DispatchTest, BackgroundQueueRunsAtALowerPriorityThanDefault)
{
    // 100 lies outside the range of nice values, -20 to 19, and so marks a task that has not
    // reported yet.
    std::atomic<int> defaultNice{100};
    std::atomic<int> backgroundNice{100};
    std::atomic<bool> backgroundMarked{false};
    // On Linux the nice value belongs to the thread, and PRIO_PROCESS with a thread id reads that
    // thread's own value.
    const auto niceOfThisThread = [] { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); };
    globalQueue(QualityOfService::Default).async([&] { defaultNice = niceOfThisThread(); });
    globalQueue(QualityOfService::Background).async([&] {
        // Stored before `backgroundNice`, since the wait below ends on the nice values and the
        // marker must be set by then.
        backgroundMarked = globalQueue(QualityOfService::Background).isCurrent() &&
                           !globalQueue(QualityOfService::Default).isCurrent();
        backgroundNice = niceOfThisThread();
    });
    ASSERT_TRUE(runMainUntil([&] { return defaultNice != 100 && backgroundNice != 100; }, kLimit));
    // A higher nice value means a lower priority; the pools are created with increments of 0 and
    // 10.
    EXPECT_GT(backgroundNice.load(), defaultNice.load());
    EXPECT_TRUE(backgroundMarked);
}

TEST_F(DispatchTest, AfterRunsOnTheGivenQueueOnceTheDelayHasPassed)
{
    auto serial = SerialQueue::create("test.after");
    struct Case {
        const char* name;
        Queue* queue;
    };
    for (const Case& c : {Case{"main", &mainQueue()}, Case{"serial", serial.get()}, Case{"global", &globalQueue()}}) {
        SCOPED_TRACE(c.name);
        // Taken before after() is called, so the measured time includes the whole delay and can be
        // compared with 40ms without a tolerance.
        const auto start = std::chrono::steady_clock::now();
        std::atomic<bool> ran{false};
        std::atomic<bool> onQueue{false};
        std::chrono::steady_clock::duration waited{};
        after(40ms, *c.queue, [&] {
            waited = std::chrono::steady_clock::now() - start;
            onQueue = c.queue->isCurrent();
            // Must stay the last step: the main thread then reads `waited`, which is not atomic,
            // and leaves the scope of these locals.
            ran = true;
        });
        ASSERT_TRUE(runMainUntil([&] { return ran.load(); }, kLimit));
        EXPECT_GE(waited, 40ms);
        EXPECT_TRUE(onQueue);
    }
}

TEST_F(DispatchTest, ExecutorReceivesWaitingTasksFirstThenEveryNewOne)
{
    std::vector<int> ran;
    mainQueue().async([&] { ran.push_back(1); });
    mainQueue().async([&] { ran.push_back(2); });

    // Stands in for a foreign event loop: it only collects what it is handed.
    std::vector<Task> eventLoop;
    setMainQueueExecutor([&](Task task) { eventLoop.push_back(std::move(task)); });
    bool currentInside = false;
    mainQueue().async([&] {
        // Runs from the plain loop over `eventLoop` below, so the queue's marker has to be set by
        // the task handed over and not by the built-in loop.
        currentInside = mainQueue().isCurrent();
        ran.push_back(3);
    });
    drainMainQueueForTesting();  // the built-in loop has nothing left
    EXPECT_TRUE(ran.empty());
    ASSERT_EQ(eventLoop.size(), 3U);
    for (auto& task : eventLoop)
        task();
    // An empty executor gives the queue back to the built-in loop. It also drops the lambda that
    // refers to the local `eventLoop`, which later tests would otherwise post into.
    setMainQueueExecutor({});

    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(currentInside);
    bool builtInAgain = false;
    mainQueue().async([&] { builtInAgain = true; });
    EXPECT_TRUE(runMainUntil([&] { return builtInAgain; }, kLimit));
}

TEST(DispatchExitTest, ProcessExitsCleanlyWhileEveryQueueIsBusy)
{
    // Runs in a fresh child process: exit() must not crash or report (AddressSanitizer and the
    // leak checker would change the exit status) while pool threads run tasks, timers tick and
    // main-queue work is still waiting.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // exit() destroys the static queue and timer while the spinning tasks still run. The child
    // returns 0 only if all three spinners had started, one each on the Default, Background and
    // serial queues, and 1 otherwise; the empty pattern accepts any error output.
    EXPECT_EXIT(
        {
            auto* spinning = new std::atomic<int>(0);  // reachable from the running tasks
            const auto spin = [spinning] {
                // Counts once per task before it spins for good, so 3 means that three threads are
                // busy.
                spinning->fetch_add(1);
                // Never ends, which keeps the thread inside a task at exit. The fence gives the
                // body an effect, as a compiler may assume that a loop without one terminates.
                for (;;)
                    std::atomic_signal_fence(std::memory_order_seq_cst);
            };
            globalQueue().async(spin);
            globalQueue(QualityOfService::Background).async(spin);
            static std::unique_ptr<SerialQueue> serial = SerialQueue::create("test.exit");
            serial->async(spin);
            serial->async([] {});
            static Timer ticking = Timer::repeating(mainQueue(), 1ms, 0ms, [] {});
            after(1h, globalQueue(), [] {});
            mainQueue().async([] {});
            runMainUntil([&] { return spinning->load() == 3; }, kLimit);
            std::exit(spinning->load() == 3 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ov::dispatch
