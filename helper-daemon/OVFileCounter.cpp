#include "helper-daemon/OVFileCounter.h"

#include "platform/log/Log.h"
#include "platform/regex/Regex.h"
#include "scanning/EngineCommandLine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ov {

namespace {

class Walk {
public:
    Walk(std::atomic<std::uint64_t>& count, const std::atomic<bool>& stop, const regex::PosixRegex* pattern)
        : count_(count), stop_(stop), pattern_(pattern)
    {
    }

    // Walks the folder open as `fd` (taken over) whose path is `path`.
    int folder(int fd, std::string& path)
    {
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            log::log("can't open {}: {}", path, std::strerror(errno));
            ::close(fd);
            return OVFileCounter::kWalkIOError;
        }
        int result = OVFileCounter::kWalkDone;
        const std::size_t base = path.size();
        if (path != "/")
            path += '/';
        const std::size_t nameAt = path.size();
        errno = 0;
        while (dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") {
                errno = 0;
                continue;
            }
            path.resize(nameAt);
            path += name;
            // The entry's type from the directory itself where the file system gives it; the
            // status only where the type is unknown or the size is needed.
            unsigned char type = entry->d_type;
            struct stat status{};
            bool statted = false;
            if (type == DT_UNKNOWN) {
                if (!statEntry(dir, entry->d_name, path, status, result)) {
                    errno = 0;
                    continue;
                }
                statted = true;
                type = S_ISLNK(status.st_mode) ? DT_LNK : S_ISDIR(status.st_mode) ? DT_DIR : DT_REG;
            }
            if (type == DT_LNK) {
                errno = 0;
                continue;
            }
            if (pattern_ && pattern_->findsIn(path)) {
                log::log("excluding {} from count", path);
            } else if (type == DT_DIR) {
                const int child = ::openat(::dirfd(dir), entry->d_name,
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child < 0)
                    log::log("can't open {}: {}", path, std::strerror(errno));
                else
                    (void)folder(child, path);
            } else if (!pattern_) {
                ++counted_;
            } else if (statted || statEntry(dir, entry->d_name, path, status, result)) {
                // A link put in the entry's place since it was listed is still not counted.
                if (!S_ISLNK(status.st_mode) && status.st_size > 0)
                    ++counted_;
            } else {
                errno = 0;
                continue;
            }
            if (counted_ - published_ >= 1024)
                publish();
            if (stop_.load()) {
                ::closedir(dir);
                path.resize(base);
                return result;
            }
            errno = 0;
        }
        const bool readFailed = errno != 0;
        ::closedir(dir);
        path.resize(base);
        if (result == OVFileCounter::kWalkDone && readFailed)
            result = OVFileCounter::kWalkIOError;
        return result;
    }

    // Adds what was counted since the last call to the shared count.
    void publish()
    {
        count_.fetch_add(counted_ - published_);
        published_ = counted_;
    }

private:
    // The status of `name` in `dir`, not following a link; false (warned, result 3) when it fails.
    static bool statEntry(DIR* dir, const char* name, const std::string& path, struct stat& status, int& result)
    {
        if (::fstatat(::dirfd(dir), name, &status, AT_SYMLINK_NOFOLLOW) == 0)
            return true;
        log::log("Can't stat {}: {}", path, std::strerror(errno));
        result = OVFileCounter::kWalkIOError;
        return false;
    }

    std::atomic<std::uint64_t>& count_;
    std::uint64_t counted_ = 0;    // counted by this walk
    std::uint64_t published_ = 0;  // of which added to count_
    const std::atomic<bool>& stop_;
    const regex::PosixRegex* pattern_;
};

}  // namespace

OVFileCounter::OVFileCounter(OVFileCounterEnvironment environment) : environment_(std::move(environment)) {}

std::string OVFileCounter::walkPattern(const std::string& path, const std::string& excluding) const
{
    std::string pattern;
    if (path == "/") {
        // The folders the engine leaves out of a scan of "/", as its exclusions name them.
        constexpr std::string_view kFolderOption = "--exclude-dir=";
        for (const std::string& argument : rootExclusionArguments(environment_.paths))
            if (argument.starts_with(kFolderOption))
                pattern += argument.substr(kFolderOption.size()) + "|";
    }
    if (!environment_.userHome.empty())
        pattern += regex::pathAndBelowExpression(Paths::trashFolder(environment_.userHome).string());
    else
        pattern += "^$";  // no Trash known: an alternative that matches no path
    if (!excluding.empty())
        pattern += "|" + excluding;
    return pattern;
}

std::uint64_t OVFileCounter::countFilesAtPath(const std::vector<std::string>& paths,
                                              const std::optional<std::string>& excluding)
{
    fileCount_.store(0);
    for (std::string path : paths) {
        if (aborted())
            break;
        if (path.starts_with('~') && (path.size() == 1 || path[1] == '/') && !environment_.userHome.empty())
            path = environment_.userHome.string() + path.substr(1);
        std::optional<regex::PosixRegex> pattern;
        int result = kWalkDone;
        if (excluding) {
            const std::string text = walkPattern(path, *excluding);
            log::log("Final exclude pattern {}", text);
            auto compiled = regex::PosixRegex::compile(text);
            if (compiled)
                pattern.emplace(std::move(*compiled));
            else
                result = kWalkBadPattern;
        }
        if (result == kWalkDone) {
            // The path as given is opened like a folder; only what lies below it is never followed
            // through a link.
            const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) {
                log::log("can't open {}: {}", path, std::strerror(errno));
                result = kWalkIOError;
            } else {
                std::string walked = path;
                Walk walk(fileCount_, stopCounting_, pattern ? &*pattern : nullptr);
                result = walk.folder(fd, walked);
                walk.publish();
            }
        }
        switch (result) {
        case kWalkDone: break;
        case kWalkBadPattern: log::log("Bad pattern {}", path); break;
        case kWalkNameTooLong: log::log("Filename too long {}", path); break;
        case kWalkIOError: log::log("IO error {}", path); break;
        default: log::log("Unknown error: {}", path); break;
        }
    }
    if (fileCount_.load() == 0)
        fileCount_.store(paths.size());
    log::log("Files found {}", fileCount_.load());
    return fileCount_.load();
}

}  // namespace ov
