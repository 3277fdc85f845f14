/*
 * Prepares a changed copy of a folder out of hard links and puts it in the original's place.
 * Creation checks that a swap is possible, then makes the work folder and fills the staged one;
 * the caller changes files there and notes their names, and those names later decide what is
 * synced and, where no exchange is possible, what is moved one by one. Until a changed file is
 * replaced, both folders share its inode, so a run must put a new file under the name and not
 * write into the old one.
 */
#include "definitions/StagedDatabaseFolder.h"

#include "platform/files/FolderEntries.h"
#include "platform/testhook/TestHook.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace ov {
namespace {

namespace fs = std::filesystem;

// O_NOFOLLOW and O_DIRECTORY refuse a link or a plain file under the name, and the descriptor then
// stays with that folder even if its name is changed afterwards.
Expected<UniqueFd> openFolder(int at, const char* name)
{
    UniqueFd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return failPosix(std::string("open ") + name);
    return fd;
}

Expected<void> giveOwnerAndMode(int fd, const struct stat& like, const std::string& name)
{
    if (::fchown(fd, like.st_uid, like.st_gid) != 0)
        return failPosix("set the owner of " + name);
    // The mask drops the file type and keeps the permission, set-ID and sticky bits: 040755
    // becomes 0755.
    if (::fchmod(fd, like.st_mode & 07777) != 0)
        return failPosix("set the mode of " + name);
    return {};
}

// Fills the empty folder `to` with a hard link of every file of `from`, links as links and folders
// as folders of the same owner and mode.
Expected<void> linkTree(int from, int to)
{
    OV_TRY_ASSIGN(names, folderEntryNames(from));
    for (const std::string& name : names) {
        struct stat info {};
        // Looks at the entry itself and not at a link's target, so that the link branch below can
        // be reached.
        if (::fstatat(from, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return failPosix("look at " + name);
        if (S_ISREG(info.st_mode)) {
            if (::linkat(from, name.c_str(), to, name.c_str(), 0) != 0)
                return failPosix("link " + name);
        } else if (S_ISLNK(info.st_mode)) {
            // Linux keeps a link's target within PATH_MAX bytes.
            std::vector<char> target(PATH_MAX + 1);
            // One byte is held back for the terminator. A length that fills all the rest may be a
            // cut-off target and is refused as EIO.
            const ssize_t length = ::readlinkat(from, name.c_str(), target.data(), target.size() - 1);
            if (length < 0 || static_cast<std::size_t>(length) >= target.size() - 1)
                return failPosix(length < 0 ? errno : EIO, "read the link " + name);
            target[static_cast<std::size_t>(length)] = '\0';
            if (::symlinkat(target.data(), to, name.c_str()) != 0)
                return failPosix("copy the link " + name);
            (void)::fchownat(to, name.c_str(), info.st_uid, info.st_gid, AT_SYMLINK_NOFOLLOW);  // as made is fine
        } else if (S_ISDIR(info.st_mode)) {
            // Made private at first; the original's owner and mode follow once the new folder is
            // open, before its contents are linked in.
            if (::mkdirat(to, name.c_str(), 0700) != 0)
                return failPosix("make " + name);
            OV_TRY_ASSIGN(inner, openFolder(from, name.c_str()));
            OV_TRY_ASSIGN(copy, openFolder(to, name.c_str()));
            OV_TRY(giveOwnerAndMode(copy.get(), info, name));
            OV_TRY(linkTree(inner.get(), copy.get()));
        } else {
            // A socket or a pipe has no place among databases; the staged set goes without it.
            continue;
        }
    }
    return {};
}

Expected<void> syncAt(int folder, const std::string& name)
{
    UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // A name noted as installed may have been removed again later in the run, so its absence
        // is no error.
        if (errno == ENOENT)
            return {};
        return failPosix("open " + name);
    }
    if (::fsync(fd.get()) != 0)
        return failPosix("sync " + name);
    return {};
}

}  // namespace

Expected<StagedDatabaseFolder> StagedDatabaseFolder::create(const fs::path& databaseFolder)
{
    // A path with a trailing slash has an empty last part: "/a/db/" becomes "/a/db", so that
    // parent_path() below gives "/a" and not the folder itself.
    const fs::path live = databaseFolder.has_filename() ? databaseFolder : databaseFolder.parent_path();
    struct stat liveInfo {}, parentInfo {};
    if (::lstat(live.c_str(), &liveInfo) != 0)
        return failPosix("look at " + live.string());
    if (!S_ISDIR(liveInfo.st_mode))
        return failPosix(ENOTDIR, "stage " + live.string() + " (not a folder)");
    if (::lstat(live.parent_path().c_str(), &parentInfo) != 0)
        return failPosix("look at " + live.parent_path().string());
    // A rename cannot cross file systems, and a differing device number shows that the folder is a
    // mount point. Found here, this fails before any work is done.
    if (parentInfo.st_dev != liveInfo.st_dev)
        return failPosix(EXDEV, "stage " + live.string() + " (a file system of its own)");

    OV_TRY_ASSIGN(work, WorkFolder::create(live));
    OV_TRY_ASSIGN(liveFd, openFolder(AT_FDCWD, live.c_str()));
    const std::string name(kStagedFolderName);
    if (::mkdirat(work.descriptor(), name.c_str(), 0700) != 0)
        return failPosix("make " + (work / name).string());
    OV_TRY_ASSIGN(stagedFd, openFolder(work.descriptor(), name.c_str()));
    // The owner and mode belong to the folder that will take the live name, so they are copied
    // before the swap; afterwards the engine would meet the 0700 folder made above.
    OV_TRY(giveOwnerAndMode(stagedFd.get(), liveInfo, live.string()));
    OV_TRY(linkTree(liveFd.get(), stagedFd.get()));
    fs::path staged = work / name;
    return StagedDatabaseFolder(std::move(work), live, std::move(staged));
}

void StagedDatabaseFolder::noteInstalled(std::string_view name)
{
    installed_.emplace(name);
}

void StagedDatabaseFolder::noteRemoved(std::string_view name)
{
    removed_.emplace(name);
}

Expected<void> StagedDatabaseFolder::makeCurrent()
{
    if (!hasChanges())
        return {};
    OV_TRY_ASSIGN(stagedFd, openFolder(AT_FDCWD, staged_.c_str()));
    // Everything put in reaches the disk before the set it belongs to can be seen.
    for (const std::string& name : installed_)
        OV_TRY(syncAt(stagedFd.get(), name));
    // The files' contents were synced above; this sync covers the folder's own entries, which name
    // them.
    if (::fsync(stagedFd.get()) != 0)
        return failPosix("sync " + staged_.string());
    testhook::reached("defs-before-swap");

    OV_TRY_ASSIGN(parentFd, openFolder(AT_FDCWD, live_.parent_path().c_str()));
    const std::string liveName = live_.filename().string();
    const std::string stagedName(kStagedFolderName);
    // Both names must exist, and they trade places in one step. The staged name in the work folder
    // then holds the former live set.
    if (::renameat2(parentFd.get(), liveName.c_str(), work_.descriptor(), stagedName.c_str(), RENAME_EXCHANGE) != 0) {
        // These three codes are taken to mean that the kernel or file system has no exchange;
        // another error is reported and leaves the live folder as it was.
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return failPosix("install " + staged_.string() + " as " + live_.string());
        return renameEachInPlace();
    }
    // The swap is made durable; a folder that cannot be synced does not undo it.
    (void)::fsync(parentFd.get());
    (void)::fsync(work_.descriptor());
    // Without this a second makeCurrent() would still see changes and swap the former set back in.
    installed_.clear();
    removed_.clear();
    testhook::reached("defs-after-swap");
    return {};
}

Expected<void> StagedDatabaseFolder::renameEachInPlace()
{
    OV_TRY_ASSIGN(stagedFd, openFolder(AT_FDCWD, staged_.c_str()));
    OV_TRY_ASSIGN(liveFd, openFolder(AT_FDCWD, live_.c_str()));
    // The union handles a name once even when it was both installed and removed; what the staged
    // folder holds now decides which it is.
    std::set<std::string, std::less<>> names = installed_;
    names.insert(removed_.begin(), removed_.end());
    for (const std::string& name : names) {
        struct stat info {};
        if (::fstatat(stagedFd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            // Each rename replaces one file whole, but a reader may see new and old files side by
            // side until the loop ends.
            if (::renameat(stagedFd.get(), name.c_str(), liveFd.get(), name.c_str()) != 0)
                return failPosix("install " + name);
        } else if (::unlinkat(liveFd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            return failPosix("remove " + name);
        }
    }
    (void)::fsync(liveFd.get());
    installed_.clear();
    removed_.clear();
    return {};
}

}  // namespace ov
