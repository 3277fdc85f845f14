/*
 * Turns wake-ups of libmount's monitor into mount and unmount reports by comparing volume lists.
 * start() sets up a Watch, reads the first list and launches the thread; the thread waits in
 * run(), reads the list again after a change and posts one task per difference. The Watch owns the
 * descriptors, the thread and the last list. Queued tasks share the handler and the `alive` flag
 * with it, so they can outlive it.
 */
#include "platform/volumes/MountMonitor.h"

#include <libmount/libmount.h>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace ov::volumes {
namespace {

// UUID and label are left out, so a new label alone gives no event, while another device at the
// same mount point gives an unmount and a mount.
bool sameVolume(const Volume& a, const Volume& b)
{
    return a.mountPoint == b.mountPoint && a.major == b.major && a.minor == b.minor && a.source == b.source;
}

}  // namespace

std::vector<MountEvent> volumeChanges(const std::vector<Volume>& before, const std::vector<Volume>& after)
{
    std::vector<MountEvent> events;
    for (const auto& old : before) {
        if (std::none_of(after.begin(), after.end(), [&](const Volume& v) { return sameVolume(v, old); }))
            events.push_back({MountEvent::Kind::Unmounted, old});
    }
    for (const auto& now : after) {
        if (std::none_of(before.begin(), before.end(), [&](const Volume& v) { return sameVolume(v, now); }))
            events.push_back({MountEvent::Kind::Mounted, now});
    }
    return events;
}

struct MountMonitor::Watch {
    libmnt_monitor* monitor = nullptr;
    int stopFd = -1;
    std::thread thread;
    VolumeRoots roots;
    std::vector<Volume> current;  // touched by the watching thread only, after start
    std::function<void(dispatch::Task)> post;
    // Shared with queued reports, which check it before calling the handler.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<Handler> handler;

    ~Watch()
    {
        // Cleared first, so reports already queued do nothing even while the thread is still
        // finishing.
        alive->store(false);
        if (thread.joinable()) {
            std::uint64_t one = 1;
            // The write can only fail if the counter overflows, which one write cannot do.
            [[maybe_unused]] auto written = ::write(stopFd, &one, sizeof one);
            // The thread uses both the monitor and stopFd until it ends, so they are released only
            // after the join.
            thread.join();
        }
        if (stopFd >= 0)
            ::close(stopFd);
        if (monitor)
            mnt_unref_monitor(monitor);
    }

    void run()
    {
        const int monitorFd = mnt_monitor_get_fd(monitor);
        for (;;) {
            pollfd fds[2] = {{monitorFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            int rc = ::poll(fds, 2, -1);
            if (rc < 0 && errno == EINTR)
                continue;
            // Stop is looked at before the monitor, so a pending change can't delay the end. A
            // poll error other than EINTR also ends the thread.
            if (rc < 0 || (fds[1].revents & POLLIN))
                return;
            if (fds[0].revents == 0)
                continue;
            // Drain every change libmount has noticed, then compare the volume lists once.
            const char* filename = nullptr;
            int type = 0;
            while (mnt_monitor_next_change(monitor, &filename, &type) == 0) {
            }
            // If the table can't be read, `current` stays as it was and the next change is
            // compared with the last good list.
            auto volumes = mountedVolumes(roots);
            if (!volumes)
                continue;
            for (auto& event : volumeChanges(current, *volumes)) {
                post([alive = alive, handler = handler, event = std::move(event)] {
                    if (alive->load())
                        (*handler)(event);
                });
            }
            current = std::move(*volumes);
        }
    }
};

MountMonitor::MountMonitor(std::unique_ptr<Watch> watch) : watch_(std::move(watch)) {}

MountMonitor::~MountMonitor() = default;

Expected<std::unique_ptr<MountMonitor>> MountMonitor::start(dispatch::Queue& queue, Handler handler, VolumeRoots roots)
{
    // An early return below destroys a Watch that is only partly set up. Its destructor copes
    // because, until they are set, the thread isn't joinable, stopFd is -1 and the monitor is
    // null.
    auto watch = std::make_unique<Watch>();
    watch->roots = std::move(roots);
    watch->post = queue.poster();
    watch->handler = std::make_shared<Handler>(std::move(handler));
    watch->monitor = mnt_new_monitor();
    if (!watch->monitor)
        return failPosix(ENOMEM, "mnt_new_monitor");
    if (int rc = mnt_monitor_enable_kernel(watch->monitor, 1); rc != 0)
        return failPosix(-rc, "mnt_monitor_enable_kernel");
    if (mnt_monitor_get_fd(watch->monitor) < 0)
        return failPosix("mnt_monitor_get_fd");
    watch->stopFd = ::eventfd(0, EFD_CLOEXEC);
    if (watch->stopFd < 0)
        return failPosix("eventfd");
    // Read after the monitor is open: a mount made in between wakes the thread, whereas one made
    // between an earlier read and the opening would go unnoticed.
    OV_TRY_ASSIGN(initial, mountedVolumes(watch->roots));
    watch->current = std::move(initial);
    Watch* raw = watch.get();
    // The thread uses the Watch it belongs to; ~Watch joins it before anything is freed.
    watch->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<MountMonitor>(new MountMonitor(std::move(watch)));
}

}  // namespace ov::volumes
