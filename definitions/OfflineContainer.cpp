/*
 * Unpacks chosen members of a password-protected ZIP archive into one folder. The archive is
 * opened and its member list read first; then each member passes the checks of name, kind and size
 * in turn before its bytes are written through a descriptor of the folder. An unwanted member is
 * only noted as skipped, while a failure ends the whole extraction, leaving the files already
 * written for the caller to clear away. An expected name that the archive lacks is not reported,
 * so the caller has to look for it in the result.
 */
#include "definitions/OfflineContainer.h"

#include "platform/fd/UniqueFd.h"
#include "platform/zip/ZipArchive.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>

namespace ov {
namespace {

// The archive layer's errors under the container's domain; the codes are the same.
std::unexpected<Error> asContainerError(const Error& error)
{
    // A code passes through unchanged only from the archive layer's own domain; a time-out there,
    // or an error of another domain, has no counterpart here and becomes CannotOpen.
    auto code = error.code;
    if (error.domain != zip::kZipErrorDomain || code == static_cast<std::int64_t>(zip::ZipErrorKind::TimedOut))
        code = static_cast<std::int64_t>(ContainerErrorKind::CannotOpen);
    return fail(std::string(kContainerErrorDomain), code, error.reason);
}

}  // namespace

Expected<ContainerExtraction> extractContainer(int fd, std::string_view password, const std::filesystem::path& folder,
                                               std::span<const std::string_view> expectedNames,
                                               const ContainerLimits& limits)
{
    auto archive = zip::ZipArchive::open(fd, password, limits.maximumMembers);
    if (!archive)
        return asContainerError(archive.error());
    const UniqueFd folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folderFd)
        return fail(std::string(kContainerErrorDomain), static_cast<std::int64_t>(ContainerErrorKind::CannotWrite),
                    Error::posix(errno, folder.string()).reason);

    ContainerExtraction result;
    std::uint64_t total = 0;
    for (const zip::ZipMember& member : archive->members()) {
        const std::string& name = member.name;
        const bool expected = std::find(expectedNames.begin(), expectedNames.end(), name) != expectedNames.end();
        if (!expected) {
            const bool isPath = name.find('/') != std::string::npos || name == "." || name == "..";
            result.skipped.push_back(zip::shownName(name) +
                                     (isPath ? ": a path, not a top-level name" : ": not a file the import uses"));
            continue;
        }
        if (member.kind != zip::ZipMember::Kind::File) {
            result.skipped.push_back(zip::shownName(name) + ": not a regular file");
            continue;
        }
        // The size the archive declares is checked before anything is written; the limit handed to
        // extract() below is the one that also counts the total.
        if (member.size > limits.maximumMemberBytes)
            return fail(std::string(kContainerErrorDomain), static_cast<std::int64_t>(ContainerErrorKind::TooLarge),
                        fmt::format("{}: beyond {} bytes", name, limits.maximumMemberBytes));
        // The inner min keeps the unsigned subtraction from wrapping. With the default limits and
        // 3 GiB written, 1 GiB remains, so the next member may take min(2, 1) = 1 GiB.
        const std::uint64_t remaining = limits.maximumTotalBytes - std::min(total, limits.maximumTotalBytes);
        auto written = archive->extract(member, folderFd.get(), name, std::min(limits.maximumMemberBytes, remaining));
        if (!written)
            return asContainerError(written.error());
        total += *written;
        result.extracted.push_back(name);
    }
    return result;
}

}  // namespace ov
