/*
 * Unpacks a ZIP archive in two passes. The first turns each member's name into components and adds
 * up the declared sizes, so a bad member stops the work before the disk is touched. The second
 * walks from the root folder's descriptor to each member's parent, making folders on the way, and
 * extracts the file there. Entry i of the checked paths belongs to member i of the archive, so
 * both passes must keep the same order.
 */
#include "scanning/EngineArchive.h"

#include "platform/fd/UniqueFd.h"
#include "platform/zip/ZipArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace ov {
namespace {

std::unexpected<Error> archiveError(EngineArchiveErrorKind kind, std::string reason)
{
    return fail(std::string(kEngineArchiveErrorDomain), static_cast<std::int64_t>(kind), std::move(reason));
}

// The components of a member's name, or nothing when the name is not a relative path of plain
// names (a folder's name ends in "/").
std::optional<std::vector<std::string>> componentsOf(std::string_view name, bool isFolder)
{
    // One slash is dropped: "a/b/" gives "a" and "b", but "a//" keeps an empty last component and
    // is refused. A file's name ending in "/" is refused the same way, since nothing is dropped
    // for it.
    if (isFolder && name.ends_with('/'))
        name.remove_suffix(1);
    if (name.empty() || name.front() == '/')
        return std::nullopt;
    std::vector<std::string> components;
    for (std::size_t start = 0;;) {
        const std::size_t end = name.find('/', start);
        // For "Orvanta3/bin/clamscan" the slashes at 8 and 12 give "Orvanta3" and "bin"; then no
        // slash is found and the rest, "clamscan", ends the loop.
        const std::string_view component = name.substr(start, end == std::string_view::npos ? end : end - start);
        if (component.empty() || component == "." || component == "..")
            return std::nullopt;
        components.emplace_back(component);
        if (end == std::string_view::npos)
            return components;
        start = end + 1;
    }
}

// The folder `name` in `parent`, made (mode 0755) when missing; never through a link.
Expected<UniqueFd> enterFolder(int parent, const std::string& name)
{
    // Members share parent folders, so an existing entry is no error here. It may still be a file
    // or a link; the open below refuses both through O_DIRECTORY and O_NOFOLLOW.
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
        return archiveError(EngineArchiveErrorKind::CannotWrite, Error::posix(errno, zip::shownName(name)).reason);
    UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder)
        return archiveError(EngineArchiveErrorKind::CannotWrite, Error::posix(errno, zip::shownName(name)).reason);
    return folder;
}

}  // namespace

std::filesystem::path engineArchiveSignaturePath(const std::filesystem::path& archive)
{
    // += extends the last component, where /= would begin a new one below the archive's name.
    std::filesystem::path signature = archive;
    signature += kEngineArchiveSignatureSuffix;
    return signature;
}

Expected<void> extractEngineArchive(int fd, const std::filesystem::path& folder, std::string_view topFolder,
                                    std::optional<std::chrono::steady_clock::time_point> deadline,
                                    const EngineArchiveLimits& limits)
{
    OV_TRY_ASSIGN(archive, zip::ZipArchive::open(fd, "", limits.maximumMembers));

    // Every member is checked before anything is written.
    std::vector<std::vector<std::string>> paths;
    std::uint64_t total = 0;
    for (const zip::ZipMember& member : archive.members()) {
        const std::string shown = zip::shownName(member.name);
        if (member.kind == zip::ZipMember::Kind::Other)
            return archiveError(EngineArchiveErrorKind::RefusedMember, shown + ": neither a regular file nor a folder");
        auto components = componentsOf(member.name, member.kind == zip::ZipMember::Kind::Folder);
        // A returned list has at least one component, so front() is valid. Whole components are
        // compared: with the top folder "Orvanta3", "Orvanta3x/bin" is refused.
        if (!components || components->front() != topFolder)
            return archiveError(EngineArchiveErrorKind::RefusedMember,
                                shown + ": not a path inside " + std::string(topFolder) + "/");
        if (member.size > limits.maximumMemberBytes)
            return fail(std::string(zip::kZipErrorDomain), static_cast<std::int64_t>(zip::ZipErrorKind::TooLarge),
                        shown + ": beyond " + std::to_string(limits.maximumMemberBytes) + " bytes");
        // Checked after each addition, so with the default limits the sum is at most 1 GiB plus
        // one member of 256 MiB and cannot wrap.
        total += member.size;
        if (total > limits.maximumTotalBytes)
            return fail(std::string(zip::kZipErrorDomain), static_cast<std::int64_t>(zip::ZipErrorKind::TooLarge),
                        "the members pass " + std::to_string(limits.maximumTotalBytes) + " bytes");
        paths.push_back(std::move(*components));
    }

    const UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root)
        return archiveError(EngineArchiveErrorKind::CannotWrite, Error::posix(errno, folder.string()).reason);
    // Folder modes are set once everything is written, so a folder the archive makes read-only
    // still receives its files.
    std::vector<std::pair<std::filesystem::path, mode_t>> folderModes;
    std::uint64_t written = 0;
    for (std::size_t at = 0; at < paths.size(); ++at) {
        const zip::ZipMember& member = archive.members()[at];
        const std::vector<std::string>& components = paths[at];
        const bool isFolder = member.kind == zip::ZipMember::Kind::Folder;
        // A folder's own last component is entered, and so made, too; a file's is left for the
        // extraction. "Orvanta3/bin/" and "Orvanta3/bin/clamscan" both walk two folders.
        const std::size_t parents = isFolder ? components.size() : components.size() - 1;
        UniqueFd parent;
        int current = root.get();
        std::filesystem::path relative;
        for (std::size_t i = 0; i < parents; ++i) {
            OV_TRY_ASSIGN(entered, enterFolder(current, components[i]));
            parent = std::move(entered);
            // A borrowed number, owned by parent or root, so it must be taken anew after each
            // move.
            current = parent.get();
            relative /= components[i];
        }
        const mode_t permissions = member.permissions & 0777;
        if (isFolder) {
            folderModes.emplace_back(relative, permissions ? permissions : 0755);
            continue;
        }
        // The first pass knew the declared sizes; this bound counts the bytes extraction reported.
        // With 900 MiB written of 1 GiB, the next file may take 124 MiB, not the 256 MiB of the
        // member limit. The inner min keeps the unsigned subtraction from wrapping.
        const std::uint64_t remaining = limits.maximumTotalBytes - std::min(written, limits.maximumTotalBytes);
        OV_TRY_ASSIGN(bytes, archive.extract(member, current, components.back(),
                                             std::min(limits.maximumMemberBytes, remaining), deadline));
        written += bytes;
        // Set explicitly because a mode given when a file is created is cut by the umask. A member
        // with no permission bits recorded gets 0644 instead of becoming unreadable.
        if (::fchmodat(current, components.back().c_str(), permissions ? permissions : 0644, 0) != 0)
            return archiveError(EngineArchiveErrorKind::CannotWrite,
                                Error::posix(errno, zip::shownName(member.name)).reason);
    }
    // Holds the folders the archive lists, in its order, so one listed twice ends with its last
    // mode. Folders merely implied by a file's name keep the mode they were made with.
    for (const auto& [relative, mode] : folderModes) {
        if (::fchmodat(root.get(), relative.c_str(), mode, 0) != 0)
            return archiveError(EngineArchiveErrorKind::CannotWrite, Error::posix(errno, relative.string()).reason);
    }
    return {};
}

}  // namespace ov
