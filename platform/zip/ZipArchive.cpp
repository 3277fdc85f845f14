/*
 * Puts a libzip handle behind two steps. open() duplicates the caller's descriptor, reads the
 * member list once and keeps it as plain values; extract() goes back to the same handle with a
 * member's stored index and copies the data out in chunks. An index means something only to the
 * archive that listed it, so a ZipMember must be given back to the ZipArchive it came from.
 */
#include "platform/zip/ZipArchive.h"

#include "platform/fd/UniqueFd.h"
#include "platform/plist/Utf8.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <set>

namespace ov::zip {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

std::unexpected<Error> zipError(ZipErrorKind kind, std::string reason)
{
    return fail(std::string(kZipErrorDomain), static_cast<std::int64_t>(kind), std::move(reason));
}

struct MemberClose {
    void operator()(zip_file_t* member) const { zip_fclose(member); }
};

// The error comes from the archive when opening the member failed and from the member when reading
// it failed. A wrong password that gets past the opening check shows up later as a CRC or inflate
// error, and so as DamagedMember.
std::unexpected<Error> memberReadError(zip_error_t* error, std::string_view name)
{
    const int code = zip_error_code_zip(error);
    const auto kind = code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_NOPASSWD ? ZipErrorKind::WrongPassword
                                                                            : ZipErrorKind::DamagedMember;
    return zipError(kind, shownName(name) + ": " + zip_error_strerror(error));
}

// The member's kind and permissions from the Unix mode in its external attributes. A member made
// elsewhere records none: a name ending in "/" is a folder, any other a file.
void classify(zip_t* archive, ZipMember& member)
{
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    const bool folderName = member.name.ends_with('/');
    member.kind = folderName ? ZipMember::Kind::Folder : ZipMember::Kind::File;
    if (zip_file_get_external_attributes(archive, member.index, 0, &system, &attributes) != 0) {
        member.kind = ZipMember::Kind::Other;
        return;
    }
    if (system != ZIP_OPSYS_UNIX)
        return;
    // The upper 16 bits hold the Unix mode: attributes 0x81A40000 give 0x81A4, octal 100644, a
    // regular file with permissions 0644.
    const mode_t mode = static_cast<mode_t>(attributes >> 16);
    if (mode == 0)
        return;
    member.permissions = mode & 07777;
    // A regular-file mode on a name ending in "/" contradicts itself and falls through to Other,
    // as a symbolic link (octal 120777) does.
    if (S_ISREG(mode) && !folderName)
        member.kind = ZipMember::Kind::File;
    else if (S_ISDIR(mode))
        member.kind = ZipMember::Kind::Folder;
    else
        member.kind = ZipMember::Kind::Other;
}

}  // namespace

std::string shownName(std::string_view name)
{
    std::string shown;
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and each would
    // turn into "?".
    for (char c : displayableUtf8(name))
        shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return shown;
}

void ZipArchive::Close::operator()(::zip* archive) const
{
    // Unlike zip_close(), this writes nothing back and cannot fail, so the handle is freed in one
    // call.
    zip_discard(archive);
}

ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

