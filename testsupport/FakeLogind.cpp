/*
 * Plays logind's sleep interface on a given bus and keeps the read end of a pipe for each
 * inhibitor it grants. start() sets up the connection, object and name before the serving thread
 * exists; from then on mutex_ guards both the bus and readEnds_. The thread dispatches Inhibit
 * calls to onInhibit() under that lock, while test threads emit signals and inspect the pipes. An
 * inhibitor counts as held while its pipe is silent and as released once it hangs up.
 */
#include "testsupport/FakeLogind.h"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace ov::testing {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
// How long the serving thread waits for the bus while holding the lock.
constexpr std::uint64_t kServeSliceMicroseconds = 20000;

}  // namespace

int FakeLogind::onInhibit(sd_bus_message* message, void* self, sd_bus_error* /*error*/)
{
    auto* fake = static_cast<FakeLogind*>(self);
    const char* what = nullptr;
    const char* who = nullptr;
    const char* why = nullptr;
    const char* mode = nullptr;
    if (const int read = sd_bus_message_read(message, "ssss", &what, &who, &why, &mode); read < 0)
        return read;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return -errno;
    // The serving thread holds the lock while it dispatches this call.
    fake->readEnds_.push_back(ends[0]);
    // This side's write end is closed right after the reply is made. If it stayed open, the pipe
    // would never hang up, and the inhibitor would look held after the client let go.
    const int replied = sd_bus_reply_method_return(message, "h", ends[1]);  // the reply holds a copy
    ::close(ends[1]);
    return replied;
}

std::unique_ptr<FakeLogind> FakeLogind::start(const std::string& address)
{
    static const sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
        SD_BUS_VTABLE_END,
    };
    // The object lives on the heap because the vtable and the thread keep its raw address, which
    // stays the same when the unique_ptr is returned.
    auto fake = std::unique_ptr<FakeLogind>(new FakeLogind);
    int result = sd_bus_new(&fake->bus_);
    if (result >= 0)
        result = sd_bus_set_address(fake->bus_, address.c_str());
    if (result >= 0)
        result = sd_bus_set_bus_client(fake->bus_, 1);
    if (result >= 0)
        result = sd_bus_start(fake->bus_);
    if (result >= 0)
        result = sd_bus_add_object_vtable(fake->bus_, &fake->slot_, kPath, kManager, kVtable, fake.get());
    // The name is taken after the object is in place, so a client that finds the name also finds
    // Inhibit. With flags 0 the request fails when another connection owns the name, and start()
    // then returns null.
    if (result >= 0)
        result = sd_bus_request_name(fake->bus_, kService, 0);
    if (result < 0) {
        std::fprintf(stderr, "FakeLogind: %s\n", std::strerror(-result));
        return nullptr;
    }
    fake->thread_ = std::thread([raw = fake.get()] { raw->serve(); });
    return fake;
}

FakeLogind::~FakeLogind()
{
    // The thread must be joined before the slot and bus are released, since it uses them without
    // checking. It sees the flag after its current round, whose wait lasts at most 20 ms.
    stopping_.store(true);
    if (thread_.joinable())
        thread_.join();
    sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(bus_);
    for (const int end : readEnds_)
        ::close(end);
}

void FakeLogind::serve()
{
    while (!stopping_.load()) {
        // The lock is taken anew each round, which gives other threads a chance between rounds.
        std::lock_guard lock(mutex_);
        // Queued messages are worked off before waiting, as sd_bus_process handles at most one per
        // call.
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        (void)sd_bus_wait(bus_, kServeSliceMicroseconds);
    }
}

bool FakeLogind::prepareForSleep(bool sleeping, std::chrono::steady_clock::time_point* sentAt)
{
    std::lock_guard lock(mutex_);
    if (sentAt)
        *sentAt = std::chrono::steady_clock::now();
    const int sent = sd_bus_emit_signal(bus_, kPath, kManager, "PrepareForSleep", "b", sleeping ? 1 : 0);
    // Flushing writes the signal out now instead of leaving it to the serving thread's next round.
    return sent >= 0 && sd_bus_flush(bus_) >= 0;
}

std::size_t FakeLogind::inhibitorsTaken() const
{
    std::lock_guard lock(mutex_);
    return readEnds_.size();
}

bool FakeLogind::latestInhibitorHeld() const
{
    std::lock_guard lock(mutex_);
    if (readEnds_.empty())
        return false;
    pollfd end{readEnds_.back(), POLLIN, 0};
    // A zero timeout only looks: 0 means no event, so some write end is still open; a hang-up is
    // reported even though only POLLIN is asked for.
    return ::poll(&end, 1, 0) == 0;
}

bool FakeLogind::waitUntilLatestInhibitorReleased(std::chrono::milliseconds limit) const
{
    int watched = -1;
    {
        std::lock_guard lock(mutex_);
        if (readEnds_.empty())
            return false;
        // A copy of its own, so the wait holds no lock and a new inhibitor cannot close it.
        watched = ::fcntl(readEnds_.back(), F_DUPFD_CLOEXEC, 3);
    }
    if (watched < 0)
        return false;
    pollfd end{watched, POLLIN, 0};
    int ready = 0;
    // The deadline is fixed once, so a poll interrupted by a signal resumes with what remains: 500
    // ms interrupted after 200 leaves 300.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A negative timeout would make poll wait without end, so a passed deadline becomes 0.
        ready = ::poll(&end, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    } while (ready < 0 && errno == EINTR);
    ::close(watched);
    return ready > 0;
}

}  // namespace ov::testing
