// Moving files to the Trash of the acting user (the user this process runs as), as the
// freedesktop.org Trash specification lays it out: a file on the file system of the user's home
// trash ($XDG_DATA_HOME/Trash) goes there; a file on another file system goes to that file
// system's "$topdir/.Trash-<uid>". Every trashed file has an info file, info/<name>.trashinfo,
// with its original path and the deletion date.
//
// The info file is written first, with O_EXCL, which reserves the name in both info/ and files/;
// only then is the file moved to files/<name>. When the move fails the caller releases the slot,
// which removes the info file again, so no info file is ever left without its file. Trash folders
// that exist but are symbolic links, not folders, or not the user's own are refused.
// Any thread; never throws.
#pragma once

#include "platform/error/Error.h"
#include "platform/plist/Value.h"

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace ov {

inline constexpr std::string_view kTrashErrorDomain = "ov.trash";
enum TrashErrorCode : int {
    kNoTrashForFile = 1,   // no Trash can serve the file's file system
    kUnsafeTrashFolder = 2,  // a Trash folder is a link, not a folder, or someone else's
    kNoFreeName = 3,
};

struct TrashUser {
    uid_t uid = 0;
    std::filesystem::path dataHome;  // $XDG_DATA_HOME, or <home>/.local/share

    friend bool operator==(const TrashUser&, const TrashUser&) = default;
};

// The user of this process: getuid(), $XDG_DATA_HOME when absolute, else $HOME/.local/share (the
// passwd home when $HOME is unset or relative).
TrashUser currentTrashUser();

// A reserved place in a Trash: the info file exists, the destination does not.
struct TrashSlot {
    std::filesystem::path trash;        // the Trash folder (…/Trash or …/.Trash-<uid>)
    std::filesystem::path destination;  // <trash>/files/<name>
    std::filesystem::path infoFile;     // <trash>/info/<name>.trashinfo

    friend bool operator==(const TrashSlot&, const TrashSlot&) = default;
};

// Chooses the Trash for `file` (creating it, mode 0700, when missing), takes the first free name
// among the file's own name and "<name>.1", "<name>.2", …, and writes its info file.
[[nodiscard]] Expected<TrashSlot> reserveTrashSlot(const std::filesystem::path& file, const TrashUser& user,
                                                   const Date& deletionDate);

// The mount point holding `file` (on device `device`): the topmost ancestor on the same device,
// the "$topdir" of a Trash there.
std::filesystem::path topDirectoryOf(const std::filesystem::path& file, dev_t device);

// Removes the info file of a slot whose move did not happen.
void releaseTrashSlot(const TrashSlot& slot);

// Whether a path lies in a Trash folder: below a component ".Trash" or ".Trash-<uid>", or below
// the components ".local/share/Trash" of a home folder. Whole components only; pure (looks at
// the text, not the file system).
bool isInTrashFolder(const std::filesystem::path& path);

// The text of an info file (pure): "Path=" is the percent-escaped path, relative to the top
// directory for a Trash there, and the date is local time "YYYY-MM-DDThh:mm:ss".
std::string trashInfoText(std::string_view pathInTrash, const Date& deletionDate);

}  // namespace ov
