#include "platform/files/PathChangeWatch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>

namespace ov {
namespace {

// A folder's entries made, removed or renamed, and the folder itself; what is written to a file
// shows in the file's own watch, whichever folder it was written through.
constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// An absent path (or one below a file) is watched through the folder above it, whose entry it is.
bool isAbsent(int error)
{
    return error == ENOENT || error == ENOTDIR;
}

bool isSymbolicLink(const std::filesystem::path& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

std::size_t depthOf(const std::filesystem::path& path)
{
    return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

}  // namespace

PathChangeWatch::PathChangeWatch(const std::vector<std::filesystem::path>& files) : files_(files)
{
    std::map<std::filesystem::path, std::unordered_set<std::string>> folders;
    for (const std::filesystem::path& file : files_) {
        std::filesystem::path child = file;
        for (std::filesystem::path folder = file.parent_path(); !folder.empty(); folder = folder.parent_path()) {
            folders[folder].insert(child.filename().string());
            if (folder == folder.parent_path())
                break;
            child = folder;
        }
    }
    for (auto& [path, names] : folders)
        folders_.push_back(Folder{path, std::move(names)});
    std::stable_sort(folders_.begin(), folders_.end(),
                     [](const Folder& a, const Folder& b) { return depthOf(a.path) < depthOf(b.path); });
}

PathChangeWatch::~PathChangeWatch()
{
    disarm();
}

void PathChangeWatch::disarm()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    watches_.clear();
}

bool PathChangeWatch::arm()
{
    disarm();
    changed_ = false;
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0)
        return false;
    // From the root down, then the files: whatever is replaced while this runs is an entry of a
    // folder watched already, so it shows at the next look.
    const auto add = [this](const std::filesystem::path& path, std::uint32_t events, Watched names) {
        const int wd = ::inotify_add_watch(fd_, path.c_str(), events);
        if (wd < 0)
            return isAbsent(errno);
        if (isSymbolicLink(path))
            return false;
        // One inode reached by two of the paths: every event of it counts.
        if (auto [found, inserted] = watches_.emplace(wd, names); !inserted && found->second != names)
            found->second = nullptr;
        return true;
    };
    for (const Folder& folder : folders_) {
        if (!add(folder.path, kFolderEvents, &folder.names)) {
            disarm();
            return false;
        }
    }
    for (const std::filesystem::path& file : files_) {
        if (!add(file, kFileEvents, nullptr)) {
            disarm();
            return false;
        }
    }
    return true;
}

bool PathChangeWatch::isRelevant(int wd, std::string_view name) const
{
    const auto found = watches_.find(wd);
    if (found == watches_.end() || found->second == nullptr)
        return true;
    // The folder itself (removed, renamed, its watch gone) or one of the entries on the paths.
    return name.empty() || found->second->contains(std::string(name));
}

bool PathChangeWatch::isQuiet()
{
    if (fd_ < 0 || changed_)
        return false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t length = ::read(fd_, buffer, sizeof buffer);
        if (length < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                changed_ = true;  // nothing more can be read: it can no longer tell
            return !changed_;
        }
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
            inotify_event event;
            std::memcpy(&event, buffer + offset, sizeof event);
            const char* name = buffer + offset + sizeof event;
            offset += static_cast<ssize_t>(sizeof event + event.len);
            if ((event.mask & IN_Q_OVERFLOW) || isRelevant(event.wd, std::string_view(name, ::strnlen(name, event.len)))) {
                changed_ = true;
                return false;
            }
        }
    }
}

}  // namespace ov
