// Helpers of the on-access monitor's tests: a delegate that records what it is told, a stream that
// only records how it was started, and a volume source the test drives.
#pragma once

#include "scanning/OVVigrel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ov::testing {

struct RecordingVigrelDelegate final : OVVigrelDelegate {
    int systemScans = 0;
    std::vector<std::vector<std::string>> scans;
    std::vector<Dictionary> mounted;
    std::vector<Dictionary> unmounted;
    std::vector<std::string> order;  // "mounted <path>", "unmounted <path>"
    std::int64_t concurrentScans = 0;

    void runSystemScanFromVigrel() override { ++systemScans; }
    void runScanForVigrelOnFiles(std::vector<std::string> files) override { scans.push_back(std::move(files)); }
    void volumeMounted(const Dictionary& volume) override
    {
        mounted.push_back(volume);
        order.push_back("mounted " + volume.stringFor(kVigrelVolumePathKey).value_or("?"));
    }
    void volumeUnmounted(const Dictionary& volume) override
    {
        unmounted.push_back(volume);
        order.push_back("unmounted " + volume.stringFor(kVigrelVolumePathKey).value_or("?"));
    }
    std::int64_t numberOfConcurrentVigrelScans() override { return concurrentScans; }
};

class RecordedStream final : public fsevents::EventStream {
public:
    bool isWatching() const override { return true; }
    std::vector<std::string> inotifyPieces() const override { return {}; }
    void holdReadingForTesting(bool) override {}
};

struct StartedStream {
    fsevents::StreamOptions options;
    fsevents::Handler handler;
};

class FakeVolumeSource final : public OVVigrelVolumeSource {
public:
    bool refuseToStart = false;
    std::vector<volumes::Volume> volumes;
    std::map<std::string, std::string> ids;  // mount point -> scan ID
    std::set<std::string> unbrowsable;
    std::function<void(const volumes::MountEvent&)> handler;

    Expected<void> start(dispatch::Queue&, std::function<void(const volumes::MountEvent&)> h) override
    {
        if (refuseToStart)
            return failPosix(EACCES, "mount table monitor");
        handler = std::move(h);
        return {};
    }
    std::vector<volumes::Volume> mountedVolumes() override { return volumes; }
    std::optional<std::string> volumeID(std::string_view mountPoint) override
    {
        auto it = ids.find(std::string(mountPoint));
        return it == ids.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    bool isBrowsable(std::string_view mountPoint) override { return !unbrowsable.contains(std::string(mountPoint)); }

    // Reports a change the way the mount monitor does, and keeps the volume list in step.
    void report(volumes::MountEvent::Kind kind, const volumes::Volume& volume)
    {
        if (kind == volumes::MountEvent::Kind::Mounted)
            volumes.push_back(volume);
        else
            std::erase_if(volumes, [&](const auto& v) { return v.mountPoint == volume.mountPoint; });
        ASSERT_TRUE(handler);
        handler(volumes::MountEvent{kind, volume});
    }
};

// A USB stick's partition (or, with `diskImage`, a loop-mounted image as a whole disk).
inline volumes::Volume externalVolume(std::string mountPoint, std::string device, std::string uuid,
                                      bool diskImage = false)
{
    volumes::Volume volume;
    volume.mountPoint = std::move(mountPoint);
    volume.source = std::move(device);
    volume.fsType = diskImage ? "ext4" : "vfat";
    volume.isRemovable = !diskImage;
    volume.isDiskImage = diskImage;
    volume.media = diskImage ? volumes::MediaKind::WholeDisk : volumes::MediaKind::Partition;
    volume.uuid = std::move(uuid);
    return volume;
}

}  // namespace ov::testing
