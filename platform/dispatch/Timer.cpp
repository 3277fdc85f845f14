#include "platform/dispatch/Timer.h"

#include "platform/dispatch/DetachedThread.h"
#include "platform/dispatch/InternalThreads.h"

#include <atomic>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ov::dispatch {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// One thread keeps every deadline; it only queues ticks onto their target queues.
asio::io_context& timerContext()
{
    struct TimerThread {
        asio::io_context context;
        asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
        TimerThread()
        {
            startDetachedThread("ov.timer", 0, [this] { context.run(); });
        }
    };
    // Intentionally immortal: the detached thread runs the context until the process exits.
    static TimerThread* thread = new TimerThread;
    return thread->context;
}

}  // namespace

struct Timer::State {
    explicit State(std::function<void(Task)> target) : post(std::move(target)), timer(timerContext()) {}

    std::function<void(Task)> post;  // queues onto the target queue
    std::atomic<bool> cancelled{false};
    std::atomic<bool> started{false};     // one-shot: its task has begun
    std::atomic<bool> tickQueued{false};  // repeating: a tick waits in (or runs on) the target queue
    std::chrono::nanoseconds interval{0};  // zero for a one-shot timer
    Task oneShotTask;                      // moved into the tick on the timer thread
    std::function<void()> repeatingTask;   // ticks never overlap, so one call at a time
    asio::steady_timer timer;              // used on the timer thread only

    // Timer thread only.
    static void arm(const std::shared_ptr<State>& state, Clock::time_point deadline)
    {
        state->timer.expires_at(deadline);
        state->timer.async_wait([state, deadline](const boost::system::error_code& error) {
            if (error || state->cancelled.load())
                return;
            if (state->interval.count() == 0) {
                state->post([state, task = std::move(state->oneShotTask)]() mutable {
                    if (state->cancelled.load())
                        return;
                    state->started.store(true);
                    task();
                });
                return;
            }
            state->queueTick(state);
            // Next point of the grid that is still ahead; points already passed are skipped.
            auto next = deadline + state->interval;
            const auto now = Clock::now();
            if (next <= now)
                next += ((now - next) / state->interval + 1) * state->interval;
            arm(state, next);
        });
    }

    void queueTick(const std::shared_ptr<State>& self)
    {
        if (tickQueued.exchange(true))
            return;  // the previous tick has not finished: coalesce
        post([self] {
            if (!self->cancelled.load())
                self->repeatingTask();
            self->tickQueued.store(false);
        });
    }

    static void start(const std::shared_ptr<State>& state, std::chrono::nanoseconds delay)
    {
        const auto deadline = Clock::now() + delay;
        asio::post(timerContext(), [state, deadline] { arm(state, deadline); });
    }
};

Timer Timer::oneShot(Queue& queue, std::chrono::nanoseconds delay, std::chrono::nanoseconds /*leeway*/, Task task)
{
    auto state = std::make_shared<State>(queue.poster());
    state->oneShotTask = std::move(task);
    State::start(state, delay);
    return Timer(std::move(state));
}

Timer Timer::repeating(Queue& queue, std::chrono::nanoseconds interval, std::chrono::nanoseconds /*leeway*/,
                       std::function<void()> task, std::optional<std::chrono::nanoseconds> firstDelay)
{
    auto state = std::make_shared<State>(queue.poster());
    // A zero interval would spin the timer thread; one nanosecond is the finest grid.
    state->interval = std::max(interval, std::chrono::nanoseconds(1));
    state->repeatingTask = std::move(task);
    State::start(state, firstDelay ? std::max(*firstDelay, std::chrono::nanoseconds(0)) : state->interval);
    return Timer(std::move(state));
}

Timer::Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}

Timer::~Timer()
{
    cancel();
}

Timer::Timer(Timer&& other) noexcept : state_(std::move(other.state_)) {}

Timer& Timer::operator=(Timer&& other) noexcept
{
    if (this != &other) {
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

void Timer::cancel()
{
    if (!state_)
        return;
    state_->cancelled.store(true);
    // Wakes the pending wait so the state is released now rather than at its deadline.
    asio::post(timerContext(), [state = state_] { state->timer.cancel(); });
}

bool Timer::isActive() const
{
    if (!state_ || state_->cancelled.load())
        return false;
    return state_->interval.count() != 0 || !state_->started.load();
}

void after(std::chrono::nanoseconds delay, Queue& queue, Task task)
{
    // A one-shot timer whose handle is let go without cancelling it.
    auto state = std::make_shared<Timer::State>(queue.poster());
    state->oneShotTask = std::move(task);
    Timer::State::start(state, delay);
}

}  // namespace ov::dispatch
