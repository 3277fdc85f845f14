/*
 * Builds the list of mounted volumes from the mount table, sysfs, udev's links and libblkid.
 * mountedVolumes() reads and parses the table, lets volumeMounts() pick the entries and has
 * describeMount() fill in each one, which in turn asks identityOfDevice() for UUID and label. An
 * unreadable table is returned as an error, while a fact that can't be found leaves its field
 * empty or at its default. mountAt() and mountContaining() search a table the caller already has.
 */
#include "platform/volumes/Volumes.h"

#include "platform/files/ReadWholeFile.h"

#include <blkid/blkid.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>
#include <unistd.h>

namespace ov::volumes {
namespace {

constexpr std::size_t kMaxMountTableSize = 64 * 1024 * 1024;

Expected<std::string> readProcFile(const std::filesystem::path& file)
{
    OV_TRY_ASSIGN(bytes, readWholeFile(file, kMaxMountTableSize));
    return std::string(bytes.begin(), bytes.end());
}

// sysfs ends its values with a line break, so "1\n" becomes "1" and can be compared directly. A
// file that can't be read gives nullopt, which a caller can tell from an empty one.
std::optional<std::string> readSmallFile(const std::filesystem::path& file)
{
    auto text = readProcFile(file);
    if (!text)
        return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' '))
        text->pop_back();
    return *text;
}

// udev writes characters that a link name cannot hold (and blanks) as \xHH.
std::string decodeUdevName(std::string_view name)
{
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        // "My\x20Disk" becomes "My Disk", as hex 20 is 32, a blank. An incomplete sequence is
        // copied unchanged.
        if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(name[i + 2])) &&
            std::isxdigit(static_cast<unsigned char>(name[i + 3]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(name.substr(i + 2, 2)), nullptr, 16)));
            i += 3;
            continue;
        }
        out.push_back(name[i]);
    }
    return out;
}

// The kernel's name of a device path: "/dev/mapper/vg-root" is "dm-0" once its link is resolved.
std::string kernelDeviceName(std::string_view source)
{
    // If the path can't be resolved, its own last part is used: "/dev/sda1" gives "sda1".
    std::error_code ec;
    auto resolved = std::filesystem::canonical(std::filesystem::path(source), ec);
    return (ec ? std::filesystem::path(source) : resolved).filename().string();
}

// The name of the first link in `folder` that points at the device, decoded.
std::string linkNamingDevice(const std::filesystem::path& folder, const std::string& deviceName)
{
    std::error_code ec;
    // With `ec` given, a folder that doesn't exist yields an empty loop instead of an exception,
    // and the result is an empty name.
    for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
        std::error_code linkError;
        auto target = std::filesystem::read_symlink(item.path(), linkError);
        // udev's link targets are relative, such as "../../sda1", so only the last part is
        // compared. Entries that aren't links fail in read_symlink and are passed over.
        if (!linkError && target.filename() == deviceName)
            return decodeUdevName(item.path().filename().string());
    }
    return {};
}

DeviceIdentity identityFromBlkidCache(const std::string& device, const VolumeRoots& roots)
{
    DeviceIdentity identity;
    blkid_cache cache = nullptr;
    const char* cacheFile = roots.blkidCacheFile.empty() ? nullptr : roots.blkidCacheFile.c_str();
    if (blkid_get_cache(&cache, cacheFile) != 0 || cache == nullptr)
        return identity;
    // Root may open the device: it verifies (and if need be probes) the entry, and putting the cache
    // back saves it for everyone. Others only look the device up in what the cache holds.
    const int flags = ::geteuid() == 0 ? BLKID_DEV_NORMAL : BLKID_DEV_FIND;
    if (blkid_dev dev = blkid_get_dev(cache, device.c_str(), flags)) {
        blkid_tag_iterate tags = blkid_tag_iterate_begin(dev);
        const char* type = nullptr;
        const char* value = nullptr;
        while (tags && blkid_tag_next(tags, &type, &value) == 0) {
            if (std::string_view(type) == "UUID")
                identity.uuid = value;
            else if (std::string_view(type) == "LABEL")
                identity.label = value;
        }
        blkid_tag_iterate_end(tags);
    }
    // The tag strings belong to the cache, so they had to be copied into `identity` before this
    // call frees it.
    blkid_put_cache(cache);
    return identity;
}

