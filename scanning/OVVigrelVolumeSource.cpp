/*
 * Answers questions about volumes through one set of roots, fixed at construction and shared by
 * the mount reports, the list of volumes and the scan IDs; only the browse check asks the file
 * system directly.
 */
#include "scanning/OVVigrelVolumeSource.h"

#include "foundation/OVUtils.h"

#include <sys/stat.h>

namespace ov {
namespace {

class SystemVolumeSource final : public OVVigrelVolumeSource {
public:
    explicit SystemVolumeSource(volumes::VolumeRoots roots) : roots_(std::move(roots)) {}

    Expected<void> start(dispatch::Queue& queue, std::function<void(const volumes::MountEvent&)> handler) override
    {
        OV_TRY_ASSIGN(monitor, volumes::MountMonitor::start(queue, std::move(handler), roots_));
        // Owned here, so it lives as long as the source; a failed start returns its error before
        // this and leaves the pointer null.
        monitor_ = std::move(monitor);
        return {};
    }

    std::vector<volumes::Volume> mountedVolumes() override
    {
        auto volumes = volumes::mountedVolumes(roots_);
        // A failed read and a machine without volumes look the same to the caller.
        return volumes ? std::move(*volumes) : std::vector<volumes::Volume>{};
    }

    std::optional<std::string> volumeID(std::string_view mountPoint) override
    {
        return OVUtils::getUUIDStringForVolume(mountPoint, roots_);
    }

    bool isBrowsable(std::string_view mountPoint) override
    {
        // A mount point that cannot be read counts as not browsable.
        struct stat info {};
        return ::stat(std::string(mountPoint).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }

private:
    volumes::VolumeRoots roots_;
    std::unique_ptr<volumes::MountMonitor> monitor_;
};

}  // namespace

std::unique_ptr<OVVigrelVolumeSource> OVVigrelVolumeSource::system(volumes::VolumeRoots roots)
{
    return std::make_unique<SystemVolumeSource>(std::move(roots));
}

}  // namespace ov
