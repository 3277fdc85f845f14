// Private to the dispatch layer: a fixed set of worker threads that run queued tasks and serve
// descriptor watches, all waiting in one epoll set. The kernel wakes exactly one waiting worker
// per ready task signal or descriptor (every entry is one-shot and armed again once served), so a
// descriptor's handler runs on the thread that the readiness woke, and no second thread is woken
// to hand the work to. Immortal, like the pools it backs.
//
// Threads: every method may be called from any thread.
#pragma once

#include "platform/dispatch/Dispatch.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ov::dispatch::internal {

class WorkerPool {
public:
    using Handler = std::function<Task(std::uint32_t events)>;
    struct Watch;

    WorkerPool(std::string name, unsigned threads, int niceIncrement);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues `task`; one waiting worker is woken for it.
    void post(Task task);
    // True on one of this pool's workers.
    bool isWorker() const;

    // Watches `fd` for the epoll `events` (level-triggered; 0 watches nothing for now). The
    // handler runs on a worker, never twice at once; the watch is armed again when it returns,
    // and then the task it returned (if any) runs on the same thread.
    std::shared_ptr<Watch> watch(int fd, std::uint32_t events, Handler handler);
    void setEvents(Watch& watch, std::uint32_t events);
    // The handler does not start again (one already running may finish). Call before closing fd.
    void cancel(Watch& watch);

private:
    void run();
    void runTask();
    void serve(std::uint64_t id, std::uint32_t events);
    void signal();
    void armLocked(Watch& watch);

    std::string name_;
    int epoll_ = -1;
    int taskSignal_ = -1;  // an eventfd, one-shot in the epoll set

    std::mutex tasksMutex_;
    std::deque<Task> tasks_;
    bool signalled_ = false;  // a signal is written that no worker has taken up yet

    std::mutex watchesMutex_;
    std::unordered_map<std::uint64_t, std::shared_ptr<Watch>> watches_;
    std::uint64_t nextWatch_ = 1;
};

// The pools behind the global queues; serial queues run on the Default one.
WorkerPool& defaultWorkers();
WorkerPool& backgroundWorkers();

}  // namespace ov::dispatch::internal
