// The mounted volumes of this machine and their identity. Every process, root or not, reads the same
// sources: the mount table of its own mount namespace, udev's /dev/disk/by-uuid and by-label links,
// and libblkid's cache file; so the desktop program and the daemon give a volume the same UUID. Root
// also refreshes libblkid's cache entry of a device (probing it), which is what unprivileged
// processes then read. Any thread; nothing here follows a path's symbolic links except the
// by-uuid/by-label links themselves.
#pragma once

#include "platform/error/Error.h"
#include "platform/volumes/MountInfo.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::volumes {

inline constexpr std::string_view kVolumesErrorDomain = "ov.volumes";
enum VolumesErrorCode : int {
    kMountTableUnreadable = 1,
};

// Where the facts are read from; tests point these at fixtures.
struct VolumeRoots {
    std::filesystem::path proc = "/proc";
    std::filesystem::path sys = "/sys";
    std::filesystem::path devDisk = "/dev/disk";
    // libblkid's cache file; empty: libblkid's own default (/run/blkid/blkid.tab, or $BLKID_FILE).
    std::filesystem::path blkidCacheFile;
};

// What a volume's block device is, as sysfs tells: a whole disk (a stick or image without a
// partition table), one partition of a disk, or no block device at all (network and memory file
// systems, which sysfs does not list).
enum class MediaKind { NotBlockDevice, WholeDisk, Partition };

struct Volume {
    std::string mountPoint;
    std::string source;
    std::string fsType;
    unsigned major = 0;
    unsigned minor = 0;
    bool isNetwork = false;    // the files live on another computer
    bool isRemovable = false;  // a removable medium or a USB device
    bool isDiskImage = false;  // a loop device (a mounted image file)
    std::string uuid;          // empty when none is known
    std::string label;
    MediaKind media = MediaKind::NotBlockDevice;

    bool isLocal() const { return !isNetwork; }
    friend bool operator==(const Volume&, const Volume&) = default;
};

// <proc>/self/mountinfo.
[[nodiscard]] Expected<std::vector<MountEntry>> readMountTable(const VolumeRoots& roots = {});

// The volumes (volumeMounts of the mount table) with their kinds and identities, in table order.
[[nodiscard]] Expected<std::vector<Volume>> mountedVolumes(const VolumeRoots& roots = {});

// One mount entry described as a volume (kinds and identity filled in).
Volume describeMount(const MountEntry& entry, const VolumeRoots& roots = {});

// The topmost entry mounted exactly at `mountPoint`, volume or not.
std::optional<MountEntry> mountAt(const std::vector<MountEntry>& table, std::string_view mountPoint);

// The topmost entry whose file system holds `path` (matched by device number, so bind mounts and
// links in the path do not mislead); nullopt when the path cannot be examined.
std::optional<MountEntry> mountContaining(const std::vector<MountEntry>& table, const std::filesystem::path& path);

struct DeviceIdentity {
    std::string uuid;
    std::string label;
    friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

// The UUID and label of a block device ("/dev/sda1"): udev's by-uuid and by-label links first, then
// libblkid's cache. Empty fields when the device has none or is not a device path.
DeviceIdentity identityOfDevice(std::string_view source, const VolumeRoots& roots = {});

}  // namespace ov::volumes
