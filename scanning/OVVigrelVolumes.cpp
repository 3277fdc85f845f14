// OVVigrel: the volumes. The volume source stands in for the desktop platform's disk arbitration:
// its mounts and unmounts pass the disk filter, become "Disks Changed" notifications, and the
// observer turns those into the delegate's volumeMounted and volumeUnmounted.
#include "scanning/OVVigrel.h"

#include "foundation/settings/OVSettingsKeys.h"
#include "foundation/OVUtils.h"
#include "platform/log/Log.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace ov {
namespace {

std::string lowercase(std::string_view text)
{
    std::string lower(text);
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // above 127 can be as plain char.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower;
}

bool containsIgnoringCase(std::string_view text, std::string_view part)
{
    return lowercase(text).find(lowercase(part)) != std::string::npos;
}

// The scan ID a disk had while mounted, for an unmount: its UUID, or else its device with "." as
// "_" (what getUUIDStringForVolume answers for a mounted device without one).
std::string volumeIDOfUnmountedDisk(const volumes::Volume& volume)
{
    if (!volume.uuid.empty())
        return volume.uuid;
    // Only dots change: "/dev/mapper/a.b" becomes "/dev/mapper/a_b", while "/dev/sdb1" stays as it
    // is.
    std::string id = volume.source;
    std::replace(id.begin(), id.end(), '.', '_');
    return id;
}

}  // namespace

std::string bsdNameOfVolume(const volumes::Volume& volume)
{
    constexpr std::string_view kDevices = "/dev/";
    // The size test makes a bare "/dev/" count as having no name; "/dev/mapper/x" gives
    // "mapper/x".
    if (!volume.source.starts_with(kDevices) || volume.source.size() <= kDevices.size())
        return {};
    return volume.source.substr(kDevices.size());
}

bool isDiskAcceptableForMonitoring(const volumes::Volume& volume)
{
    static constexpr std::array<std::string_view, 5> kIgnoredPaths = {"/home", "/net", "/dev", "/private/var/vm", "/"};
    const std::string path = log::loggable(volume.mountPoint);
    const std::string kind = lowercase(volume.fsType);
    // The tests up to the return below do not stop at the first failure, so a volume refused for
    // several reasons logs each of them.
    bool acceptable = true;
    if (!volume.isRemovable && !volume.isDiskImage) {
        log::log("ignore internal volume {}", path);
        acceptable = false;
    }
    // Whole paths are compared, so "/home" is refused here but "/home/ann/disk" is not.
    if (std::find(kIgnoredPaths.begin(), kIgnoredPaths.end(), volume.mountPoint) != kIgnoredPaths.end()) {
        log::log("ignore {}", path);
        acceptable = false;
    }
    if (volume.isNetwork) {
        log::log("ignore network volume {}", path);
        acceptable = false;
    }
    // The label is matched in any case, the folder only as spelled, and neither counts on another
    // file system.
    if (kind == "apfs" && (containsIgnoringCase(volume.label, "@snap") ||
                           volume.mountPoint.starts_with("/Volumes/com.apple.TimeMachine.localsnapshots/"))) {
        log::log("Ignore time machine local snapshot");
        acceptable = false;
    }
    if (kind == "apfs" && containsIgnoringCase(volume.label, "Preboot") && !volume.isDiskImage) {
        log::log("Ignore APFS Preboot");
        acceptable = false;
    }
    if (kind == "cddafs") {
        log::log("Ignore Audio CD {}", path);
        acceptable = false;
    }
    if (!acceptable)
        return false;
    // The device name is the key under which volumesChanged tracks the disk, so a disk without one
    // could not be followed to its unmount.
    if (bsdNameOfVolume(volume).empty()) {
        log::log("Disk without BSDName");
        return false;
    }
    // A whole disk, or a partition (a partition holds no further partitions here).
    return volume.media != volumes::MediaKind::NotBlockDevice;
}

void OVVigrel::diskArbitrationCallback(const volumes::MountEvent& event)
{
    const volumes::Volume& volume = event.volume;
    // Unmounts pass the same filter as mounts, so a refused volume posts nothing in either
    // direction.
    if (!isDiskAcceptableForMonitoring(volume))
        return;
    const bool mounted = event.kind == volumes::MountEvent::Kind::Mounted;
    Dictionary info;
    info.set(std::string(kDisksChangedBSDNameKey), bsdNameOfVolume(volume));
    std::optional<std::string> uuid;
    // The disk's own UUID comes first. Without one, a mounted volume is asked through the source,
    // but an unmounted one is no longer there to ask, so its ID is rebuilt from the device.
    if (!volume.uuid.empty())
        uuid = volume.uuid;
    else if (mounted)
        uuid = volumeSource_->volumeID(volume.mountPoint);
    else
        uuid = volumeIDOfUnmountedDisk(volume);
    if (uuid)
        info.set(std::string(kDisksChangedUUIDKey), *uuid);
    // The path is what tells the two kinds apart: volumesChanged takes a notification without one
    // as an unmount.
    if (mounted)
        info.set(std::string(kDisksChangedPathKey), volume.mountPoint);
    notifications_->post(kDisksChangedNotification, info);
}

void OVVigrel::postToDelegate(std::function<void(OVVigrelDelegate&)> call)
{
    // The task may run after the monitor is gone, so it holds its own share of the flag and reads
    // that before it touches any member. Queuing also means that the delegate is called only after
    // volumesChanged has finished updating its map.
    queue().async([this, alive = alive_, call = std::move(call)] {
        if (*alive)
            call(delegate_);
    });
}

