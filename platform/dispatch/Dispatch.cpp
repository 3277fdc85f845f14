#include "platform/dispatch/Dispatch.h"

#include "platform/dispatch/DetachedThread.h"
#include "platform/dispatch/InternalThreads.h"
#include "platform/dispatch/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

// Asio's umbrella header misses <utility> under g++ 12; include the parts used.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

namespace ov::dispatch {

namespace asio = boost::asio;

namespace internal {

namespace {
thread_local const void* currentQueue = nullptr;
}  // namespace

CurrentQueueScope::CurrentQueueScope(const void* queue) : previous_(currentQueue)
{
    currentQueue = queue;
}

CurrentQueueScope::~CurrentQueueScope()
{
    currentQueue = previous_;
}

const void* CurrentQueueScope::current()
{
    return currentQueue;
}

}  // namespace internal

std::thread startSignalFreeThread(std::string name, int niceIncrement, std::function<void()> body)
{
    // The new thread inherits the signal mask of its creator: block around the creation so the
    // thread never has a window with signals open.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    // Faults raised by the thread's own code must still reach their handlers.
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
        sigdelset(&all, fault);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    std::thread thread;
    try {
        thread = std::thread([name = std::move(name), niceIncrement, body = std::move(body)] {
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            if (niceIncrement != 0) {
                // On Linux a priority set with PRIO_PROCESS on a thread id applies to that thread
                // only. Failure just leaves the thread at the normal priority.
                const auto tid = static_cast<id_t>(gettid());
                errno = 0;
                const int current = getpriority(PRIO_PROCESS, tid);
                if (errno == 0)
                    (void)setpriority(PRIO_PROCESS, tid, std::min(current + niceIncrement, 19));
            }
            body();
        });
    } catch (...) {
        // Out of threads: the creator's mask comes back before the failure goes on.
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

void startDetachedThread(std::string name, int niceIncrement, std::function<void()> body)
{
    startSignalFreeThread(std::move(name), niceIncrement, std::move(body)).detach();
}

std::function<void(Task)> Queue::poster()
{
    return [this](Task task) { async(std::move(task)); };
}

bool Queue::asyncOrClaim(Task task)
{
    async(std::move(task));
    return false;
}

void Queue::runClaimed() {}

namespace {

using internal::CurrentQueueScope;
using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

// The main queue. Tasks wait in `tasks` and every queued task posts one handler to the
// io_context that runs the oldest waiting task; so the order is exactly the order in which
// tasks entered the list, whoever drives the queue (runMainLoop, runMainUntil or a drain).
class MainQueue final : public Queue {
public:
    MainQueue() : mainThread_(std::this_thread::get_id()) {}

    void async(Task task) override
    {
        std::unique_lock lock(mutex_);
        if (executor_) {
            // Handed over under the lock so tasks from several threads keep one order.
            executor_(wrap(std::move(task)));
            return;
        }
        tasks_.push_back(std::move(task));
        lock.unlock();
        asio::post(context_, [this] { runOne(); });
    }

    bool isCurrent() const override { return CurrentQueueScope::current() == this || isMainThread(); }

    bool isMainThread() const { return mainThread_.load() == std::this_thread::get_id(); }
    void becomeMainThread() { mainThread_.store(std::this_thread::get_id()); }

    // Runs the oldest waiting task, if any; false when there was none.
    bool runOne()
    {
        std::unique_lock lock(mutex_);
        if (tasks_.empty())
            return false;
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        CurrentQueueScope scope(this);
        task();
        return true;
    }

    std::size_t waitingCount()
    {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }

    void setExecutor(std::function<void(Task)> post)
    {
        std::lock_guard lock(mutex_);
        executor_ = std::move(post);
        if (!executor_)
            return;
        while (!tasks_.empty()) {
            executor_(wrap(std::move(tasks_.front())));
            tasks_.pop_front();
        }
    }

    void run()
    {
        becomeMainThread();
        context_.run();
        context_.restart();
    }

    void stop() { context_.stop(); }

    // Runs at most one handler, waiting at most `limit` for one to arrive.
    void runOneFor(std::chrono::nanoseconds limit)
    {
        if (context_.stopped())
            context_.restart();
        context_.run_one_for(limit);
    }

private:
    Task wrap(Task task)
    {
        return [this, task = std::move(task)]() mutable {
            CurrentQueueScope scope(this);
            task();
        };
    }

    asio::io_context context_;
    WorkGuard work_{context_.get_executor()};  // keeps run() waiting when the queue is empty
    std::mutex mutex_;
    std::deque<Task> tasks_;
    std::function<void(Task)> executor_;
    std::atomic<std::thread::id> mainThread_;
};

MainQueue& theMainQueue()
{
    // Intentionally immortal (never deleted): pool threads and timers may still queue main-queue
    // work while static destructors run at exit.
    static MainQueue* queue = new MainQueue;
    return *queue;
}

// A concurrent queue: a worker pool.
class GlobalQueue final : public Queue {
public:
    explicit GlobalQueue(internal::WorkerPool& pool) : pool_(pool) {}

    void async(Task task) override
    {
        pool_.post([this, task = std::move(task)]() mutable {
            CurrentQueueScope scope(this);
            task();
        });
    }

    bool isCurrent() const override { return CurrentQueueScope::current() == this; }

private:
    internal::WorkerPool& pool_;
};

GlobalQueue& defaultPool()
{
    // Intentionally immortal: its threads are detached and may be inside a task at exit.
    static GlobalQueue* queue = new GlobalQueue(internal::defaultWorkers());
    return *queue;
}

GlobalQueue& backgroundPool()
{
    // Intentionally immortal, as the default pool.
    static GlobalQueue* queue = new GlobalQueue(internal::backgroundWorkers());
    return *queue;
}

}  // namespace

Queue& mainQueue()
{
    return theMainQueue();
}

bool isMainThread()
{
    return theMainQueue().isMainThread();
}

void runMainLoop()
{
    theMainQueue().run();
}

void stopMainLoop()
{
    theMainQueue().stop();
}

void syncMain(Task task)
{
    MainQueue& queue = theMainQueue();
    if (queue.isCurrent()) {
        task();
        return;
    }
    std::mutex mutex;
    std::condition_variable doneChanged;
    bool done = false;
    // The waiting below keeps mutex, doneChanged and done alive until the task has signalled.
    queue.async([&, task = std::move(task)]() mutable {
        task();
        std::lock_guard lock(mutex);
        done = true;
        doneChanged.notify_one();
    });
    std::unique_lock lock(mutex);
    doneChanged.wait(lock, [&] { return done; });
}

Queue& globalQueue(QualityOfService quality)
{
    switch (quality) {
    case QualityOfService::Default:
        return defaultPool();
    case QualityOfService::Background:
        return backgroundPool();
    }
    return defaultPool();
}

// A serial queue: its tasks wait in a list, and at most one turn of its pool (the Default pool,
// or a thread of its own) runs them at a time (scheduled as a pool task, or claimed by one of the
// pool's descriptor handlers' threads).
struct SerialQueue::State : std::enable_shared_from_this<SerialQueue::State> {
    State(std::string name, internal::WorkerPool& workers) : label(std::move(name)), pool(workers) {}

    // Tasks a turn runs before it makes way for the pool's other work.
    static constexpr int kTurnBudget = 64;

    std::string label;
    internal::WorkerPool& pool;
    std::atomic<bool> open{true};  // false once the SerialQueue object is gone
    std::mutex mutex;
    std::deque<Task> tasks;  // guarded by mutex
    bool scheduled = false;  // a turn is queued, running or claimed; guarded by mutex

    void post(Task task)
    {
        std::unique_lock lock(mutex);
        tasks.push_back(std::move(task));
        if (scheduled)
            return;
        scheduled = true;
        lock.unlock();
        schedule();
    }

    bool postOrClaim(Task task)
    {
        std::unique_lock lock(mutex);
        tasks.push_back(std::move(task));
        if (scheduled)
            return false;
        scheduled = true;
        if (pool.isWorker())
            return true;
        lock.unlock();
        schedule();
        return false;
    }

    void schedule()
    {
        pool.post([self = shared_from_this()] { self->turn(); });
    }

    // Runs waiting tasks one at a time until none is left or the budget is spent.
    void turn()
    {
        CurrentQueueScope scope(this);
        for (int ran = 0;; ++ran) {
            std::unique_lock lock(mutex);
            if (tasks.empty()) {
                scheduled = false;
                return;
            }
            if (ran == kTurnBudget) {
                lock.unlock();
                schedule();
                return;
            }
            Task task = std::move(tasks.front());
            tasks.pop_front();
            lock.unlock();
            task();
        }
    }
};

std::unique_ptr<SerialQueue> SerialQueue::create(std::string label)
{
    return std::unique_ptr<SerialQueue>(
        new SerialQueue(std::make_shared<State>(std::move(label), internal::defaultWorkers())));
}

std::unique_ptr<SerialQueue> SerialQueue::createOnThreadOfItsOwn(std::string label)
{
    // Intentionally immortal, as the pools: the thread is detached and may be inside a task at exit.
    auto* thread = new internal::WorkerPool("ov.serial", 1, 0);
    return std::unique_ptr<SerialQueue>(new SerialQueue(std::make_shared<State>(std::move(label), *thread)));
}

SerialQueue::SerialQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}

SerialQueue::~SerialQueue()
{
    state_->open.store(false);
}

void SerialQueue::async(Task task)
{
    state_->post(std::move(task));
}

bool SerialQueue::asyncOrClaim(Task task)
{
    return state_->postOrClaim(std::move(task));
}

void SerialQueue::runClaimed()
{
    // The claim keeps the queue scheduled, so nothing else runs it meanwhile; the state stays
    // while its tasks run, even should one of them destroy this object.
    const std::shared_ptr<State> state = state_;
    state->turn();
}

bool SerialQueue::isCurrent() const
{
    return CurrentQueueScope::current() == state_.get();
}

std::function<void(Task)> SerialQueue::poster()
{
    return [weak = std::weak_ptr<State>(state_)](Task task) {
        auto state = weak.lock();
        if (state && state->open.load())
            state->post(std::move(task));
    };
}

const std::string& SerialQueue::label() const
{
    return state_->label;
}

bool runMainUntil(std::function<bool()> condition, std::chrono::milliseconds timeLimit)
{
    using Clock = std::chrono::steady_clock;
    constexpr std::chrono::nanoseconds kRecheck = std::chrono::milliseconds(10);
    MainQueue& queue = theMainQueue();
    const auto deadline = Clock::now() + timeLimit;
    for (;;) {
        if (condition())
            return true;
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        queue.runOneFor(std::min<std::chrono::nanoseconds>(deadline - now, kRecheck));
    }
}

void drainMainQueueForTesting()
{
    MainQueue& queue = theMainQueue();
    for (std::size_t count = queue.waitingCount(); count > 0; --count) {
        if (!queue.runOne())
            break;
    }
}

void setMainQueueExecutor(std::function<void(Task)> post)
{
    if (post)
        theMainQueue().becomeMainThread();
    theMainQueue().setExecutor(std::move(post));
}

}  // namespace ov::dispatch
