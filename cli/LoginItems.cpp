/*
 * Goes through the desktop entries of one folder and deletes those whose program carries the
 * product's word. The folder is opened once, and listing, reading and deleting all go through that
 * descriptor, so they act on the same folder even if its path is changed meanwhile. A failure with
 * one entry does not stop the others.
 */
#include "cli/LoginItems.h"

#include "cli/ArgumentWords.h"
#include "cli/DesktopEntry.h"
#include "cli/TerminalOutput.h"
#include "platform/fd/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace ov::cli {
namespace {

constexpr std::size_t kMaxEntryBytes = 1 << 20;
constexpr std::string_view kProductWord = "orvanta";

std::vector<std::string> entryNames(int folder)
{
    std::vector<std::string> names;
    // closedir closes the descriptor it was given, so the listing works on a duplicate and the
    // caller's stays open for reading and deleting.
    const int listing = ::dup(folder);
    if (listing < 0)
        return names;
    DIR* directory = ::fdopendir(listing);
    // fdopendir takes the descriptor over only when it succeeds, so here it must be closed by
    // hand.
    if (!directory) {
        ::close(listing);
        return names;
    }
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        // The suffix has 8 characters, so a file named just ".desktop" is left out.
        if (name.size() > 8 && name.ends_with(".desktop"))
            names.emplace_back(name);
    }
    ::closedir(directory);
    // readdir gives no fixed order; sorting makes the printed order predictable. As the names are
    // complete before the first deletion, deleting cannot disturb the listing.
    std::sort(names.begin(), names.end());
    return names;
}

// The entry's text: a regular file, opened without following a link and without blocking.
std::optional<std::string> readEntry(int folder, const std::string& name)
{
    UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    // Type and size are taken from the open descriptor, not from the name, so they describe the
    // very file that is read next.
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::size_t>(status.st_size) > kMaxEntryBytes)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t count = ::read(fd.get(), text.data() + got, text.size() - got);
        if (count < 0 && errno == EINTR)
            continue;
        // The file may have become shorter since its size was taken; the text is then cut to what
        // was read.
        if (count <= 0)
            break;
        got += static_cast<std::size_t>(count);
    }
    text.resize(got);
    return text;
}

}  // namespace

void removeOldLoginItems(const std::filesystem::path& autostartFolder)
{
    int removed = 0;
    UniqueFd folder;
    if (!autostartFolder.empty())
        folder.reset(::open(autostartFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder) {
        for (const std::string& name : entryNames(folder.get())) {
            const auto text = readEntry(folder.get(), name);
            const auto program = text ? desktopEntryProgram(*text) : std::nullopt;
            // The word may stand anywhere in the program's path, a folder name included:
            // /opt/Orvanta/bin/run matches. An entry that could not be read or names no program is
            // kept.
            if (!program || lowercased(*program).find(kProductWord) == std::string::npos)
                continue;
            const std::string path = (autostartFolder / name).string();
            printLine("Removing {}", path);
            if (::unlinkat(folder.get(), name.c_str(), 0) != 0) {
                printLine("Could not remove {}: {}", path, std::strerror(errno));
                continue;
            }
            ++removed;
        }
    }
    // Entries that matched but could not be deleted do not count, so this line can follow their
    // error lines.
    if (removed == 0)
        printLine("No login items to remove");
}

}  // namespace ov::cli
