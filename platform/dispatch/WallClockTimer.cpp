#include "platform/dispatch/WallClockTimer.h"

#include "platform/dispatch/DetachedThread.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace ov::dispatch {

struct WallClockTimer::State {
    std::function<void(Task)> post;  // queues onto the target queue
    Task task;                       // moved out by the watcher once the timer expired
    std::atomic<bool> cancelled{false};
    std::atomic<bool> started{false};
    int fd = -1;  // the timerfd while it is watched; guarded by the watcher's mutex
};

namespace {

// One thread waits on every armed timer's descriptor in one epoll set. Adding a descriptor to
// the set while the thread waits is enough to have it watched, so nothing needs to wake it.
class Watcher {
public:
    static Watcher& shared()
    {
        // Intentionally immortal: the detached thread waits until the process exits.
        static Watcher* watcher = new Watcher;
        return *watcher;
    }

    bool usable() const { return epoll_ >= 0; }

    // Takes the descriptor of an armed timer into the set.
    Expected<void> watch(const std::shared_ptr<WallClockTimer::State>& state, int fd)
    {
        std::lock_guard lock(mutex_);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0)
            return failPosix("epoll_ctl");
        state->fd = fd;
        watched_.emplace(fd, state);
        return {};
    }

    // Stops watching the state's descriptor, if it is still watched, and closes it.
    void forget(WallClockTimer::State& state)
    {
        std::lock_guard lock(mutex_);
        if (state.fd < 0)
            return;
        release(state.fd);
    }

private:
    Watcher() : epoll_(::epoll_create1(EPOLL_CLOEXEC))
    {
        if (epoll_ >= 0)
            startDetachedThread("ov.wallclock", 0, [this] { run(); });
    }

    // Caller holds mutex_.
    void release(int fd)
    {
        auto found = watched_.find(fd);
        if (found != watched_.end()) {
            found->second->fd = -1;
            watched_.erase(found);
        }
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
    }

    void run()
    {
        epoll_event events[16];
        for (;;) {
            const int count = ::epoll_wait(epoll_, events, 16, -1);
            for (int i = 0; i < count; ++i)
                expired(events[i].data.fd);
        }
    }

    void expired(int fd)
    {
        std::shared_ptr<WallClockTimer::State> state;
        {
            std::lock_guard lock(mutex_);
            auto found = watched_.find(fd);
            if (found == watched_.end())
                return;  // cancelled since the wait returned
            std::uint64_t expirations = 0;
            // Non-blocking: a descriptor number reused by a newer, unexpired timer reads nothing.
            if (::read(fd, &expirations, sizeof expirations) != sizeof expirations)
                return;
            state = found->second;
            release(fd);
        }
        state->post([state, task = std::move(state->task)]() mutable {
            if (state->cancelled.load())
                return;
            state->started.store(true);
            task();
        });
    }

    int epoll_;
    std::mutex mutex_;
    std::unordered_map<int, std::shared_ptr<WallClockTimer::State>> watched_;
};

}  // namespace

Expected<WallClockTimer> WallClockTimer::at(Queue& queue, std::chrono::system_clock::time_point expiry, Task task)
{
    auto& watcher = Watcher::shared();
    if (!watcher.usable())
        return fail(Error::posix(EMFILE, "epoll_create1"));
    const int fd = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0)
        return failPosix("timerfd_create");
    // An all-zero expiry would disarm the timer: a moment at or before the epoch fires at once.
    const auto since = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(expiry.time_since_epoch()).count(), 1);
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(since / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(since % 1'000'000'000);
    if (::timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
        const int error = errno;
        ::close(fd);
        return failPosix(error, "timerfd_settime");
    }
    auto state = std::make_shared<State>();
    state->post = queue.poster();
    state->task = std::move(task);
    if (auto watched = watcher.watch(state, fd); !watched) {
        ::close(fd);
        return fail(std::move(watched).error());
    }
    return WallClockTimer(std::move(state));
}

WallClockTimer::WallClockTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}

WallClockTimer::~WallClockTimer()
{
    cancel();
}

WallClockTimer::WallClockTimer(WallClockTimer&& other) noexcept : state_(std::move(other.state_)) {}

WallClockTimer& WallClockTimer::operator=(WallClockTimer&& other) noexcept
{
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

void WallClockTimer::cancel()
{
    if (!state_)
        return;
    state_->cancelled.store(true);
    Watcher::shared().forget(*state_);
}

bool WallClockTimer::isActive() const
{
    return state_ && !state_->cancelled.load() && !state_->started.load();
}

}  // namespace ov::dispatch
