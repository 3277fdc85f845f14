// A queue that a test drives on its own thread, for code that must not touch the process's main
// queue (a forked child, whose dispatch threads did not survive the fork). Tasks queued from any
// thread wait until runUntil() runs them, in order.
#pragma once

#include "platform/dispatch/Dispatch.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace ov::testing {

class TaskQueue : public dispatch::Queue {
public:
    void async(dispatch::Task task) override
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        ready_.notify_all();
    }
    bool isCurrent() const override { return false; }

    // Runs queued tasks until `condition` holds or the time limit passes.
    bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mutex_);
        while (!condition()) {
            if (tasks_.empty() && !ready_.wait_until(lock, deadline, [&] { return !tasks_.empty(); }))
                return false;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<dispatch::Task> tasks_;
};

}  // namespace ov::testing
