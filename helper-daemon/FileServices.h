// The daemon's file operations on detected items: moves that never replace anything, across file
// systems too; the first free name in a folder; emptying a folder; and moving a file into a
// user's Trash as that user. They serve the quarantine of detections and the clients' trash, move
// and empty commands (DetectionService), which decide who may do what before calling here.
//
// Every operation resolves the folders it works in one component at a time without following a
// symbolic link (a link anywhere on the way fails with ELOOP), then acts through those folders'
// descriptors, so a folder that is swapped for a link after a path was checked cannot redirect
// the act. Trees are walked with openat and never entered through a link (platform/files'
// FolderWalk.h). Any thread; never throws.
#pragma once

#include "platform/session/UserIdentity.h"
#include "platform/error/Error.h"
#include "platform/fd/UniqueFd.h"
#include "platform/files/FolderWalk.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ov {

inline constexpr std::string_view kMoveFileErrorDomain = "OrvantaHelperTool.MoveFile";
inline constexpr std::int64_t kMoveFolderNotAFolderCode = 1;
inline constexpr std::int64_t kMoveSourceNotRemovedCode = 2;

// The name a copy made across file systems has in its destination folder until it is whole,
// synced, verified and given its attributes: ".orvanta-copy-" and 32 lower-case hexadecimal
// digits. No move gives an item such a name as its own (moveIntoFolderUnderFreeName passes over
// it), so whatever bears one is an unfinished copy.
bool isPartialCopyName(std::string_view name);

// The name a folder takes beside itself while it is removed after its copy is in place, so that a
// process killed during the removal leaves either the whole original at its path or nothing there:
// ".orvanta-removing-" and `tag`.
std::string removalAsideName(std::string_view tag);

// What a move across file systems does beyond copying.
struct CopyingMove {
    // Applied to the whole copy under its temporary name, before it takes its own name (the
    // quarantine writes the item's ID here, so the item never stands under its name unmarked).
    std::function<void(int fd)> markCopy;
    // The tag of removalAsideName for a folder source; empty: a random one.
    std::string asideTag;
};

// Removes an item (a folder with everything in it); links are removed, never followed.
[[nodiscard]] Expected<void> removeItem(const ItemInFolder& item);

// Moves an item without ever replacing one at the destination (EEXIST then). Across file systems
// the item (a file, a link as a link, or a whole folder tree) is copied under a partial-copy name
// into the destination folder with its mode, owner, times and user extended attributes, each file
// verified byte for byte and synced, then renamed to its name (RENAME_NOREPLACE) and the folder
// synced, and only then is the source removed (a folder first renamed aside, see
// removalAsideName). When the source cannot be removed, the copy is removed again and the move
// fails (kMoveSourceNotRemovedCode); should part of a folder tree already be gone, what is left of
// it is put back at its name, the copy is kept so nothing is lost, and the move still fails.
// Without `allowCopy` a move across file systems fails with EXDEV and changes nothing. A copy that
// fails halfway is removed; one cut short by a crash stays under its partial-copy name.
[[nodiscard]] Expected<void> moveItemNoReplace(const ItemInFolder& from, const ItemInFolder& to, bool allowCopy = true,
                                               const CopyingMove& copying = {});

// moveFile:toURL: the destination's folder is made with its parents when missing; a folder that
// exists but is not a folder (a link counts as not a folder) fails with kMoveFolderNotAFolderCode
// "Quarantine path exists but it's not a folder"; then the move above.
[[nodiscard]] Expected<void> moveFileToURL(const std::filesystem::path& source,
                                           const std::filesystem::path& destination);

// Moves `source` into `folder` (made when missing) under the first free name of the item's own
// name, "<name>.1", "<name>.2", … (a partial-copy name counts as taken); a name taken between the
// choice and the move is passed over, a copy keeping its partial-copy name meanwhile. Returns the
// destination. `allowCopy` and `copying` as for moveItemNoReplace.
[[nodiscard]] Expected<std::filesystem::path> moveIntoFolderUnderFreeName(const std::filesystem::path& source,
                                                                          const std::filesystem::path& folder,
                                                                          bool allowCopy = true,
                                                                          const CopyingMove& copying = {});
// The name moveIntoFolderUnderFreeName would give an item called `name` in the open `folder` now.
[[nodiscard]] Expected<std::string> firstFreeName(int folder, const std::string& name);

// Removes the entries of `folder` (never following a link out of it), or with `onlyOwnedBy` only
// those whose owner is that uid. The folder itself stays with its owner, group and mode; when it
// does not exist it is made (mode 0755, without parents). Failures to remove are passed over.
[[nodiscard]] Expected<void> emptyFolder(const std::filesystem::path& folder, std::optional<uid_t> onlyOwnedBy);

// Moves `file` into `user`'s Trash (the freedesktop.org layout: <home>/.local/share/Trash for a
// file on the home's file system, else "<top>/.Trash-<uid>" of the file's file system), writing
// the info file and the Trash folders as that user, so the kernel applies the user's rights to
// every part of it. Returns the item's path in the Trash.
[[nodiscard]] Expected<std::filesystem::path> trashAsUser(const UserIdentity& user, const std::filesystem::path& file);

}  // namespace ov
