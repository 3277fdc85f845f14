// Watches the mount table of the process's mount namespace (libmount's kernel monitor) and reports
// each volume that appears or goes away, as a task on the queue given at start. The monitor is the
// subscription: destroying it stops the watching thread, and a report still queued is then dropped.
// Destroy it on the delivery queue so that no report runs while it goes away.
#pragma once

#include "platform/dispatch/Dispatch.h"
#include "platform/error/Error.h"
#include "platform/volumes/Volumes.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace ov::volumes {

struct MountEvent {
    enum class Kind { Mounted, Unmounted };
    Kind kind = Kind::Mounted;
    Volume volume;

    friend bool operator==(const MountEvent&, const MountEvent&) = default;
};

class MountMonitor {
public:
    using Handler = std::function<void(const MountEvent&)>;

    // Takes the current volumes as the starting point (no events for them) and starts watching.
    [[nodiscard]] static Expected<std::unique_ptr<MountMonitor>> start(dispatch::Queue& queue, Handler handler,
                                                                        VolumeRoots roots = {});
    ~MountMonitor();
    MountMonitor(const MountMonitor&) = delete;
    MountMonitor& operator=(const MountMonitor&) = delete;

    struct Watch;

private:
    explicit MountMonitor(std::unique_ptr<Watch> watch);
    std::unique_ptr<Watch> watch_;
};

// The events that turn the volume list `before` into `after`: unmounts first, then mounts, each in
// list order. A volume counts as the same when its mount point, device and source are. Pure.
std::vector<MountEvent> volumeChanges(const std::vector<Volume>& before, const std::vector<Volume>& after);

}  // namespace ov::volumes