// sysfs's view of a block device: removable medium, or a device on a USB bus.
bool isRemovableDevice(const VolumeRoots& roots, unsigned major, unsigned minor)
{
    std::error_code ec;
    auto node = roots.sys / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor));
    auto device = std::filesystem::canonical(node, ec);
    if (ec)
        return false;
    // A partition's folder lies inside its disk's, and `removable` is a file of the disk: 8:17 may
    // resolve to ".../block/sdb/sdb1", and the check then moves up to ".../block/sdb".
    if (std::filesystem::exists(device / "partition", ec))
        device = device.parent_path();
    // A USB hard disk can report 0 in `removable`, so the resolved path, which then holds a part
    // such as "/usb2", is looked at first.
    if (device.string().find("/usb") != std::string::npos)
        return true;
    return readSmallFile(device / "removable").value_or("0") == "1";
}

MediaKind mediaKindOf(const VolumeRoots& roots, unsigned major, unsigned minor)
{
    std::error_code ec;
    auto node = roots.sys / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor));
    if (!std::filesystem::exists(node, ec))
        return MediaKind::NotBlockDevice;
    return std::filesystem::exists(node / "partition", ec) ? MediaKind::Partition : MediaKind::WholeDisk;
}

// The kernel's fixed major number for loop block devices.
constexpr unsigned kLoopMajor = 7;

}  // namespace

Expected<std::vector<MountEntry>> readMountTable(const VolumeRoots& roots)
{
    auto file = roots.proc / "self" / "mountinfo";
    auto text = readProcFile(file);
    if (!text)
        return fail(std::string(kVolumesErrorDomain), kMountTableUnreadable, text.error().reason);
    return parseMountInfo(*text);
}

DeviceIdentity identityOfDevice(std::string_view source, const VolumeRoots& roots)
{
    if (!source.starts_with("/dev/") || source.size() <= 5)
        return {};
    const std::string deviceName = kernelDeviceName(source);
    DeviceIdentity identity;
    identity.uuid = linkNamingDevice(roots.devDisk / "by-uuid", deviceName);
    identity.label = linkNamingDevice(roots.devDisk / "by-label", deviceName);
    // A UUID from udev ends the search even if the label is empty; libblkid is asked only when
    // udev has no UUID.
    if (!identity.uuid.empty())
        return identity;
    // The cache is asked for the path as given, not for the resolved name. A label that udev
    // supplied wins over the cached one.
    auto cached = identityFromBlkidCache(std::string(source), roots);
    if (identity.label.empty())
        identity.label = cached.label;
    identity.uuid = cached.uuid;
    return identity;
}

Volume describeMount(const MountEntry& entry, const VolumeRoots& roots)
{
    Volume volume;
    volume.mountPoint = entry.mountPoint;
    volume.source = entry.source;
    volume.fsType = entry.fsType;
    volume.major = entry.major;
    volume.minor = entry.minor;
    volume.isNetwork = isNetworkFileSystem(entry.fsType);
    // Both tests are needed: a partition of a loop device, such as "/dev/loop0p1", can have
    // another major number.
    volume.isDiskImage = entry.major == kLoopMajor || entry.source.starts_with("/dev/loop");
    // A network file system has no block device behind it, so sysfs isn't asked and both fields
    // keep their defaults.
    if (!volume.isNetwork) {
        volume.isRemovable = isRemovableDevice(roots, entry.major, entry.minor);
        volume.media = mediaKindOf(roots, entry.major, entry.minor);
    }
    // A source that isn't a device path, such as "server:/export", comes back with empty fields
    // and without any lookup.
    auto identity = identityOfDevice(entry.source, roots);
    volume.uuid = std::move(identity.uuid);
    volume.label = std::move(identity.label);
    return volume;
}

Expected<std::vector<Volume>> mountedVolumes(const VolumeRoots& roots)
{
    OV_TRY_ASSIGN(table, readMountTable(roots));
    std::vector<Volume> volumes;
    for (const auto& entry : volumeMounts(table))
        volumes.push_back(describeMount(entry, roots));
    return volumes;
}

std::optional<MountEntry> mountAt(const std::vector<MountEntry>& table, std::string_view mountPoint)
{
    // Searched backwards because a later mount covers an earlier one: of two entries at "/mnt",
    // the second is the one in view.
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        if (it->mountPoint == mountPoint)
            return *it;
    }
    return std::nullopt;
}

std::optional<MountEntry> mountContaining(const std::vector<MountEntry>& table, const std::filesystem::path& path)
{
    struct stat info {};
    // stat follows links, so the device number is that of the file the path finally leads to. A
    // path that doesn't exist gives nullopt.
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        if (it->major == ::major(info.st_dev) && it->minor == ::minor(info.st_dev))
            return *it;
    }
    return std::nullopt;
}

}  // namespace ov::volumes
