// OVVigrelDelegate: how the on-access monitor reaches its owner (the helper daemon). Every method
// is called on the monitor's queue (the daemon's main queue).
#pragma once

#include "platform/plist/Value.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ov {

// The keys of the volume dictionary of volumeMounted and volumeUnmounted (both always present).
inline constexpr std::string_view kVigrelVolumeUUIDKey = "UUID";
inline constexpr std::string_view kVigrelVolumePathKey = "Path";

class OVVigrelDelegate {
public:
    virtual ~OVVigrelDelegate() = default;

    // The tripwire fired and no system scan is in progress: run one, marked as started by the monitor.
    virtual void runSystemScanFromVigrel() = 0;
    // Files (and folders) that have settled: scan them in one on-access scan. The paths are the
    // delegate's own; the monitor keeps no reference to them.
    virtual void runScanForVigrelOnFiles(std::vector<std::string> files) = 0;
    // A browsable external volume was mounted or moved: {UUID, Path}.
    virtual void volumeMounted(const Dictionary& volume) = 0;
    // A tracked volume went away or moved: {UUID, Path}.
    virtual void volumeUnmounted(const Dictionary& volume) = 0;
    // The number of on-access scans running now; asked before each hand-over.
    virtual std::int64_t numberOfConcurrentVigrelScans() = 0;
};

}  // namespace ov
