/*
 * Makes a private folder, claims it with a lock and deletes it again, for live objects as well as
 * for leftovers. create and removeAbandoned both go through openAndLock: taking the lock is the
 * claim in the first and the test for a missing owner in the second. An empty path_ means that the
 * object owns nothing, so remove does nothing for it.
 */
#include "definitions/WorkFolder.h"

#include "platform/files/TempFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace ov {
namespace {

// The folder opened without following a link, and locked for this process unless another holds it.
Expected<UniqueFd> openAndLock(const std::filesystem::path& folder)
{
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return failPosix("open " + folder.string());
    // The lock belongs to this opening of the folder, not to the process, so a second open of a
    // folder held by a WorkFolder of the same process fails here as well.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return failPosix("lock " + folder.string());
    return fd;
}

void removeTreeQuietly(const std::filesystem::path& folder)
{
    std::error_code ignored;  // a folder that cannot be removed is left; nothing else depends on it
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace

std::filesystem::path WorkFolder::parentFor(const std::filesystem::path& databaseFolder)
{
    // A trailing slash leaves an empty file name: "/a/db/" becomes "/a/db" first, so both
    // spellings give "/a".
    const auto folder = databaseFolder.has_filename() ? databaseFolder : databaseFolder.parent_path();
    return folder.parent_path();
}

Expected<WorkFolder> WorkFolder::create(const std::filesystem::path& databaseFolder)
{
    std::string prefix(kNamePrefix);
    prefix.pop_back();  // mkdtemp's pattern adds the point
    OV_TRY_ASSIGN(path, makePrivateTempFolder(prefix, parentFor(databaseFolder)));
    auto lock = openAndLock(path);
    if (!lock) {
        removeTreeQuietly(path);
        return std::unexpected(lock.error());
    }
    return WorkFolder(std::move(path), std::move(*lock));
}

std::vector<std::filesystem::path> WorkFolder::removeAbandoned(const std::filesystem::path& databaseFolder)
{
    std::vector<std::filesystem::path> removed;
    const auto parent = parentFor(databaseFolder);
    std::error_code error;
    // If the parent cannot be opened, the iterator starts at its end and the result is empty.
    for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
        const auto name = entry.path().filename().string();
        if (!name.starts_with(kNamePrefix) || name.size() == kNamePrefix.size())
            continue;
        std::error_code statusError;
        if (!entry.is_directory(statusError) || entry.is_symlink(statusError))
            continue;
        // The lock is held while the folder goes, so a run cannot take it over half removed.
        auto lock = openAndLock(entry.path());
        if (!lock)
            continue;
        removeTreeQuietly(entry.path());
        removed.push_back(entry.path());
    }
    return removed;
}

WorkFolder::WorkFolder(WorkFolder&& other) noexcept : path_(std::move(other.path_)), lock_(std::move(other.lock_))
{
    // A moved-from path may still hold text; cleared, it keeps the other object's destructor from
    // deleting the folder now owned here.
    other.path_.clear();
}

WorkFolder& WorkFolder::operator=(WorkFolder&& other) noexcept
{
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        lock_ = std::move(other.lock_);
        other.path_.clear();
    }
    return *this;
}

WorkFolder::~WorkFolder()
{
    remove();
}

void WorkFolder::remove()
{
    if (path_.empty())
        return;
    // Deleted before the lock is dropped, so nobody can claim the folder halfway.
    removeTreeQuietly(path_);
    path_.clear();
    lock_.reset();
}

}  // namespace ov
