/*
 * Opens and removes things by absolute path one component at a time, each step relative to the
 * descriptor of the folder before it, so links are noticed rather than silently followed.
 * walkToFolder does the walking; itemInFolder uses it for the parent and returns that folder with
 * the last name, which is not looked up. removeTreeAt builds on this and deletes from the bottom
 * up. The policy decides whether a link on the way ends the walk or is expanded into further
 * components.
 */
#include "platform/files/FolderWalk.h"

#include "platform/files/FolderEntries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <iterator>

namespace ov {
namespace {

namespace fs = std::filesystem;

// Links followed on one walk at the most, as the kernel's own limit for a path.
constexpr int kMaxLinks = 40;

// Looks at the entry itself, so a link is reported as a link and not as its target.
bool lstatAt(int folder, const std::string& name, struct stat& info)
{
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// Returns a plain descriptor or -1 with errno set; the caller must take ownership.
int openChildFolder(int folder, const std::string& name)
{
    return ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The components of a path, without empty ones and ".".
std::deque<std::string> componentsOf(const fs::path& path)
{
    std::deque<std::string> components;
    for (const fs::path& component : path.relative_path()) {
        std::string name = component.string();
        if (!name.empty() && name != ".")
            components.push_back(std::move(name));
    }
    return components;
}

// The target of the link `name` in `folder` when the policy lets the walk pass it.
std::optional<std::string> passableLinkTarget(int folder, const std::string& name, const struct stat& link,
                                              LinkPolicy policy)
{
    if (policy != LinkPolicy::FollowSystemLinks || link.st_uid != 0)
        return std::nullopt;
    // A root-owned link counts only in a root-owned folder that neither group nor others can
    // write, since elsewhere another user could rename or replace entries.
    struct stat holder {};
    if (::fstat(folder, &holder) != 0 || holder.st_uid != 0 || (holder.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::nullopt;
    // One byte more than the reported size: for a size of 5, a length of 5 fits, while 6 fills the
    // buffer, which means the link has grown and may be cut off, so it is refused.
    std::string target(static_cast<std::size_t>(link.st_size) + 1, '\0');
    const ssize_t length = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size())
        return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    return target;
}

Expected<UniqueFd> walkToFolder(const fs::path& folder, bool create, LinkPolicy policy)
{
    const fs::path normal = folder.lexically_normal();
    if (!normal.is_absolute())
        return failPosix(EINVAL, "open " + folder.string() + " (not an absolute path)");
    UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current)
        return failPosix("open /");
    // Works as a queue: a followed link puts its target's components in front of those still to
    // come.
    std::deque<std::string> pending = componentsOf(normal);
    fs::path reached = "/";
    int linksFollowed = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.front());
        pending.pop_front();
        if (name == "..") {
            // Only a followed link's target names "..": the physical parent, never a link.
            current.reset(openChildFolder(current.get(), ".."));
            if (!current)
                return failPosix("open " + reached.string() + "/..");
            reached = reached.parent_path();
            continue;
        }
        reached /= name;
        int next = openChildFolder(current.get(), name);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST means someone else made the entry in the meantime; the second open still
            // refuses it if it is a link.
            if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
                return failPosix("create " + reached.string());
            next = openChildFolder(current.get(), name);
        }
        if (next < 0) {
            // O_NOFOLLOW on a link answers ELOOP, or ENOTDIR with O_DIRECTORY: say which.
            const int error = errno;
            struct stat info {};
            // lstatAt can change errno, so the checks and the message use the value saved from the
            // open.
            const bool isLink = (error == ELOOP || error == ENOTDIR) && lstatAt(current.get(), name, info) &&
                                S_ISLNK(info.st_mode);
            if (!isLink)
                return failPosix(error, "open " + reached.string());
            const std::optional<std::string> target = passableLinkTarget(current.get(), name, info, policy);
            // The limit also ends links that point at each other: 40 are followed, the 41st fails.
            if (!target || ++linksFollowed > kMaxLinks)
                return failPosix(ELOOP, "open " + reached.string() + " (a symbolic link)");
            const fs::path targetPath(*target);
            std::deque<std::string> expanded = componentsOf(targetPath);
            if (targetPath.is_absolute()) {
                current.reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (!current)
                    return failPosix("open /");
                reached = "/";
            } else {
                // The link's own name comes off again, because a relative target starts from the
                // folder that holds the link.
                reached = reached.parent_path();
            }
            // For /a/l/b with l pointing to ../c, the queue goes from b to .., c, b, and the walk
            // ends at /c/b.
            pending.insert(pending.begin(), std::make_move_iterator(expanded.begin()),
                           std::make_move_iterator(expanded.end()));
            continue;
        }
        // The child is already open, so its parent can be closed now; the walk holds just the
        // folder it stands in.
        current.reset(next);
    }
    return current;
}

Expected<ItemInFolder> itemInFolder(const fs::path& path, bool createFolder, LinkPolicy policy)
{
    const fs::path normal = path.lexically_normal();
    // Normalising turns /a/b/.. into /a/, which has no file name and is refused, as is the root
    // itself.
    if (!normal.is_absolute() || !normal.has_filename() || normal.filename() == "." || normal.filename() == "..")
        return failPosix(EINVAL, "use " + path.string());
    OV_TRY_ASSIGN(folder, walkToFolder(normal.parent_path(), createFolder, policy));
    return ItemInFolder{std::move(folder), normal.filename().string()};
}

}  // namespace

