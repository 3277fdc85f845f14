// The clean-up of old login items (--remove-loginitems) for the user who runs the command: every
// desktop entry of the user's own autostart folder whose Exec program, lower-cased, contains
// "orvanta" is removed. Entries are read without following links (a link is not read and not
// removed), only regular files up to 1 MiB, and unlinked by name within the opened folder; the
// system's autostart entries are never touched. Prints "Removing <entry>" for each, and
// "No login items to remove" when it removed none. Runs on the calling thread.
#pragma once

#include <filesystem>

namespace ov::cli {

void removeOldLoginItems(const std::filesystem::path& autostartFolder);

}  // namespace ov::cli