Expected<ZipArchive> ZipArchive::open(int fd, std::string_view password, std::uint64_t maximumMembers)
{
    // libzip owns the descriptor it is given and closes it, so it gets a duplicate.
    const int archiveFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (archiveFd < 0)
        return zipError(ZipErrorKind::CannotOpen, Error::posix(errno, "archive").reason);
    // A duplicate shares its file offset with the original, so this rewinds the caller's
    // descriptor too.
    if (::lseek(archiveFd, 0, SEEK_SET) < 0) {
        const int error = errno;
        ::close(archiveFd);
        return zipError(ZipErrorKind::CannotOpen, Error::posix(error, "archive").reason);
    }
    int openError = 0;
    std::unique_ptr<::zip, Close> archive(zip_fdopen(archiveFd, ZIP_RDONLY, &openError));
    // libzip takes the descriptor over only when zip_fdopen() succeeds; after a failure the
    // duplicate is still ours to close.
    if (!archive) {
        ::close(archiveFd);
        zip_error_t error;
        zip_error_init_with_code(&error, openError);
        auto failure = zipError(ZipErrorKind::CannotOpen, zip_error_strerror(&error));
        zip_error_fini(&error);
        return failure;
    }
    if (!password.empty()) {
        // A string_view need not end in NUL, which the C call relies on.
        const std::string passwordText(password);
        if (zip_set_default_password(archive.get(), passwordText.c_str()) != 0)
            return zipError(ZipErrorKind::CannotOpen, "the password cannot be set");
    }
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    // The sign is tested before the cast, which would make -1 a huge count. The limit itself is
    // allowed: with 1000, 1000 members pass and 1001 do not.
    if (count < 0 || static_cast<std::uint64_t>(count) > maximumMembers)
        return zipError(ZipErrorKind::TooLarge, std::to_string(count) + " members");

    // Every name first, so a duplicate refuses the archive before anything is written.
    std::vector<ZipMember> members;
    std::set<std::string, std::less<>> names;
    for (zip_int64_t index = 0; index < count; ++index) {
        ZipMember member;
        member.index = static_cast<zip_uint64_t>(index);
        // Raw names are the stored bytes without conversion, so the duplicate test below compares
        // bytes: "a" and "A" differ, and so do "dir" and "dir/".
        const char* name = zip_get_name(archive.get(), member.index, ZIP_FL_ENC_RAW);
        if (!name)
            return zipError(ZipErrorKind::CannotOpen, zip_strerror(archive.get()));
        member.name = name;
        if (!names.emplace(member.name).second)
            return zipError(ZipErrorKind::DuplicateMember, shownName(member.name) + " appears twice");
        zip_stat_t stat;
        zip_stat_init(&stat);
        // A member without a recorded size keeps 0, passes the first size test in extract() and is
        // then held to the limit by the running count.
        if (zip_stat_index(archive.get(), member.index, 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE))
            member.size = stat.size;
        classify(archive.get(), member);
        members.push_back(std::move(member));
    }
    return ZipArchive(std::move(archive), std::move(members));
}

Expected<std::uint64_t> ZipArchive::extract(const ZipMember& member, int folderFd, const std::string& fileName,
                                            std::uint64_t limit,
                                            std::optional<std::chrono::steady_clock::time_point> deadline)
{
    // The declared size is only the archive's claim. This test refuses early, before a file
    // exists; the count of bytes read below enforces the limit.
    if (member.size > limit)
        return zipError(ZipErrorKind::TooLarge, shownName(member.name) + ": beyond " + std::to_string(limit) + " bytes");
    // Opened before the output file is created, so a password refused here leaves no file behind.
    std::unique_ptr<zip_file_t, MemberClose> opened(zip_fopen_index(archive_.get(), member.index, 0));
    if (!opened)
        return memberReadError(zip_get_error(archive_.get()), member.name);

    const UniqueFd out(::openat(folderFd, fileName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return zipError(ZipErrorKind::CannotWrite, Error::posix(errno, shownName(fileName)).reason);

    std::vector<char> buffer(kReadChunk);
    std::uint64_t written = 0;
    for (;;) {
        // Tested before each chunk; a read or write already under way is not interrupted.
        if (deadline && std::chrono::steady_clock::now() >= *deadline)
            return zipError(ZipErrorKind::TimedOut, shownName(member.name) + ": the time limit passed");
        const zip_int64_t count = zip_fread(opened.get(), buffer.data(), buffer.size());
        if (count < 0)
            return memberReadError(zip_file_get_error(opened.get()), member.name);
        if (count == 0)
            break;
        written += static_cast<std::uint64_t>(count);
        // Tested before the chunk is written, so the file never grows past the limit. With full
        // chunks and a limit of 100000, the first 65536 bytes are written and the second read,
        // making 131072, is refused.
        if (written > limit)
            return zipError(ZipErrorKind::TooLarge, shownName(fileName) + ": beyond " + std::to_string(limit) + " bytes");
        // write() may take fewer bytes than asked, so the rest is offered again from where it
        // stopped.
        for (zip_int64_t done = 0; done < count;) {
            const ssize_t n = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(count - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return zipError(ZipErrorKind::CannotWrite, Error::posix(errno, shownName(fileName)).reason);
            done += n;
        }
    }
    if (::fsync(out.get()) != 0)
        return zipError(ZipErrorKind::CannotWrite, Error::posix(errno, shownName(fileName)).reason);
    return written;
}

}  // namespace ov::zip
