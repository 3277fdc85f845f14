#include "platform/dispatch/WorkerPool.h"

#include "platform/dispatch/DetachedThread.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace ov::dispatch::internal {

namespace {

constexpr std::uint64_t kTaskSignalId = 0;

thread_local const WorkerPool* currentPool = nullptr;

unsigned hardwareThreads()
{
    return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

struct WorkerPool::Watch {
    std::uint64_t id = 0;
    int fd = -1;
    Handler handler;
    std::mutex mutex;  // guards the fields below
    std::uint32_t events = 0;
    bool running = false;
    bool cancelled = false;
};

WorkerPool::WorkerPool(std::string name, unsigned threads, int niceIncrement) : name_(std::move(name))
{
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    taskSignal_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epoll_ < 0 || taskSignal_ < 0) {
        std::perror("dispatch: cannot set up a worker pool");
        std::abort();
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = kTaskSignalId;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, taskSignal_, &event) < 0) {
        std::perror("dispatch: cannot watch the task signal");
        std::abort();
    }
    for (unsigned i = 0; i < threads; ++i)
        startDetachedThread(name_, niceIncrement, [this] { run(); });
}

bool WorkerPool::isWorker() const
{
    return currentPool == this;
}

void WorkerPool::run()
{
    currentPool = this;
    for (;;) {
        // One event at a time, so that what one wake-up found is served by the thread it woke.
        epoll_event event{};
        const int count = ::epoll_wait(epoll_, &event, 1, -1);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            std::perror("dispatch: epoll_wait");
            std::abort();
        }
        if (count == 0)
            continue;
        if (event.data.u64 == kTaskSignalId)
            runTask();
        else
            serve(event.data.u64, event.events);
    }
}

void WorkerPool::signal()
{
    const std::uint64_t one = 1;
    // EAGAIN only when the counter is saturated, and then a worker is due to wake anyway.
    (void)!::write(taskSignal_, &one, sizeof one);
}

void WorkerPool::post(Task task)
{
    std::unique_lock lock(tasksMutex_);
    tasks_.push_back(std::move(task));
    if (signalled_)
        return;  // the worker that takes up the signal will see this task
    signalled_ = true;
    lock.unlock();
    signal();
}

void WorkerPool::runTask()
{
    std::uint64_t ignored = 0;
    (void)!::read(taskSignal_, &ignored, sizeof ignored);  // resets the counter
    std::unique_lock lock(tasksMutex_);
    if (tasks_.empty()) {
        signalled_ = false;
        lock.unlock();
    } else {
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        const bool more = !tasks_.empty();
        // With more waiting, the signal stays taken and is written again below for the next worker.
        signalled_ = more;
        lock.unlock();
        epoll_event event{};
        event.events = EPOLLIN | EPOLLONESHOT;
        event.data.u64 = kTaskSignalId;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, taskSignal_, &event);
        if (more)
            signal();
        task();
        return;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.u64 = kTaskSignalId;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, taskSignal_, &event);
}

std::shared_ptr<WorkerPool::Watch> WorkerPool::watch(int fd, std::uint32_t events, Handler handler)
{
    auto watch = std::make_shared<Watch>();
    watch->fd = fd;
    watch->handler = std::move(handler);
    watch->events = events;
    {
        std::lock_guard lock(watchesMutex_);
        watch->id = nextWatch_++;
        watches_.emplace(watch->id, watch);
    }
    std::lock_guard lock(watch->mutex);
    epoll_event event{};
    event.events = events | EPOLLONESHOT;
    event.data.u64 = watch->id;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) < 0) {
        std::fprintf(stderr, "dispatch: cannot watch descriptor %d\n", fd);
        watch->cancelled = true;
    }
    return watch;
}

void WorkerPool::armLocked(Watch& watch)
{
    // Also with no events: the entry stays in the set, waiting for none.
    epoll_event event{};
    event.events = watch.events | EPOLLONESHOT;
    event.data.u64 = watch.id;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, watch.fd, &event);
}

void WorkerPool::setEvents(Watch& watch, std::uint32_t events)
{
    std::lock_guard lock(watch.mutex);
    if (watch.cancelled || watch.events == events)
        return;
    watch.events = events;
    // A running handler arms the watch with the new events when it returns.
    if (!watch.running)
        armLocked(watch);
}

void WorkerPool::cancel(Watch& watch)
{
    {
        std::lock_guard lock(watch.mutex);
        if (watch.cancelled)
            return;
        watch.cancelled = true;
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, watch.fd, nullptr);
    }
    std::lock_guard lock(watchesMutex_);
    watches_.erase(watch.id);
}

void WorkerPool::serve(std::uint64_t id, std::uint32_t events)
{
    std::shared_ptr<Watch> watch;
    {
        std::lock_guard lock(watchesMutex_);
        auto found = watches_.find(id);
        if (found == watches_.end())
            return;  // cancelled after the event was delivered
        watch = found->second;
    }
    {
        std::lock_guard lock(watch->mutex);
        // A second delivery while the handler runs (setEvents armed it meanwhile) is left to the
        // running handler: it arms the watch again when it returns, level-triggered.
        if (watch->cancelled || watch->running)
            return;
        watch->running = true;
    }
    Task after = watch->handler(events);
    {
        std::lock_guard lock(watch->mutex);
        watch->running = false;
        if (!watch->cancelled)
            armLocked(*watch);
    }
    if (after)
        after();
}

WorkerPool& defaultWorkers()
{
    // Intentionally immortal: its threads are detached and may be inside a task at exit.
    static WorkerPool* pool = new WorkerPool("ov.global", std::max(4U, hardwareThreads()), 0);
    return *pool;
}

WorkerPool& backgroundWorkers()
{
    // Intentionally immortal, as the default pool.
    static WorkerPool* pool = new WorkerPool("ov.background", std::max(2U, hardwareThreads() / 4), 10);
    return *pool;
}

}  // namespace ov::dispatch::internal
