#include "definitions/OfflineContainer.h"

#include "platform/plist/Utf8.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace ov {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

std::unexpected<Error> containerError(ContainerErrorKind kind, std::string reason)
{
    return fail(std::string(kContainerErrorDomain), static_cast<std::int64_t>(kind), std::move(reason));
}

struct ArchiveClose {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct MemberClose {
    void operator()(zip_file_t* member) const { zip_fclose(member); }
};
struct FdClose {
    int fd = -1;
    ~FdClose()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Text of a name that came from the archive, fit for a report line.
std::string shownName(std::string_view name)
{
    std::string shown;
    for (char c : displayableUtf8(name))
        shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return shown;
}

std::unexpected<Error> memberReadError(zip_error_t* error, std::string_view name)
{
    const int code = zip_error_code_zip(error);
    const auto kind = code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_NOPASSWD ? ContainerErrorKind::WrongPassword
                                                                            : ContainerErrorKind::DamagedMember;
    return containerError(kind, fmt::format("{}: {}", shownName(name), zip_error_strerror(error)));
}

bool isLinkOrSpecial(zip_t* archive, zip_uint64_t index)
{
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0)
        return true;
    if (system != ZIP_OPSYS_UNIX)
        return false;
    const mode_t mode = static_cast<mode_t>(attributes >> 16);
    return mode != 0 && !S_ISREG(mode);
}

Expected<std::uint64_t> extractMember(zip_t* archive, zip_uint64_t index, std::string_view name, int folderFd,
                                      std::uint64_t limit)
{
    std::unique_ptr<zip_file_t, MemberClose> member(zip_fopen_index(archive, index, 0));
    if (!member)
        return memberReadError(zip_get_error(archive), name);

    const std::string fileName(name);
    FdClose out{::openat(folderFd, fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0)
        return containerError(ContainerErrorKind::CannotWrite, Error::posix(errno, fileName).reason);

    std::vector<char> buffer(kReadChunk);
    std::uint64_t written = 0;
    for (;;) {
        const zip_int64_t count = zip_fread(member.get(), buffer.data(), buffer.size());
        if (count < 0)
            return memberReadError(zip_file_get_error(member.get()), name);
        if (count == 0)
            break;
        written += static_cast<std::uint64_t>(count);
        if (written > limit)
            return containerError(ContainerErrorKind::TooLarge, fmt::format("{}: beyond {} bytes", fileName, limit));
        for (zip_int64_t done = 0; done < count;) {
            const ssize_t n = ::write(out.fd, buffer.data() + done, static_cast<std::size_t>(count - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return containerError(ContainerErrorKind::CannotWrite, Error::posix(errno, fileName).reason);
            done += n;
        }
    }
    if (::fsync(out.fd) != 0)
        return containerError(ContainerErrorKind::CannotWrite, Error::posix(errno, fileName).reason);
    return written;
}

}  // namespace

Expected<ContainerExtraction> extractContainer(int fd, std::string_view password, const std::filesystem::path& folder,
                                               std::span<const std::string_view> expectedNames,
                                               const ContainerLimits& limits)
{
    // libzip owns the descriptor it is given and closes it, so it gets a duplicate.
    const int archiveFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (archiveFd < 0)
        return containerError(ContainerErrorKind::CannotOpen, Error::posix(errno, "container").reason);
    if (::lseek(archiveFd, 0, SEEK_SET) < 0) {
        const int error = errno;
        ::close(archiveFd);
        return containerError(ContainerErrorKind::CannotOpen, Error::posix(error, "container").reason);
    }
    int openError = 0;
    std::unique_ptr<zip_t, ArchiveClose> archive(zip_fdopen(archiveFd, ZIP_RDONLY, &openError));
    if (!archive) {
        ::close(archiveFd);
        zip_error_t error;
        zip_error_init_with_code(&error, openError);
        auto failure = containerError(ContainerErrorKind::CannotOpen, zip_error_strerror(&error));
        zip_error_fini(&error);
        return failure;
    }
    const std::string passwordText(password);
    if (zip_set_default_password(archive.get(), passwordText.c_str()) != 0)
        return containerError(ContainerErrorKind::CannotOpen, "the password cannot be set");

    FdClose folderFd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (folderFd.fd < 0)
        return containerError(ContainerErrorKind::CannotWrite, Error::posix(errno, folder.string()).reason);

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0 || static_cast<std::uint64_t>(count) > limits.maximumMembers)
        return containerError(ContainerErrorKind::TooLarge, fmt::format("{} members", count));

    // Every name first, so a duplicate refuses the container before anything is written.
    std::set<std::string, std::less<>> names;
    for (zip_int64_t index = 0; index < count; ++index) {
        const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW);
        if (!name)
            return containerError(ContainerErrorKind::CannotOpen, zip_strerror(archive.get()));
        if (!names.emplace(name).second)
            return containerError(ContainerErrorKind::DuplicateMember, fmt::format("{} appears twice", shownName(name)));
    }

    ContainerExtraction result;
    std::uint64_t total = 0;
    for (zip_int64_t index = 0; index < count; ++index) {
        const auto at = static_cast<zip_uint64_t>(index);
        const std::string name = zip_get_name(archive.get(), at, ZIP_FL_ENC_RAW);
        const bool expected = std::find(expectedNames.begin(), expectedNames.end(), name) != expectedNames.end();
        if (!expected) {
            const bool isPath = name.find('/') != std::string::npos || name == "." || name == "..";
            result.skipped.push_back(shownName(name) +
                                     (isPath ? ": a path, not a top-level name" : ": not a file the import uses"));
            continue;
        }
        if (isLinkOrSpecial(archive.get(), at)) {
            result.skipped.push_back(shownName(name) + ": not a regular file");
            continue;
        }
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), at, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) &&
            stat.size > limits.maximumMemberBytes)
            return containerError(ContainerErrorKind::TooLarge,
                                  fmt::format("{}: beyond {} bytes", name, limits.maximumMemberBytes));
        const std::uint64_t remaining = limits.maximumTotalBytes - std::min(total, limits.maximumTotalBytes);
        OV_TRY_ASSIGN(written, extractMember(archive.get(), at, name, folderFd.fd,
                                             std::min(limits.maximumMemberBytes, remaining)));
        total += written;
        result.extracted.push_back(name);
    }
    return result;
}

}  // namespace ov
