// The mount table as the kernel gives it in /proc/<pid>/mountinfo, and the rules that say which mounts
// are volumes. Pure functions over text and values; no I/O, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ov::volumes {

// One line of mountinfo. Text fields are unescaped (the kernel writes blank, tab, line break and
// backslash as \040, \011, \012 and \134).
struct MountEntry {
    int mountId = 0;
    int parentId = 0;
    unsigned major = 0;
    unsigned minor = 0;
    std::string root;        // the folder of the file system that is mounted ("/" for all of it)
    std::string mountPoint;
    std::string options;     // per-mount options
    std::string fsType;      // "ext4", "nfs4", "fuse.sshfs"
    std::string source;      // "/dev/sda1", "server:/export", "tmpfs", "none"
    std::string superOptions;

    friend bool operator==(const MountEntry&, const MountEntry&) = default;
};

// Every well-formed line, in the kernel's order (a mount listed later is on top of an earlier one at
// the same point). Malformed lines are skipped.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// File systems of the kernel's own objects, memory and read-only packages (proc, sysfs, cgroup,
// devtmpfs, devpts, autofs, squashfs, tmpfs and the like), which are never volumes.
bool isPseudoFileSystem(std::string_view fsType);
// File systems whose files live on another computer.
bool isNetworkFileSystem(std::string_view fsType);

// The mounts that are volumes, in table order: real file systems, each mounted file system once
// (bind mounts of one already listed are dropped: same device and a root that is not "/", or a
// second mount of the same device and root).
std::vector<MountEntry> volumeMounts(const std::vector<MountEntry>& table);

// Whether a mount source names one thing that belongs to that mount alone: a device path
// ("/dev/...") or a network share ("host:/path", "//host/share"). Names that many mounts share
// ("tmpfs", "overlay", "none", "proc") do not, and never serve as an identity.
bool isIdentifyingSource(std::string_view source);

}  // namespace ov::volumes
