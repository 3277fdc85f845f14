/*
 * Moves, removes and trashes items named by an open folder and a single name. A move is tried as
 * one rename; when that reports another file system (EXDEV) and copying is allowed, copyAsPartial
 * builds and checks a copy under a random name in the destination folder, placeCopy gives it its
 * final name, and removeCopiedSource deletes the original last. That order must stay: the original
 * is untouched until a complete copy stands under its final name. Moves use RENAME_NOREPLACE, so
 * an item that appears at the destination meanwhile is not overwritten. trashAsUser goes its own
 * way: it prepares its paths beforehand and lets openAsUser run the system calls, with a rename
 * and no copying.
 */
#include "helper-daemon/FileServices.h"

#include "platform/files/FolderEntries.h"
#include "platform/random/Random.h"
#include "platform/plist/Value.h"
#include "platform/testhook/TestHook.h"
#include "platform/xattr/ExtendedAttributes.h"
#include "scanning/FreedesktopTrash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace ov {

namespace {

namespace fs = std::filesystem;

// With this limit the names tried run from "name" through "name.1" up to "name.9999".
constexpr int kMaxFreeNameTries = 10000;
// Also bounds the work done ahead in trashAsUser, which builds two paths for each of the 256
// candidates before it starts the move.
constexpr int kMaxTrashNameTries = 256;
constexpr std::string_view kPartialCopyPrefix = ".orvanta-copy-";
// Written as 32 hex digits; with the 14 characters of the prefix a partial-copy name is 46
// characters long, which isPartialCopyName checks.
constexpr std::size_t kPartialCopyRandomBytes = 16;
constexpr std::string_view kRemovalAsidePrefix = ".orvanta-removing-";

// These codes live in their own domain, apart from the errno values of failPosix, so a caller has
// to compare the domain before the code.
std::unexpected<Error> moveError(std::int64_t code, std::string reason)
{
    return fail(std::string(kMoveFileErrorDomain), code, std::move(reason));
}

// Looks at a link itself, so a dangling link counts as present. On false, errno still holds the
// reason for the caller's failPosix.
bool lstatAt(int folder, const std::string& name, struct stat& info)
{
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

Expected<void> copyAttributes(int from, int to)
{
    // Attributes this file system keeps none of, or that a link cannot carry, are not an error.
    auto names = xattr::list(from);
    if (!names) {
        if (names.error().domain == xattr::kXattrErrorDomain && names.error().code == xattr::kNotSupported)
            return {};
        return std::unexpected(names.error());
    }
    // Only the listing above is lenient. An attribute that was listed but cannot be read or set
    // fails the whole copy, and the original then stays where it is.
    for (const std::string& name : *names) {
        OV_TRY_ASSIGN(value, xattr::get(from, name));
        OV_TRY(xattr::set(to, name, value));
    }
    return {};
}

// Owner first (a change of owner clears the set-id bits), then mode and times.
Expected<void> copyOwnerModeTimes(int to, const struct stat& info, const std::string& name)
{
    if (::fchown(to, info.st_uid, info.st_gid) != 0)
        return failPosix("set the owner of " + name);
    // The mask drops the file type and keeps the permissions with the set-id and sticky bits:
    // 0100755 becomes 0755, 0104755 becomes 04755.
    if (::fchmod(to, info.st_mode & 07777) != 0)
        return failPosix("set the mode of " + name);
    // Access time, then modification time, the order futimens expects.
    const std::array<timespec, 2> times = {info.st_atim, info.st_mtim};
    if (::futimens(to, times.data()) != 0)
        return failPosix("set the times of " + name);
    return {};
}

// Reads with pread at explicit offsets, so it starts at byte 0 although copying has left both
// descriptors at their ends. A file of 100000 bytes is typically compared as 65536 bytes at 0 and
// 34464 at 65536; the empty read at 100000 then ends it with success.
Expected<void> sameBytes(int a, int b, const std::string& name)
{
    std::vector<char> left(64 * 1024);
    std::vector<char> right(left.size());
    for (off_t offset = 0;;) {
        const ssize_t readLeft = ::pread(a, left.data(), left.size(), offset);
        if (readLeft < 0)
            return failPosix("verify " + name);
        std::size_t readRight = 0;
        // pread may return less than asked. If the left side gave 100 bytes and the right gives
        // 60, the next round asks for 40 at offset + 60, so that equal ranges are compared.
        while (readRight < static_cast<std::size_t>(readLeft)) {
            const ssize_t n = ::pread(b, right.data() + readRight, static_cast<std::size_t>(readLeft) - readRight,
                                      offset + static_cast<off_t>(readRight));
            if (n < 0)
                return failPosix("verify " + name);
            if (n == 0)
                break;
            readRight += static_cast<std::size_t>(n);
        }
        // A copy that ends early leaves readRight smaller than readLeft and counts as different.
        // The size test comes first, so memcmp runs only over bytes that both buffers hold.
        if (readRight != static_cast<std::size_t>(readLeft) || std::memcmp(left.data(), right.data(), readRight) != 0)
            return failPosix(EIO, "verify the copy of " + name);
        if (readLeft == 0)
            return {};
        offset += readLeft;
    }
}

// Copies one item of `fromFolder` to the new name `toName` of `toFolder`. `created` tells
// whether something was made at the destination (so that a failure can remove it again).
Expected<void> copyTree(int fromFolder, const std::string& name, int toFolder, const std::string& toName,
                        bool& created)
{
    // Taken before anything is read, so the access time later put on the copy is the one from
    // before the copying. It also settles the item's type, with links not followed.
    struct stat info {};
    if (!lstatAt(fromFolder, name, info))
        return failPosix("look at " + name);
    if (S_ISREG(info.st_mode)) {
        // Without blocking, and the same file that was looked at: one swapped for a named pipe
        // since would otherwise hold the move until someone writes to it.
        UniqueFd in(::openat(fromFolder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        struct stat opened {};
        if (!in || ::fstat(in.get(), &opened) != 0)
            return failPosix("open " + name);
        // Inode numbers are unique only within one device, so both numbers have to match.
        if (!S_ISREG(opened.st_mode) || opened.st_ino != info.st_ino || opened.st_dev != info.st_dev)
            return failPosix(EAGAIN, "copy " + name + " (it changed while it was copied)");
        // O_EXCL makes a taken name fail with `created` still false, which copyAsPartial needs to
        // tell a name clash from a failed copy. Mode 0600 keeps the bytes private until the real
        // mode is set, and reading is needed for sameBytes.
        UniqueFd out(::openat(toFolder, toName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out)
            return failPosix("create " + toName);
        created = true;
        std::vector<char> buffer(64 * 1024);
        while (true) {
            const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
            if (n < 0)
                return failPosix("read " + name);
            if (n == 0)
                break;
            // write may take less than it was given: if 40000 of 65536 bytes are taken, the next
            // round writes the remaining 25536 from position 40000.
            for (ssize_t written = 0; written < n;) {
                const ssize_t w = ::write(out.get(), buffer.data() + written, static_cast<std::size_t>(n - written));
                if (w < 0)
                    return failPosix("write " + toName);
                written += w;
            }
            testhook::reached("move-copying");
        }
        OV_TRY(sameBytes(in.get(), out.get(), name));
        OV_TRY(copyAttributes(in.get(), out.get()));
        OV_TRY(copyOwnerModeTimes(out.get(), info, toName));
        // One sync for the bytes and the attributes: the copy is on the disk before it is named.
        if (::fsync(out.get()) != 0)
            return failPosix("write " + toName);
        return {};
    }
    if (S_ISDIR(info.st_mode)) {
        UniqueFd in(::openat(fromFolder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!in)
            return failPosix("open " + name);
        // Private to the owner while it is being filled; the source's mode comes only after the
        // entries.
        if (::mkdirat(toFolder, toName.c_str(), 0700) != 0)
            return failPosix("create " + toName);
        created = true;
        UniqueFd out(::openat(toFolder, toName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!out)
            return failPosix("open " + toName);
        OV_TRY_ASSIGN(entries, folderEntryNames(in.get()));
        for (const std::string& entry : entries) {
            // The inner result is not needed: the outermost folder is already marked as created,
            // and copyAsPartial removes the whole tree from there.
            bool inner = false;
            // Each folder level keeps its two descriptors open during the recursion, so a tree 100
            // folders deep holds about 200 at once.
            OV_TRY(copyTree(in.get(), entry, out.get(), entry, inner));
        }
        // Has to follow the entries: creating them changes the folder's modification time, which
        // would overwrite the copied one.
        OV_TRY(copyAttributes(in.get(), out.get()));
        OV_TRY(copyOwnerModeTimes(out.get(), info, toName));
        if (::fsync(out.get()) != 0)
            return failPosix("write " + toName);
        return {};
    }
    if (S_ISLNK(info.st_mode)) {
        // One spare byte is for the terminator, the other shows a target that grew since the
        // lstat. With a size of 10 the buffer has 12 bytes and readlinkat may fill 11; a result of
        // 10 is accepted, 11 may be cut off and is refused with EIO.
        std::vector<char> target(static_cast<std::size_t>(info.st_size) + 2);
        const ssize_t length = ::readlinkat(fromFolder, name.c_str(), target.data(), target.size() - 1);
        if (length < 0 || static_cast<std::size_t>(length) >= target.size() - 1)
            return failPosix(length < 0 ? errno : EIO, "read the link " + name);
        target[static_cast<std::size_t>(length)] = '\0';
        if (::symlinkat(target.data(), toFolder, toName.c_str()) != 0)
            return failPosix("create the link " + toName);
        created = true;
        // Owner and times are set by name, without following, because the link was never opened; a
        // link's own mode is not used on Linux.
        if (::fchownat(toFolder, toName.c_str(), info.st_uid, info.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
            return failPosix("set the owner of " + toName);
        const std::array<timespec, 2> times = {info.st_atim, info.st_mtim};
        if (::utimensat(toFolder, toName.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) != 0)
            return failPosix("set the times of " + toName);
        return {};
    }
    // Sockets, pipes and devices end here. One of them inside a folder fails the copy of the whole
    // folder, before the original is touched.
    return failPosix(ENOTSUP, "copy " + name + " (neither a file, a folder nor a link)");
}

// Copies the item into `toFolder` under a fresh partial-copy name: whole, verified, with its
// attributes, marked and synced. Returns that name.
Expected<std::string> copyAsPartial(const ItemInFolder& from, int toFolder, const CopyingMove& copying)
{
    for (int attempt = 0;; ++attempt) {
        // At most four names are tried: a clash on attempts 0, 1 and 2 goes round again, on
        // attempt 3 EEXIST is returned.
        const std::string partial = std::string(kPartialCopyPrefix) + randomHex(kPartialCopyRandomBytes);
        bool created = false;
        if (auto copied = copyTree(from.folder.get(), from.name, toFolder, partial, created); !copied) {
            bool ignored = false;
            // When false, nothing was made, and the name belongs to an item that must not be
            // deleted. An EEXIST from deeper inside the tree arrives with true, so it is cleaned
            // up and not retried.
            if (created)
                (void)removeTree(toFolder, partial, ignored);
            // A random name already taken is tried once more; anything else is the copy's failure.
            if (!created && copied.error().domain == kPosixErrorDomain && copied.error().code == EEXIST && attempt < 3)
                continue;
            return std::unexpected(copied.error());
        }
        // Runs while the copy still has its partial name, so an item that can be opened carries
        // its mark before it appears under its final name.
        if (copying.markCopy) {
            // A link carries no attributes: it stays unmarked.
            UniqueFd copy(::openat(toFolder, partial.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (copy) {
                copying.markCopy(copy.get());
                (void)::fsync(copy.get());
            }
        }
        (void)::fsync(toFolder);
        testhook::reached("move-copied");
        return partial;
    }
}

// Gives the whole copy its name, never replacing an item, and makes the rename durable.
Expected<void> placeCopy(int toFolder, const std::string& partial, const std::string& name)
{
    // The check for an existing item and the rename are one step in the kernel. EEXIST leaves the
    // partial copy in place: moveItemNoReplace then deletes it, moveIntoFolderUnderFreeName tries
    // it under the next name.
    if (::renameat2(toFolder, partial.c_str(), toFolder, name.c_str(), RENAME_NOREPLACE) != 0)
        return failPosix("move the copy to " + name);
    (void)::fsync(toFolder);  // a folder that cannot be synced does not undo the rename
    testhook::reached("move-placed");
    return {};
}

// Removes the source of a copy placed as `placed` in `toFolder`. See moveItemNoReplace for what
// happens when it cannot be removed.
Expected<void> removeCopiedSource(const ItemInFolder& from, int toFolder, const std::string& placed,
                                  const CopyingMove& copying)
{
    // For the failures in which the original is still whole. Best effort: what cannot be removed
    // stays, and the caller gets the error about the original.
    const auto removeCopy = [&] {
        bool ignored = false;
        (void)removeTree(toFolder, placed, ignored);
    };
    struct stat info {};
    if (!lstatAt(from.folder.get(), from.name, info)) {
        const Error error = Error::posix(errno, "look at " + from.name);
        removeCopy();
        return moveError(kMoveSourceNotRemovedCode,
                         "The original could not be removed, so it stays and the copy was removed: " + error.reason);
    }
    // Holds the name the original has at the moment, which changes once a folder has been set
    // aside.
    std::string removing = from.name;
    if (S_ISDIR(info.st_mode)) {
        // A folder goes in many steps: first it leaves its name in one.
        const std::string aside = removalAsideName(copying.asideTag.empty() ? randomHex(kPartialCopyRandomBytes)
                                                                            : copying.asideTag);
        // If the process stops during the removal, the half-emptied folder is under the aside name
        // and not under the original one. A leftover with the same aside name makes this fail, and
        // the original stays as it was.
        if (::renameat2(from.folder.get(), from.name.c_str(), from.folder.get(), aside.c_str(), RENAME_NOREPLACE) != 0) {
            const Error error = Error::posix(errno, "remove " + from.name);
            removeCopy();
            return moveError(kMoveSourceNotRemovedCode,
                             "The original could not be removed, so it stays and the copy was removed: " +
                                 error.reason);
        }
        testhook::reached("move-source-aside");
        removing = aside;
    }
    // Decides which side is kept after a failure. For a folder with a, b and c, a failure before
    // anything went leaves the original whole, so the copy is dropped; once a is gone, only the
    // copy is complete and it has to stay.
    bool removedAny = false;
    if (auto removed = removeTree(from.folder.get(), removing, removedAny); !removed) {
        // What is left of the original goes back to its name.
        if (removing != from.name)
            (void)::renameat2(from.folder.get(), removing.c_str(), from.folder.get(), from.name.c_str(),
                              RENAME_NOREPLACE);
        if (!removedAny) {
            removeCopy();
            return moveError(kMoveSourceNotRemovedCode,
                             "The original could not be removed, so it stays and the copy was removed: " +
                                 removed.error().reason);
        }
        // Same code as the failures above, but here the destination holds the complete item. The
        // code alone does not tell a caller whether a copy exists.
        return moveError(kMoveSourceNotRemovedCode,
                         "Part of the original could not be removed; the complete copy is kept at " + placed + ": " +
                             removed.error().reason);
    }
    (void)::fsync(from.folder.get());
    testhook::reached("move-source-removed");
    return {};
}

}  // namespace

// Needs the prefix, the exact length and lowercase hex digits, so a user's file called
// ".orvanta-copy-notes" does not match.
bool isPartialCopyName(std::string_view name)
{
    if (!name.starts_with(kPartialCopyPrefix) || name.size() != kPartialCopyPrefix.size() + 2 * kPartialCopyRandomBytes)
        return false;
    const std::string_view digits = name.substr(kPartialCopyPrefix.size());
    return std::all_of(digits.begin(), digits.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The same tag gives the same name, so a caller that passed its own asideTag can work out where an
// interrupted removal left the folder.
std::string removalAsideName(std::string_view tag)
{
    return std::string(kRemovalAsidePrefix) + std::string(tag);
}

// After a failure part of a folder may already be gone; the flag that would tell so is dropped
// here.
Expected<void> removeItem(const ItemInFolder& item)
{
    bool ignored = false;
    return removeTree(item.folder.get(), item.name, ignored);
}

Expected<void> moveItemNoReplace(const ItemInFolder& from, const ItemInFolder& to, bool allowCopy,
                                 const CopyingMove& copying)
{
    if (::renameat2(from.folder.get(), from.name.c_str(), to.folder.get(), to.name.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    // Only EXDEV leads to the copy. Any other errno, such as EEXIST for a taken name, is returned
    // with nothing changed.
    if (errno != EXDEV || !allowCopy)
        return failPosix("move " + from.name + " to " + to.name);

    // Another file system: copy, verify, and only then remove the source.
    struct stat existing {};
    // EXDEV does not tell whether the name is taken, and this look spares a long copy that could
    // not be placed. It is no guarantee; placeCopy decides.
    if (lstatAt(to.folder.get(), to.name, existing))
        return failPosix(EEXIST, "move " + from.name + " to " + to.name);
    OV_TRY_ASSIGN(partial, copyAsPartial(from, to.folder.get(), copying));
    if (auto placed = placeCopy(to.folder.get(), partial, to.name); !placed) {
        // The original has not been touched yet, so dropping the partial copy brings back the
        // state before the call.
        bool ignored = false;
        (void)removeTree(to.folder.get(), partial, ignored);
        return std::unexpected(placed.error());
    }
    return removeCopiedSource(from, to.folder.get(), to.name, copying);
}

Expected<void> moveFileToURL(const fs::path& source, const fs::path& destination)
{
    // Done on the text alone: "/q/a/../b" becomes "/q/b", while "/q/" has no file name and is
    // refused below with EINVAL.
    const fs::path normal = destination.lexically_normal();
    if (!normal.is_absolute() || !normal.has_filename())
        return failPosix(EINVAL, "move to " + destination.string());
    const fs::path folder = normal.parent_path();
    // Something at the folder that is not a folder (a link included) is the command's own error.
    struct stat info {};
    // A missing folder passes this test and is left to openItemInFolder.
    if (::lstat(folder.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
        return moveError(kMoveFolderNotAFolderCode, "Quarantine path exists but it's not a folder");
    OV_TRY_ASSIGN(to, openItemInFolder(normal, true));
    OV_TRY_ASSIGN(from, openItemInFolder(source));
    return moveItemNoReplace(from, to);
}

// With "a.txt" and "a.txt.1" present the answer is "a.txt.2". It holds only for the moment of the
// look, as nothing reserves the name; the move that follows must itself refuse to replace.
Expected<std::string> firstFreeName(int folder, const std::string& name)
{
    for (int n = 0; n < kMaxFreeNameTries; ++n) {
        std::string candidate = n == 0 ? name : name + "." + std::to_string(n);
        struct stat info {};
        // A name shaped like a partial copy is not handed out, as isPartialCopyName could not tell
        // the item from an unfinished copy. With ".1" added the length no longer fits, so that
        // candidate is allowed.
        if (!isPartialCopyName(candidate) && !lstatAt(folder, candidate, info))
            return candidate;
    }
    return failPosix(EEXIST, "find a free name for " + name);
}

Expected<fs::path> moveIntoFolderUnderFreeName(const fs::path& source, const fs::path& folder, bool allowCopy,
                                               const CopyingMove& copying)
{
    OV_TRY_ASSIGN(from, openItemInFolder(source));
    OV_TRY_ASSIGN(into, openFolderNoFollow(folder, true));
    // Made once, on the first name that turns out to be on another file system; it keeps its
    // partial-copy name while a free name is found for it.
    std::optional<std::string> partial;
    const auto removePartial = [&] {
        bool ignored = false;
        if (partial)
            (void)removeTree(into.get(), *partial, ignored);
    };
    for (int n = 0; n < kMaxFreeNameTries; ++n) {
        const std::string name = n == 0 ? from.name : from.name + "." + std::to_string(n);
        struct stat info {};
        if (isPartialCopyName(name) || lstatAt(into.get(), name, info))
            continue;
        // Tried for each candidate until the first EXDEV. From then on the finished copy is
        // renamed, so a large item is copied once however many names are taken.
        if (!partial) {
            if (::renameat2(from.folder.get(), from.name.c_str(), into.get(), name.c_str(), RENAME_NOREPLACE) == 0)
                return folder.lexically_normal() / name;
            // Someone took the name after the look above; go on to the next number.
            if (errno == EEXIST)
                continue;
            if (errno != EXDEV || !allowCopy)
                return failPosix("move " + from.name + " to " + name);
            OV_TRY_ASSIGN(copy, copyAsPartial(from, into.get(), copying));
            partial = std::move(copy);
        }
        if (auto placed = placeCopy(into.get(), *partial, name); !placed) {
            // The copy keeps its partial name and is offered again under the next one: if "a.txt"
            // was taken meanwhile, it becomes "a.txt.1".
            if (placed.error().code == EEXIST)
                continue;
            removePartial();
            return std::unexpected(placed.error());
        }
        // The partial name no longer exists here, so removePartial is not needed. An error from
        // this call can still mean that the complete copy stays under `name`.
        OV_TRY(removeCopiedSource(from, into.get(), name, copying));
        return folder.lexically_normal() / name;
    }
    removePartial();
    return failPosix(EEXIST, "find a free name for " + from.name);
}

Expected<void> emptyFolder(const fs::path& folder, std::optional<uid_t> onlyOwnedBy)
{
    auto opened = openFolderNoFollow(folder);
    // A folder that does not exist is made, and being new it is already empty. mkdirat makes only
    // this last level.
    if (!opened && opened.error().domain == kPosixErrorDomain && opened.error().code == ENOENT) {
        OV_TRY_ASSIGN(parent, openItemInFolder(folder));
        if (::mkdirat(parent.folder.get(), parent.name.c_str(), 0755) != 0)
            return failPosix("create " + folder.string());
        return {};
    }
    if (!opened)
        return std::unexpected(opened.error());
    OV_TRY_ASSIGN(entries, folderEntryNames(opened->get()));
    for (const std::string& entry : entries) {
        struct stat info {};
        if (!lstatAt(opened->get(), entry, info))
            continue;
        // Only the owner of the direct entry is compared. A folder that passes is removed with its
        // contents, whoever owns them.
        if (onlyOwnedBy && info.st_uid != *onlyOwnedBy)
            continue;
        // One entry that cannot be removed does not stop the others, so success does not prove
        // that the folder is empty.
        bool ignored = false;
        (void)removeTree(opened->get(), entry, ignored);
    }
    return {};
}

Expected<fs::path> trashAsUser(const UserIdentity& user, const fs::path& file)
{
    if (user.home.empty())
        return fail(std::string(kTrashErrorDomain), kNoTrashForFile, "The user " + user.name + " has no home folder.");
    OV_TRY_ASSIGN(from, openItemInFolder(file));
    struct stat info {};
    if (!lstatAt(from.folder.get(), from.name, info))
        return failPosix("look at " + file.string());

    // Where the item goes, worked out here; the child below only makes system calls.
    const fs::path normal = file.lexically_normal();
    const fs::path dataHome = user.home / ".local/share";
    struct stat home {};
    // ~/.local/share may not exist yet; the home folder's device then stands in for it. The device
    // matters because the item is moved by rename, which cannot cross file systems.
    const bool onHome = (::stat(dataHome.c_str(), &home) == 0 || ::stat(user.home.c_str(), &home) == 0) &&
                        home.st_dev == info.st_dev;
    std::vector<std::string> folders;
    fs::path trash;
    std::string pathInTrash;
    if (onHome) {
        // Listed from the outside in, since mkdir makes one level at a time and the child creates
        // them in this order.
        folders = {(user.home / ".local").string(), dataHome.string()};
        trash = dataHome / "Trash";
        pathInTrash = normal.string();
    } else {
        // For uid 1000, "/media/disk/docs/a.txt" with top "/media/disk" goes to
        // "/media/disk/.Trash-1000" and is recorded as "docs/a.txt", so the entry still fits when
        // the disk is mounted elsewhere.
        const fs::path top = topDirectoryOf(normal, info.st_dev);
        trash = top / (".Trash-" + std::to_string(user.uid));
        pathInTrash = normal.lexically_relative(top).string();
    }
    folders.push_back(trash.string());
    folders.push_back((trash / "files").string());
    folders.push_back((trash / "info").string());
    std::vector<std::string> infoFiles;
    std::vector<std::string> destinations;
    // Both lists share their index: infoFiles[n] describes the item at destinations[n].
    for (int n = 0; n < kMaxTrashNameTries; ++n) {
        const std::string candidate = n == 0 ? from.name : from.name + "." + std::to_string(n);
        infoFiles.push_back((trash / "info" / (candidate + ".trashinfo")).string());
        destinations.push_back((trash / "files" / candidate).string());
    }
    const std::string text = trashInfoText(pathInTrash, Date::now());
    // A plain number borrowed from `from`, which has to stay open until openAsUser has returned.
    const int sourceFolder = from.folder.get();
    const char* sourceName = from.name.c_str();

    // The function passed in answers with a descriptor of the moved item, or with a negated errno.
    auto opened = openAsUser(
        user,
        [&]() -> int {
            for (const std::string& folder : folders) {
                // The Trash folders are the user's own and private to the user.
                if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
                    return -errno;
            }
            for (std::size_t n = 0; n < infoFiles.size(); ++n) {
                // Creating the info file with O_EXCL reserves the name: of two moves to the Trash
                // at the same time, only one gets it and the other goes on to the next number.
                const int fd = ::open(infoFiles[n].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                if (fd < 0) {
                    if (errno == EEXIST)
                        continue;
                    return -errno;
                }
                struct stat taken {};
                // An item can lie in "files" without an info file. Its name is passed over and the
                // reservation just made is taken back.
                if (::lstat(destinations[n].c_str(), &taken) == 0) {
                    ::close(fd);
                    ::unlink(infoFiles[n].c_str());
                    continue;
                }
                // A short write counts as failure, so that a cut-off info file does not stay
                // behind.
                const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
                if (::close(fd) != 0 || !written) {
                    const int error = errno != 0 ? errno : EIO;
                    ::unlink(infoFiles[n].c_str());
                    return -error;
                }
                // Comes after the info file is complete, so the item does not enter the Trash
                // without a record of where it came from. On failure the record is removed and the
                // item is still in its old place.
                if (::renameat2(sourceFolder, sourceName, AT_FDCWD, destinations[n].c_str(), RENAME_NOREPLACE) != 0) {
                    const int error = errno;
                    ::unlink(infoFiles[n].c_str());
                    return -error;
                }
                // O_PATH needs no read permission on the item, and with O_NOFOLLOW it can name a
                // link itself.
                const int moved = ::open(destinations[n].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
                return moved >= 0 ? moved : -errno;
            }
            return -EEXIST;
        },
        "move " + file.string() + " to the Trash");
    if (!opened)
        return std::unexpected(opened.error());
    const UniqueFd moved = std::move(*opened);
    // The descriptor names the item where it now is.
    std::array<char, 4096> target{};
    const std::string link = "/proc/self/fd/" + std::to_string(moved.get());
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
    if (length <= 0)
        return failPosix("read where " + file.string() + " went");
    // readlink writes no terminator, so the length sets the end of the path.
    return fs::path(std::string(target.data(), static_cast<std::size_t>(length)));
}

}  // namespace ov
