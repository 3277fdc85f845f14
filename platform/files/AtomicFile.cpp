/*
 * Replaces a file in one step by writing a temporary file in the target's folder and renaming it
 * over the target. The public functions check the name and settle on a folder descriptor, then
 * hand over to writeInFolder, which creates, fills, sets owner and mode, syncs, closes and
 * renames, in that order. A failure between creation and rename goes through abandon, which
 * removes the temporary and passes the first error on.
 */
#include "platform/files/AtomicFile.h"

#include "platform/random/Random.h"
#include "platform/fd/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ov {
namespace {

// A name that a folder's other users cannot predict: ".<name>.<12 random hex digits>".
std::string temporaryName(const std::string& targetName)
{
    // Keep the name within NAME_MAX even when the target's name is already long.
    return "." + targetName.substr(0, 200) + "." + randomHex(6);
}

// Loops because write may take only part of the data: if it takes 4 of 10 bytes, subspan(4) leaves
// the last 6 for the next round. A signal before any byte was written (EINTR) just repeats the
// call.
Expected<void> writeAll(int fd, std::span<const std::uint8_t> bytes, const std::string& context)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failPosix(context);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Expected<void> writeInFolder(int folder, const std::string& targetName, std::span<const std::uint8_t> bytes,
                             mode_t mode, std::optional<std::pair<uid_t, gid_t>> owner, const std::string& shownAs)
{
    std::string tempName;
    int tempFd = -1;
    // Only a name that already exists is worth another try with a new random one; other errors end
    // the loop at once, and so does the sixteenth attempt.
    for (int attempt = 0; attempt < 16 && tempFd < 0; ++attempt) {
        tempName = temporaryName(targetName);
        // Mode 0600 keeps other users from opening the contents while they are being written; the
        // requested mode is set once the data is in.
        tempFd = ::openat(folder, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (tempFd < 0 && errno != EEXIST)
            break;
    }
    if (tempFd < 0)
        return failPosix("create temporary file for " + shownAs);
    UniqueFd temp(tempFd);

    // The error is built by the caller before this runs, so unlinkat cannot overwrite the errno it
    // reports.
    auto abandon = [&](Error error) -> Expected<void> {
        ::unlinkat(folder, tempName.c_str(), 0);  // best effort; the error that matters is `error`
        return fail(std::move(error));
    };
    const std::string context = "write " + shownAs;
    if (auto written = writeAll(temp.get(), bytes, context); !written)
        return abandon(written.error());
    if (owner && ::fchown(temp.get(), owner->first, owner->second) != 0)
        return abandon(Error::posix(errno, "set the owner of " + shownAs));
    if (::fchmod(temp.get(), mode) != 0)
        return abandon(Error::posix(errno, "set mode of " + shownAs));
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // an incomplete file.
    if (::fsync(temp.get()) != 0)
        return abandon(Error::posix(errno, "sync " + shownAs));
    // After this call temp no longer owns a descriptor, even if close failed, so its destructor
    // closes nothing a second time.
    if (temp.close() != 0)
        return abandon(Error::posix(errno, context));
    // Both names lie in the same folder, so the rename stays within one file system. Once it
    // succeeds the temporary name is gone and there is nothing left for abandon to remove.
    if (::renameat(folder, tempName.c_str(), folder, targetName.c_str()) != 0)
        return abandon(Error::posix(errno, "replace " + shownAs));
    // The new file is in place; syncing the folder makes the rename itself durable. File systems
    // that cannot sync a folder answer EINVAL, which is no failure of the write.
    if (::fsync(folder) != 0 && errno != EINVAL)
        return failPosix("sync the folder of " + shownAs);
    return {};
}

}  // namespace

Expected<void> writeFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                   mode_t mode)
{
    // A path ending in a slash, such as /a/b/, has an empty file name and is refused; a bare name
    // such as x has an empty parent and is written in the current folder.
    const std::string targetName = target.filename().string();
    if (targetName.empty() || targetName == "." || targetName == "..")
        return failPosix(EINVAL, "write " + target.string() + ": not a file name");
    std::filesystem::path folder = target.parent_path();
    if (folder.empty())
        folder = ".";

    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        return failPosix("open folder " + folder.string());
    return writeInFolder(dir.get(), targetName, bytes, mode, std::nullopt, target.string());
}

Expected<void> writeFileAtomicallyAt(int folder, std::string_view name, std::span<const std::uint8_t> bytes, mode_t mode,
                                     std::optional<std::pair<uid_t, gid_t>> owner)
{
    const std::string targetName(name);
    // A slash would let the name lead out of the folder the caller opened. That descriptor is only
    // borrowed and stays open.
    if (targetName.empty() || targetName == "." || targetName == ".." || targetName.find('/') != std::string::npos)
        return failPosix(EINVAL, "write " + targetName + ": not a file name");
    return writeInFolder(folder, targetName, bytes, mode, owner, targetName);
}


Expected<void> writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode)
{
    return writeFileAtomically(
        target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), mode);
}

}  // namespace ov
