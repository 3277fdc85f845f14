/*
 * Lists a folder through a separately opened descriptor.
 */
#include "platform/files/FolderEntries.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace ov {

Expected<std::vector<std::string>> folderEntryNames(int folder)
{
    // Opening "." anew gives an independent read position, which dup would share with the caller.
    const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return failPosix("open folder");
    DIR* listing = ::fdopendir(copy);
    // On failure fdopendir has not taken the descriptor over.
    if (listing == nullptr) {
        ::close(copy);
        return failPosix("list folder");
    }
    std::vector<std::string> names;
    // readdir answers null both at the end and on failure; only errno tells them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    const int error = errno;
    ::closedir(listing);
    if (error != 0)
        return failPosix(error, "list folder");
    return names;
}

}  // namespace ov
