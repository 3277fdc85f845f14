/*
 * Runs one detached thread that sleeps in epoll_wait and, for each ready event, either runs the
 * posted tasks or calls the callback registered under the event's 64-bit id. Other threads reach
 * it through a mutex-guarded task list and an eventfd that ends the sleep. The registration table
 * has no lock, so other threads change it by posting a task that calls add(), modify() or remove()
 * on the loop thread.
 */
#include "platform/xpc/IoLoop.h"

#include "platform/log/Log.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ov::xpc::detail {

struct IoLoop::State {
    int epoll = -1;
    int wake = -1;
    std::thread::id loopThread;
    std::mutex mutex;
    std::vector<Task> tasks;  // guarded by mutex
    // Loop thread only.
    struct Registration {
        int fd;
        std::shared_ptr<Callback> callback;
    };
    std::unordered_map<std::uint64_t, Registration> registrations;
    // Starts at 1 because id 0 marks the wake descriptor in the epoll data.
    std::uint64_t nextId = 1;

    void run()
    {
        constexpr std::uint64_t kWakeId = 0;
        epoll_event events[64];
        for (;;) {
            const int count = ::epoll_wait(epoll, events, 64, -1);
            if (count < 0) {
                if (errno == EINTR)
                    continue;
                std::perror("xpc: epoll_wait");
                std::abort();
            }
            for (int i = 0; i < count; ++i) {
                if (events[i].data.u64 == kWakeId) {
                    runTasks();
                    continue;
                }
                auto found = registrations.find(events[i].data.u64);
                // An earlier callback of the same batch may have removed this registration: with
                // events for ids 3 and 5 ready, callback 3 can remove 5, and the event for 5 is
                // then dropped here.
                if (found == registrations.end())
                    continue;
                // A copy, so the callback survives removing its own registration.
                std::shared_ptr<Callback> callback = found->second.callback;
                (*callback)(events[i].events);
            }
        }
    }

    void runTasks()
    {
        // The counter is cleared before the tasks are taken. A post() landing in between leaves it
        // non-zero, which costs at most one empty batch; the opposite order could clear the
        // wake-up of a task that was not taken.
        std::uint64_t ignored = 0;
        // Only resets the counter; an empty one (EAGAIN) is fine.
        (void)!::read(wake, &ignored, sizeof ignored);
        std::vector<Task> batch;
        {
            // The lock covers only the swap, so a running task may call post() without deadlock.
            // What it posts goes into the next batch.
            std::lock_guard lock(mutex);
            batch.swap(tasks);
        }
        for (Task& task : batch)
            task();
    }
};

IoLoop::IoLoop() : state_(std::make_unique<State>())
{
    state_->epoll = ::epoll_create1(EPOLL_CLOEXEC);
    state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state_->epoll < 0 || state_->wake < 0) {
        std::perror("xpc: cannot set up the I/O loop");
        std::abort();
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = 0;
    ::epoll_ctl(state_->epoll, EPOLL_CTL_ADD, state_->wake, &event);
    std::thread thread([state = state_.get()] { state->run(); });
    state_->loopThread = thread.get_id();
    thread.detach();
}

IoLoop& IoLoop::shared()
{
    // Immortal: the detached loop thread uses it until the process exits.
    static IoLoop* loop = new IoLoop;
    return *loop;
}

void IoLoop::post(Task task)
{
    {
        std::lock_guard lock(state_->mutex);
        // Queued before the write below, so the loop finds the task once it wakes.
        state_->tasks.push_back(std::move(task));
    }
    const std::uint64_t one = 1;
    // EAGAIN: the counter is saturated, so the loop is already due to wake.
    (void)!::write(state_->wake, &one, sizeof one);
}

bool IoLoop::isLoopThread() const
{
    return std::this_thread::get_id() == state_->loopThread;
}

std::uint64_t IoLoop::add(int fd, std::uint32_t events, Callback callback)
{
    const std::uint64_t id = state_->nextId++;
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    if (::epoll_ctl(state_->epoll, EPOLL_CTL_ADD, fd, &event) < 0)
        log::log("xpc: cannot watch descriptor {}: {}", fd, std::strerror(errno));
    state_->registrations.emplace(id, State::Registration{fd, std::make_shared<Callback>(std::move(callback))});
    return id;
}

void IoLoop::modify(std::uint64_t id, std::uint32_t events)
{
    auto found = state_->registrations.find(id);
    if (found == state_->registrations.end())
        return;
    // EPOLL_CTL_MOD replaces the user data together with the mask, so the id has to be stored
    // again.
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    ::epoll_ctl(state_->epoll, EPOLL_CTL_MOD, found->second.fd, &event);
}

void IoLoop::remove(std::uint64_t id)
{
    auto found = state_->registrations.find(id);
    if (found == state_->registrations.end())
        return;
    ::epoll_ctl(state_->epoll, EPOLL_CTL_DEL, found->second.fd, nullptr);
    state_->registrations.erase(found);
}

}  // namespace ov::xpc::detail
