// Where the on-access monitor learns about volumes: the mounts and unmounts as they happen, the
// volumes mounted now with their descriptions, and a volume's scan ID. The system's source follows
// the mount table with platform/volumes; tests give a fake one. Used on the monitor's queue.
#pragma once

#include "platform/dispatch/Dispatch.h"
#include "platform/error/Error.h"
#include "platform/volumes/MountMonitor.h"
#include "platform/volumes/Volumes.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

class OVVigrelVolumeSource {
public:
    virtual ~OVVigrelVolumeSource() = default;

    // Starts reporting mounts and unmounts as tasks on `queue` (the volumes mounted now give no
    // report). Fails when mounts cannot be followed. Called at most once.
    [[nodiscard]] virtual Expected<void> start(dispatch::Queue& queue,
                                               std::function<void(const volumes::MountEvent&)> handler) = 0;
    // The volumes mounted now, described (volumes::mountedVolumes); empty when the mount table
    // cannot be read.
    virtual std::vector<volumes::Volume> mountedVolumes() = 0;
    // A volume's scan ID (OVUtils::getUUIDStringForVolume).
    virtual std::optional<std::string> volumeID(std::string_view mountPoint) = 0;
    // Whether a person can browse the volume: its mount point is a folder.
    virtual bool isBrowsable(std::string_view mountPoint) = 0;

    // The machine's volumes, read through `roots`.
    static std::unique_ptr<OVVigrelVolumeSource> system(volumes::VolumeRoots roots = {});
};

}  // namespace ov
