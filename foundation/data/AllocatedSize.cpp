/*
 * Adds up the disk blocks of a tree's regular files, and separately turns byte counts into short
 * decimal text. The walk is depth first over an explicit stack of open folders instead of
 * recursion: the top folder is read entry by entry, and a subfolder is pushed and read to its end
 * before its parent's stream resumes where it stood. The first error or a seen stop request ends
 * the walk without a partial total, and the stack's destructors close whatever is still open.
 */
#include "foundation/data/AllocatedSize.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

namespace ov {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// With O_NOFOLLOW, an entry that becomes a link after fstatat reported a folder fails to open
// instead of leading the walk out of the tree.
constexpr int kOpenFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Expected<DirHandle> openFolder(int parentFd, const char* name, const std::filesystem::path& shownPath)
{
    int fd = ::openat(parentFd, name, kOpenFolderFlags);
    if (fd < 0)
        return failPosix("open " + shownPath.string());
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // Saved first because close may overwrite errno. Once fdopendir succeeds the stream owns
        // the descriptor, and closedir closes both.
        int error = errno;
        ::close(fd);
        return failPosix(error, "list " + shownPath.string());
    }
    return DirHandle(dir);
}

bool isDotOrDotDot(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

Expected<std::optional<std::uint64_t>> allocatedSizeOfTree(const std::filesystem::path& folder,
                                                           const std::atomic<bool>& stop)
{
    // One open folder per level of depth: the walk holds its parents' descriptors so that each
    // child is opened relative to the folder that was listed, never through a path again.
    struct Level {
        DirHandle dir;
        std::filesystem::path path;
    };
    std::vector<Level> levels;
    {
        OV_TRY_ASSIGN(root, openFolder(AT_FDCWD, folder.c_str(), folder));
        levels.push_back({std::move(root), folder});
    }

    std::uint64_t total = 0;
    while (!levels.empty()) {
        auto& level = levels.back();
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(level.dir.get());
        if (!entry) {
            if (errno != 0)
                return failPosix("list " + level.path.string());
            levels.pop_back();
            continue;
        }
        // Entering "." would list the same folder without end, and ".." would climb out of the
        // tree.
        if (isDotOrDotDot(entry->d_name))
            continue;
        if (stop.load(std::memory_order_relaxed))
            return std::optional<std::uint64_t>();

        const int parentFd = ::dirfd(level.dir.get());
        auto itemPath = level.path / entry->d_name;
        struct stat status {};
        if (::fstatat(parentFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            return failPosix("examine " + itemPath.string());
        if (S_ISREG(status.st_mode)) {
            // st_blocks counts units of 512 bytes whatever the file system's block size, so a
            // sparse 1 MB file with 8 blocks adds 4096.
            total += static_cast<std::uint64_t>(status.st_blocks) * 512u;
        } else if (S_ISDIR(status.st_mode)) {
            OV_TRY_ASSIGN(child, openFolder(parentFd, entry->d_name, itemPath));
            // The push may reallocate the stack, so `level` must not be used after it.
            levels.push_back({std::move(child), std::move(itemPath)});
        }
    }
    return std::optional<std::uint64_t>(total);
}

std::string byteCountForFiles(std::uint64_t bytes)
{
    if (bytes == 1)
        return "1 byte";
    if (bytes < 1000)
        return fmt::format("{} bytes", bytes);

    struct Unit {
        std::string_view name;
        int decimals;
    };
    constexpr std::array kUnits{Unit{"KB", 0}, Unit{"MB", 1}, Unit{"GB", 2}, Unit{"TB", 2}, Unit{"PB", 2}};
    double value = static_cast<double>(bytes);
    for (std::size_t i = 0; i < kUnits.size(); ++i) {
        value /= 1000.0;
        const double scale = std::pow(10.0, kUnits[i].decimals);
        // Rounds at the unit's own precision: 1,250,000 bytes is 1250 KB, moves on to 1.25 MB, and
        // 12.5 rounds to 13, giving "1.3 MB".
        const double rounded = std::round(value * scale) / scale;
        // 999.6 KB rounds to 1000 KB: shown as the next unit instead.
        if (rounded >= 1000.0 && i + 1 < kUnits.size())
            continue;
        std::string number = fmt::format("{:.{}f}", rounded, kUnits[i].decimals);
        // Zeros are dropped only after a decimal point, so "2.50" becomes "2.5" and "1.0" becomes
        // "1", while "120" KB keeps its zero.
        if (number.find('.') != std::string::npos) {
            while (number.back() == '0')
                number.pop_back();
            if (number.back() == '.')
                number.pop_back();
        }
        return fmt::format("{} {}", number, kUnits[i].name);
    }
    return fmt::format("{} bytes", bytes);
}

}  // namespace ov