void OVVigrel::volumesChanged(const Dictionary& userInfo)
{
    const auto path = userInfo.stringFor(kDisksChangedPathKey);
    const auto uuid = userInfo.stringFor(kDisksChangedUUIDKey);
    const auto bsdName = userInfo.stringFor(kDisksChangedBSDNameKey);
    bool browsable = false;
    if (path) {
        // This return comes before any tracking, so a later unmount of such a volume finds no
        // entry and is not reported either.
        if (fsevents::isSameOrBelow(*path, engineTemporaryFolder_)) {
            log::log("Ignore clamav temp volume");
            return;
        }
        browsable = volumeSource_->isBrowsable(*path);
        if (!browsable)
            log::log("ignore non browsable volume {}", log::loggable(*path));
    }
    if (!bsdName) {
        log::log("oops, received notification with no BSDName");
        return;
    }
    // Reads uuid unchecked, so callers must first make sure that there is one.
    const auto volumeDictionary = [&](const std::string& volumePath) {
        Dictionary volume;
        volume.set(std::string(kVigrelVolumeUUIDKey), *uuid);
        volume.set(std::string(kVigrelVolumePathKey), volumePath);
        return volume;
    };
    auto old = mountedVolumePathsFromBSDName_.find(*bsdName);
    // A disk seen for the first time is recorded even when it is not browsable, monitoring is
    // paused or volume scans are off; those conditions only hold back the report. The recorded
    // path is what a later unmount will need.
    if (old == mountedVolumePathsFromBSDName_.end() && path) {
        mountedVolumePathsFromBSDName_[*bsdName] = *path;
        if (browsable && !vigrelPaused_.load() && vigrelScanVolumes_ && uuid) {
            postToDelegate([volume = volumeDictionary(*path)](OVVigrelDelegate& d) { d.volumeMounted(volume); });
        }
        return;
    }
    // A move is told as an unmount and then a mount: sdb1 going from /media/a to /media/b gives
    // volumeUnmounted with /media/a, then volumeMounted with /media/b. Only the second depends on
    // vigrelScanVolumes_.
    if (old != mountedVolumePathsFromBSDName_.end() && path && browsable && *path != old->second) {
        if (!vigrelPaused_.load()) {
            if (uuid) {
                postToDelegate(
                    [volume = volumeDictionary(old->second)](OVVigrelDelegate& d) { d.volumeUnmounted(volume); });
            }
            if (uuid && vigrelScanVolumes_)
                postToDelegate([volume = volumeDictionary(*path)](OVVigrelDelegate& d) { d.volumeMounted(volume); });
        }
        // Must follow the reports above, which still read the old path; it happens while paused
        // too, so the map stays current.
        old->second = *path;
        return;
    }
    std::optional<std::string> known;
    if (old != mountedVolumePathsFromBSDName_.end())
        known = old->second;
    else if (auto prefixed = mountedVolumePathsFromBSDName_.find("/dev/" + *bsdName);
             prefixed != mountedVolumePathsFromBSDName_.end())
        known = prefixed->second;
    if (!known)
        return;
    // A tracked disk reported again at the same path, or at one that is not browsable, ends here
    // and keeps its recorded path.
    if (path)
        return;
    // An unmount brings no path of its own, so the delegate gets the remembered one.
    if (!vigrelPaused_.load() && uuid)
        postToDelegate([volume = volumeDictionary(*known)](OVVigrelDelegate& d) { d.volumeUnmounted(volume); });
    mountedVolumePathsFromBSDName_.erase(*bsdName);
}

std::set<std::string> OVVigrel::usersWantingVolume(std::string_view volumePath,
                                                   const std::vector<volumes::Volume>& volumes, bool& avoid)
{
    // Starts as true so that each early return below refuses the volume; one user who wants it is
    // enough to clear it.
    avoid = true;
    std::set<std::string> wanting;
    if (!volumeTracking_)
        return wanting;
    auto volume =
        std::find_if(volumes.begin(), volumes.end(), [&](const auto& v) { return v.mountPoint == volumePath; });
    if (volume == volumes.end() || !isDiskAcceptableForMonitoring(*volume))
        return wanting;
    const auto volumeID = volumeSource_->volumeID(volumePath);
    for (const auto& user : OVUtils::getListOfUsersOnComputer(environment_.paths)) {
        const auto settings = OVUtils::settingsForUser(user, environment_.paths);
        // A user whose settings cannot be had has no say: on a machine with only such users the
        // volume is avoided.
        if (!settings)
            continue;
        const Dictionary* targets = settings->dictionaryFor(kScanSettingsKey);
        // Settings for this very volume win over the user's defaults, which also serve when the
        // volume has no scan ID.
        const Dictionary* entry = targets && volumeID ? targets->dictionaryFor(*volumeID) : nullptr;
        if (!entry) {
            log::log("no settings found. use the defaults");
            entry = targets ? targets->dictionaryFor(kDefaultScanSettingsID) : nullptr;
        }
        // Only an explicit exclusion counts against the volume. If one user excludes it and
        // another has neither an entry nor defaults, avoid becomes false and the set holds just
        // the second user.
        if (!entry || !isSettingFlagSet(*entry, kVigrelExcludedKey)) {
            avoid = false;
            wanting.insert(user);
        }
    }
    return wanting;
}

bool OVVigrel::shouldAvoidMonitoringVolumeAtURL(std::string_view volumePath)
{
    bool avoid = true;
    // Asks for a fresh list of mounts on each call and drops the set of users, since only the
    // verdict matters here.
    usersWantingVolume(volumePath, volumeSource_->mountedVolumes(), avoid);
    return avoid;
}

}  // namespace ov
