/*
 * Turns logind's sleep signal into tasks on the owner's queue while holding a descriptor that
 * delays the sleep. create() connects, subscribes, takes the first inhibitor and only then starts
 * the thread that serves the bus. From there the bus connection belongs to that thread, and the
 * inhibitor descriptor, which allowSleep() closes from outside, is shared under a mutex. Shutdown
 * sets a flag, wakes the thread through an eventfd and joins it before the state is released.
 */
#include "platform/power/Power.h"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace ov::power {
namespace {

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

// Takes a negative errno value, as sd-bus returns it. The text of a bus error wins over strerror
// because it comes from the service and says more; with neither, the reason is just the given
// phrase.
std::unexpected<Error> failBus(int code, std::string_view what, const sd_bus_error* error = nullptr)
{
    std::string reason(what);
    if (error && error->message)
        reason += std::string(": ") + error->message;
    else if (code < 0)
        reason += std::string(": ") + std::strerror(-code);
    return std::unexpected(Error{std::string(kPowerErrorDomain), 1, std::move(reason)});
}

}  // namespace

// Everything the callback and the bus thread need, kept at a fixed heap address because both hold
// raw pointers to it.
struct PowerMonitor::State {
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    int wakeFd = -1;
    Handler handler;
    std::function<void(dispatch::Task)> post;
    PowerMonitorOptions options;
    std::thread thread;
    std::atomic<bool> stopping{false};
    bool retakeInhibitor = false;  // bus thread only

    std::mutex mutex;
    int inhibitor = -1;  // guarded by mutex

    // Also cleans up after a create() that failed halfway, hence the test on each member. The slot
    // goes before the bus it is registered on.
    ~State()
    {
        if (slot)
            sd_bus_slot_unref(slot);
        if (bus)
            sd_bus_flush_close_unref(bus);
        if (wakeFd >= 0)
            ::close(wakeFd);
        releaseInhibitor();
    }

    // Takes a delay inhibitor for sleep; the descriptor holds it until closed.
    Expected<void> takeInhibitor()
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int called = sd_bus_call_method(bus, kLogindService, kLogindPath, kLogindManager, "Inhibit", &error, &reply,
                                              "ssss", "sleep", options.who.c_str(), options.why.c_str(), "delay");
        if (called < 0) {
            // The failure copies the message text, so it has to be built before the error is
            // freed.
            auto failure = failBus(called, "asking logind for a sleep inhibitor", &error);
            sd_bus_error_free(&error);
            return failure;
        }
        int fd = -1;
        const int read = sd_bus_message_read(reply, "h", &fd);
        // The message owns the descriptor it carries: keep a duplicate.
        const int kept = read >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
        sd_bus_message_unref(reply);
        if (kept < 0)
            return failBus(read < 0 ? read : -errno, "reading logind's sleep inhibitor");
        // The bus call is finished by now, so allowSleep() waits at most for this short swap.
        // Closing the previous descriptor keeps at most one inhibitor held; a leftover one would
        // go on delaying sleep.
        std::lock_guard lock(mutex);
        if (inhibitor >= 0)
            ::close(inhibitor);
        inhibitor = kept;
        return {};
    }

    void releaseInhibitor()
    {
        std::lock_guard lock(mutex);
        if (inhibitor >= 0)
            ::close(inhibitor);
        inhibitor = -1;
    }

    void deliver(PowerEventKind kind)
    {
        // The task carries its own copy of the handler and no pointer to the state, so it can
        // still run after the monitor is gone.
        post([handler = handler, kind] { handler(kind); });
    }

    static int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        auto* state = static_cast<State*>(userdata);
        // An int, not a bool, because sd-bus writes a full int for type "b".
        int sleeping = 0;
        if (sd_bus_message_read(message, "b", &sleeping) < 0)
            return 0;
        if (sleeping) {
            state->deliver(PowerEventKind::WillSleep);
        } else {
            state->deliver(PowerEventKind::WillPowerOn);
            state->deliver(PowerEventKind::HasPoweredOn);
            // Only a flag is set here, since this runs inside sd_bus_process(); serve() makes the
            // blocking Inhibit call once processing has returned.
            state->retakeInhibitor = true;
        }
        return 0;
    }

    // The bus thread: serves the bus until the monitor goes.
    void serve()
    {
        while (!stopping.load()) {
            int processed = 0;
            // One call handles at most one step, so it repeats until nothing is left. Waiting
            // earlier could leave messages already read into memory unseen, as poll() watches only
            // the socket.
            while ((processed = sd_bus_process(bus, nullptr)) > 0) {
            }
            if (processed < 0)
                return;  // the bus connection broke: no more notices
            if (retakeInhibitor) {
                retakeInhibitor = false;
                (void)takeInhibitor();  // without one the machine just sleeps without waiting
            }
            // Nobody reads wakeFd, so once written it stays readable: a stop request that arrives
            // just before poll() still ends the wait at once.
            pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wakeFd, POLLIN, 0}};
            std::uint64_t timeout = 0;
            int wait = -1;
            if (sd_bus_get_timeout(bus, &timeout) > 0 && timeout != UINT64_MAX)
                wait = 1000;  // a pending method call: look again soon
            if (::poll(fds, 2, wait) < 0 && errno != EINTR)
                return;
        }
    }
};

PowerMonitor::PowerMonitor(std::shared_ptr<State> state) : state_(std::move(state)) {}

// The order matters: subscribing before taking the inhibitor means no sleep is held up without its
// signal being watched, and starting the thread last keeps the bus on one thread at a time. An
// early return drops the state, whose destructor undoes the steps already taken.
Expected<std::unique_ptr<PowerMonitor>> PowerMonitor::create(Handler handler, dispatch::Queue& queue,
                                                             PowerMonitorOptions options)
{
    auto state = std::make_shared<State>();
    state->handler = std::move(handler);
    state->post = queue.poster();
    state->options = std::move(options);
    if (const int opened = sd_bus_open_system(&state->bus); opened < 0) {
        state->bus = nullptr;
        return failBus(opened, "connecting to the system bus");
    }
    if (const int matched = sd_bus_match_signal(state->bus, &state->slot, kLogindService, kLogindPath, kLogindManager,
                                                "PrepareForSleep", &State::onPrepareForSleep, state.get());
        matched < 0)
        return failBus(matched, "subscribing to logind's sleep signal");
    OV_TRY(state->takeInhibitor());
    state->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wakeFd < 0)
        return failBus(-errno, "making the monitor's wake-up descriptor");
    // The thread uses the state through a raw pointer: the destructor joins it before the state goes.
    state->thread = std::thread([raw = state.get()] { raw->serve(); });
    return std::unique_ptr<PowerMonitor>(new PowerMonitor(std::move(state)));
}

PowerMonitor::~PowerMonitor()
{
    // The flag must be set before the write, so that the woken thread sees it when it tests the
    // loop condition. An eventfd takes exactly eight bytes, hence the 64-bit value.
    state_->stopping.store(true);
    const std::uint64_t one = 1;
    (void)!::write(state_->wakeFd, &one, sizeof one);
    if (state_->thread.joinable())
        state_->thread.join();
}

void PowerMonitor::allowSleep()
{
    // Closing the descriptor is what tells logind to go on. With no sleep pending this still gives
    // up the inhibitor, and the next one is taken only after a wake signal.
    state_->releaseInhibitor();
}

}  // namespace ov::power
