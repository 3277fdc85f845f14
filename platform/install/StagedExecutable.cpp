/*
 * Copies a program and its signature out of a user's reach, then puts the pair in place by rename.
 * stage() makes a private folder, opens both sources with the user's rights and passes their
 * descriptors to copyInto, which writes files created by this process. The returned object owns
 * the folder through folder_: moving it hands over that ownership, and destruction deletes
 * whatever is still inside. install() comes last, after the caller has checked the copy at
 * program().
 */
#include "platform/install/StagedExecutable.h"

#include "platform/security/codesign/CodeSignature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace ov::install {
namespace {

// Copies everything from `from` (at most `limit` bytes) into a new file `to`, then flushes it.
Expected<void> copyInto(int from, const std::filesystem::path& to, std::uint64_t limit)
{
    // O_EXCL makes an existing name fail with EEXIST, so the bytes never go into a file or link
    // that someone else put there.
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return failPosix("create " + to.string());
    std::vector<char> buffer(256 * 1024);
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return failPosix("read for " + to.string());
        if (got == 0)
            break;
        // The total is checked before the chunk is written, so the file never grows past the
        // limit. With a limit of 300 KiB, a first read of 256 KiB passes, and a second of 50 KiB
        // brings 306 KiB and fails with EFBIG. A source of exactly the limit is accepted.
        total += static_cast<std::uint64_t>(got);
        if (total > limit)
            return failPosix(EFBIG, "copy " + to.string());
        // write may take fewer bytes than asked, so the rest of the chunk is offered again from
        // where it stopped.
        for (ssize_t done = 0; done < got;) {
            const ssize_t wrote = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(got - done));
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote < 0)
                return failPosix("write " + to.string());
            done += wrote;
        }
    }
    if (::fsync(out.get()) != 0)
        return failPosix("flush " + to.string());
    return {};
}

}  // namespace

Expected<void> copyAsUser(const UserIdentity& user, const std::filesystem::path& source,
                          const std::filesystem::path& to, std::uint64_t limit, int openFlags)
{
    OV_TRY_ASSIGN(from, openRegularFileAsUser(user, source, openFlags));
    return copyInto(from.get(), to, limit);
}

Expected<StagedExecutable> StagedExecutable::stage(const UserIdentity& user, const std::filesystem::path& source,
                                                   const std::filesystem::path& destinationFolder)
{
    // A path ending in a slash has an empty filename, which would leave the copy without a name of
    // its own.
    if (!source.is_absolute() || source.filename().empty())
        return failPosix(EINVAL, "stage " + source.string() + ": not the absolute path of a file");
    // mkdtemp replaces the six X's in place, so from then on the string holds the folder's real
    // path.
    std::string pattern = (destinationFolder / ".staging-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return failPosix("make a staging folder in " + destinationFolder.string());
    // mkdtemp makes it 0700 and root's.
    StagedExecutable staged(pattern, destinationFolder, std::filesystem::path(pattern) / source.filename());

    // From here each early return destroys the staged object, which removes the folder and a
    // partial copy with it.
    OV_TRY_ASSIGN(program, openRegularFileAsUser(user, source, O_RDONLY));
    OV_TRY(copyInto(program.get(), staged.program_, kMaxStagedProgramBytes));
    const std::filesystem::path signature = codesign::signaturePathFor(source);
    auto signatureFd = openRegularFileAsUser(user, signature, O_RDONLY | O_NOFOLLOW);
    // No signature: the copy is unsigned, which its check tells.
    if (!signatureFd && signatureFd.error().domain == kPosixErrorDomain && signatureFd.error().code == ENOENT)
        return staged;
    // Only ENOENT counts as unsigned; a signature that exists but can't be opened fails the
    // staging.
    if (!signatureFd)
        return std::unexpected(signatureFd.error());
    OV_TRY(copyInto(signatureFd->get(), codesign::signaturePathFor(staged.program_), codesign::kMaxSignatureBytes));
    return staged;
}

StagedExecutable::StagedExecutable(StagedExecutable&& other) noexcept
    : folder_(std::move(other.folder_)), destination_(std::move(other.destination_)), program_(std::move(other.program_))
{
    // A moved-from path has no guaranteed value, so it is emptied to keep the old object's
    // destructor from deleting the folder now owned by the new one.
    other.folder_.clear();
}

StagedExecutable::~StagedExecutable()
{
    if (folder_.empty())
        return;
    // Only the two copies can be in it; the folder is root's alone.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

Expected<void> StagedExecutable::install(std::string_view name, mode_t mode)
{
    // An unsigned copy can't be installed: chown fails on the missing signature before the
    // destination is touched.
    const std::filesystem::path signature = codesign::signaturePathFor(program_);
    for (const std::filesystem::path& file : {program_, signature}) {
        if (::chown(file.c_str(), 0, 0) != 0)
            return failPosix("chown " + file.string());
    }
    // The mode is set after the owner because chown can clear set-user-ID and set-group-ID bits.
    if (::chmod(program_.c_str(), mode) != 0)
        return failPosix("chmod " + program_.string());
    if (::chmod(signature.c_str(), 0644) != 0)
        return failPosix("chmod " + signature.string());
    const std::filesystem::path target = destination_ / std::string(name);
    if (::rename(signature.c_str(), codesign::signaturePathFor(target).c_str()) != 0)
        return failPosix("rename into " + codesign::signaturePathFor(target).string());
    if (::rename(program_.c_str(), target.c_str()) != 0)
        return failPosix("rename into " + target.string());
    return {};
}

}  // namespace ov::install