// Compares whole components of the normalised text without touching the disk: /a/b/c and /a/b
// itself are within /a/b, but /a/bc is not. Links are not resolved.
bool isPathAtOrBelow(const fs::path& path, const fs::path& folder)
{
    const fs::path a = path.lexically_normal();
    const fs::path b = folder.lexically_normal();
    auto at = a.begin();
    for (auto component = b.begin(); component != b.end(); ++component) {
        // A final "/" of the folder gives an empty last component.
        if (component->empty() && std::next(component) == b.end())
            break;
        if (at == a.end() || *at != *component)
            return false;
        ++at;
    }
    return true;
}

// With create, missing folders are made on the way with mode 0755, narrowed by the umask; those
// made before a later failure stay.
Expected<UniqueFd> openFolderNoFollow(const fs::path& folder, bool create)
{
    return walkToFolder(folder, create, LinkPolicy::Refuse);
}

Expected<UniqueFd> openFolderNoFollow(const fs::path& folder, LinkPolicy policy)
{
    return walkToFolder(folder, false, policy);
}

Expected<ItemInFolder> openItemInFolder(const fs::path& path, bool createFolder)
{
    return itemInFolder(path, createFolder, LinkPolicy::Refuse);
}

Expected<ItemInFolder> openItemInFolder(const fs::path& path, LinkPolicy policy)
{
    return itemInFolder(path, false, policy);
}

// Calls itself for each entry and removes the folder once it is empty. A failure stops the work at
// once, with what was deleted so far gone and removedAny telling whether that was anything.
Expected<void> removeTree(int folder, const std::string& name, bool& removedAny)
{
    struct stat info {};
    if (!lstatAt(folder, name, info))
        return failPosix("look at " + name);
    if (S_ISDIR(info.st_mode)) {
        // If the folder was swapped for a link since the look above, this open fails instead of
        // leading the removal elsewhere.
        UniqueFd inner(openChildFolder(folder, name));
        if (!inner)
            return failPosix("open " + name);
        // All names are read before the first removal, so deleting does not disturb the listing.
        OV_TRY_ASSIGN(entries, folderEntryNames(inner.get()));
        for (const std::string& entry : entries)
            OV_TRY(removeTree(inner.get(), entry, removedAny));
        if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0)
            return failPosix("remove " + name);
        removedAny = true;
        return {};
    }
    // Unlinking a symbolic link removes the link and leaves its target alone.
    if (::unlinkat(folder, name.c_str(), 0) != 0)
        return failPosix("remove " + name);
    removedAny = true;
    return {};
}

// The policy covers only the way to the parent folder; a link as the last item is itself removed.
// An item that does not exist is a failure with ENOENT.
Expected<void> removeTreeAt(const fs::path& path, LinkPolicy policy)
{
    OV_TRY_ASSIGN(item, openItemInFolder(path, policy));
    bool removedAny = false;
    return removeTree(item.folder.get(), item.name, removedAny);
}

}  // namespace ov
