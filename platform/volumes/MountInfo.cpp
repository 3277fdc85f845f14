// Pure parser of mountinfo text and the volume rules; no I/O here.
#include "platform/volumes/MountInfo.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <set>
#include <utility>

namespace ov::volumes {
namespace {

// Turns a backslash followed by three octal digits into one byte: \040 gives 0*64 + 4*8 + 0 = 32,
// a blank. Anything else is copied as it stands, so a backslash with fewer than three characters
// after it stays in the text.
std::string unescape(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            auto octal = field.substr(i + 1, 3);
            if (octal.size() == 3 && std::all_of(octal.begin(), octal.end(), [](char c) { return c >= '0' && c <= '7'; })) {
                out.push_back(static_cast<char>((octal[0] - '0') * 64 + (octal[1] - '0') * 8 + (octal[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

// Treats a run of blanks as one, so no field is ever empty. The fields are views into `line` and
// are valid only as long as its text.
std::vector<std::string_view> splitFields(std::string_view line)
{
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && line[pos] == ' ')
            ++pos;
        if (pos >= line.size())
            break;
        std::size_t end = line.find(' ', pos);
        if (end == std::string_view::npos)
            end = line.size();
        fields.push_back(line.substr(pos, end - pos));
        pos = end;
    }
    return fields;
}

// Succeeds only if the number takes up the whole text: "12a", an empty text and a value too large
// for T all fail.
template <class T>
bool parseNumber(std::string_view text, T& value)
{
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && ptr == text.data() + text.size();
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text)
{
    std::vector<MountEntry> table;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // Move on before the line is checked, so that a `continue` for a malformed line can't meet
        // it again. The last line may lack its line break.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        // id parent major:minor root mountpoint options [optional fields...] - fstype source superoptions
        auto fields = splitFields(line);
        auto separator = std::find(fields.begin(), fields.end(), std::string_view("-"));
        // Six fields come before the "-" and three after it, so the shortest line has 10: in "36
        // 35 8:1 / /mnt rw - ext4 /dev/sda1 rw" the separator is at index 6 and four fields
        // remain, counting itself. Optional fields only move it to the right.
        if (fields.size() < 10 || separator == fields.end() || separator - fields.begin() < 6 ||
            fields.end() - separator < 4)
            continue;
        MountEntry entry;
        auto colon = fields[2].find(':');
        if (colon == std::string_view::npos || !parseNumber(fields[0], entry.mountId) ||
            !parseNumber(fields[1], entry.parentId) || !parseNumber(fields[2].substr(0, colon), entry.major) ||
            !parseNumber(fields[2].substr(colon + 1), entry.minor))
            continue;
        // Unescape only after the split: a mount point with a blank arrives with \040 in it and
        // would fall into two fields if decoded earlier.
        entry.root = unescape(fields[3]);
        entry.mountPoint = unescape(fields[4]);
        entry.options = unescape(fields[5]);
        entry.fsType = unescape(separator[1]);
        entry.source = unescape(separator[2]);
        entry.superOptions = unescape(separator[3]);
        table.push_back(std::move(entry));
    }
    return table;
}

bool isPseudoFileSystem(std::string_view fsType)
{
    // The size is written by hand and must match the list: a larger one would leave empty names at
    // the end, which an empty type would then match.
    static constexpr std::array<std::string_view, 30> kPseudo = {
        "proc",      "sysfs",      "cgroup",     "cgroup2",   "devtmpfs",   "devpts",   "autofs",
        "squashfs",  "tmpfs",      "ramfs",      "securityfs", "debugfs",   "tracefs",  "pstore",
        "bpf",       "mqueue",     "hugetlbfs",  "configfs",  "fusectl",    "binfmt_misc", "efivarfs",
        "rpc_pipefs", "nsfs",      "selinuxfs",  "nfsd",      "fuse.gvfsd-fuse", "fuse.portal", "devfs",
        "usbfs",     "cpuset"};
    return std::find(kPseudo.begin(), kPseudo.end(), fsType) != kPseudo.end();
}

bool isNetworkFileSystem(std::string_view fsType)
{
    static constexpr std::array<std::string_view, 17> kNetwork = {
        "nfs",  "nfs4",      "cifs",      "smb3",     "smbfs",          "ncpfs",      "afs",   "coda",    "9p",
        "ceph", "glusterfs", "fuse.glusterfs", "fuse.sshfs", "fuse.rclone", "fuse.davfs", "davfs", "lustre"};
    return std::find(kNetwork.begin(), kNetwork.end(), fsType) != kNetwork.end();
}

// Needs two passes because a bind mount can stand before the whole mount of its device. With 8:1
// root "/data" first and 8:1 root "/" second, the first is dropped and the second kept; with only
// roots "/a" and "/b", "/a" is kept and `seen` drops "/b".
std::vector<MountEntry> volumeMounts(const std::vector<MountEntry>& table)
{
    // A device counts as listed once a mount of its whole file system ("/" as root) is kept; bind
    // mounts of a folder of it add nothing. A file system only ever bind-mounted in parts (a
    // container's files) is kept at its first mount.
    std::set<std::pair<unsigned, unsigned>> wholeDevices;
    for (const auto& entry : table) {
        if (entry.root == "/" && !isPseudoFileSystem(entry.fsType))
            wholeDevices.insert({entry.major, entry.minor});
    }
    std::vector<MountEntry> volumes;
    std::set<std::pair<unsigned, unsigned>> seen;
    for (const auto& entry : table) {
        if (isPseudoFileSystem(entry.fsType))
            continue;
        const std::pair device{entry.major, entry.minor};
        if (entry.root != "/" && wholeDevices.contains(device))
            continue;
        if (!seen.insert(device).second)
            continue;
        volumes.push_back(entry);
    }
    return volumes;
}

bool isIdentifyingSource(std::string_view source)
{
    if (source.starts_with("/dev/") && source.size() > 5)
        return true;
    if (source.starts_with("//") && source.size() > 2)
        return true;
    // "server:/export" passes with its colon at 6; ":x" and "host:" fail for want of text on one
    // side, and a path such as "/a:b" isn't a share.
    auto colon = source.find(':');
    return colon != std::string_view::npos && colon > 0 && colon + 1 < source.size() && !source.starts_with("/");
}

}  // namespace ov::volumes
