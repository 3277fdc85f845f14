// The inotify hub: one inotify instance for the process, one watch per watched folder shared by
// every stream that wants it, added as folders appear and moved along when they are renamed.
#include "platform/fsevents/Hub.h"

#include "platform/log/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace ov::fsevents::internal {
namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY |
                                     IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr std::size_t kReadBufferSize = 256 * 1024;
constexpr int kMaxReadsPerTurn = 16;

std::uint32_t flagsOf(std::uint32_t mask)
{
    std::uint32_t flags = 0;
    if (mask & IN_CREATE)
        flags |= kCreated;
    if (mask & (IN_DELETE | IN_DELETE_SELF))
        flags |= kRemoved;
    if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF))
        flags |= kRenamed;
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE))
        flags |= kModified;
    if (mask & (IN_ISDIR | IN_DELETE_SELF | IN_MOVE_SELF))
        flags |= kIsFolder;
    return flags;
}

std::string joined(const std::string& folder, std::string_view name)
{
    std::string path = folder;
    if (path != "/")
        path += '/';
    path += name;
    return path;
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

class InotifyHub final : public Hub {
public:
    static Expected<std::shared_ptr<InotifyHub>> create()
    {
        const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0)
            return failPosix("inotify_init1");
        std::shared_ptr<InotifyHub> hub(new InotifyHub(fd));
        OV_TRY(hub->startReading(fd, "ov-inotify"));
        return hub;
    }

    ~InotifyHub() override
    {
        stopReading();
        ::close(fd_);
    }

private:
    explicit InotifyHub(int fd) : fd_(fd), buffer_(kReadBufferSize) {}

    struct Watch {
        std::string path;
        dev_t device = 0;
        std::vector<Subscription*> interested;
    };

    void subscribed(Subscription& subscription) override
    {
        for (const auto& piece : subscription.pieces) {
            struct stat info {};
            if (::stat(piece.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || subscription.isExcluded(piece))
                continue;
            if (!walk(subscription, piece, info.st_dev, false))
                break;
        }
        subscription.watching.store(true);
    }

    void unsubscribed(Subscription& subscription) override
    {
        for (auto it = watches_.begin(); it != watches_.end();) {
            auto& interested = it->second.interested;
            std::erase(interested, &subscription);
            if (!interested.empty()) {
                ++it;
                continue;
            }
            ::inotify_rm_watch(fd_, it->first);
            forgetPath(it->second.path, it->first);
            it = watches_.erase(it);
        }
        exhausted_.erase(&subscription);
    }

    void forgetPath(const std::string& path, int wd)
    {
        auto found = byPath_.find(path);
        if (found != byPath_.end() && found->second == wd)
            byPath_.erase(found);
    }

    // The piece of the subscription that holds `path` (the longest); `path` itself when none does.
    std::string pieceHolding(const Subscription& subscription, const std::string& path) const
    {
        std::string best;
        for (const auto& piece : subscription.pieces) {
            if (isSameOrBelow(path, piece) && piece.size() > best.size())
                best = piece;
        }
        return best.empty() ? path : best;
    }

    // Watches `folder` and the folders below it on the same file system for the subscription,
    // leaving out excluded ones; with `reportContents`, every entry found is reported as created
    // (it may have been made before its folder was watched). False when the kernel has no watches
    // left: the rest of the piece is then reported as a whole instead.
    bool walk(Subscription& subscription, const std::string& folder, dev_t device, bool reportContents)
    {
        struct Pending {
            std::string path;
            ino_t inode = 0;  // what the folder's listing said, 0 for the first
        };
        std::vector<Pending> stack{{folder, 0}};
        while (!stack.empty() && !isStopping()) {
            Pending next = std::move(stack.back());
            stack.pop_back();
            Descriptor dir(::open(next.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat info {};
            if (dir.get() < 0 || ::fstat(dir.get(), &info) != 0 || info.st_dev != device)
                continue;
            // A folder swapped for another between its listing and this open is not the one listed.
            if (next.inode != 0 && info.st_ino != next.inode)
                continue;
            if (!addWatch(subscription, dir.get(), next.path, device))
                return false;
            const int listingFd = ::dup(dir.get());
            if (listingFd < 0)
                continue;
            DIR* listing = ::fdopendir(listingFd);
            if (!listing) {
                ::close(listingFd);
                continue;
            }
            while (dirent* entry = ::readdir(listing)) {
                const std::string_view name = entry->d_name;
                if (name == "." || name == "..")
                    continue;
                bool isFolder = entry->d_type == DT_DIR;
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat child {};
                    isFolder = ::fstatat(dir.get(), entry->d_name, &child, AT_SYMLINK_NOFOLLOW) == 0 &&
                               S_ISDIR(child.st_mode);
                }
                std::string path = joined(next.path, name);
                if (reportContents && subscription.covers(path))
                    report(subscription, path, kCreated | (isFolder ? kIsFolder : 0u));
                if (isFolder && !subscription.isExcluded(path))
                    stack.push_back({std::move(path), entry->d_ino});
            }
            ::closedir(listing);
        }
        return true;
    }

    bool addWatch(Subscription& subscription, int dirFd, const std::string& path, dev_t device)
    {
        // The watch goes on the folder just opened, not on whatever the path names by now.
        const std::string link = "/proc/self/fd/" + std::to_string(dirFd);
        const int wd = ::inotify_add_watch(fd_, link.c_str(), kWatchMask);
        if (wd < 0) {
            if (errno != ENOSPC)
                return true;
            const std::string piece = pieceHolding(subscription, path);
            if (exhausted_.insert(&subscription).second)
                log::log("No more inotify watches can be added (at {}); {} will be scanned as a whole",
                         log::loggable(path), log::loggable(piece));
            reportMustScan(subscription, piece);
            return false;
        }
        auto [it, inserted] = watches_.try_emplace(wd);
        Watch& watch = it->second;
        if (inserted) {
            watch.path = path;
            watch.device = device;
            byPath_[path] = wd;
        }
        if (std::find(watch.interested.begin(), watch.interested.end(), &subscription) == watch.interested.end())
            watch.interested.push_back(&subscription);
        return true;
    }

    // A watched folder moved within the watched trees: its watches (which follow the folders) get
    // their new paths.
    void renameWatches(const std::string& from, const std::string& to)
    {
        std::vector<std::pair<std::string, int>> moved;
        for (auto it = byPath_.lower_bound(from); it != byPath_.end() && it->first.starts_with(from);) {
            if (!isSameOrBelow(it->first, from)) {
                ++it;
                continue;
            }
            moved.emplace_back(it->first, it->second);
            it = byPath_.erase(it);
        }
        for (auto& [path, wd] : moved) {
            std::string renamed = to + path.substr(from.size());
            if (auto watch = watches_.find(wd); watch != watches_.end())
                watch->second.path = renamed;
            byPath_[std::move(renamed)] = wd;
        }
    }

    // A watched folder moved out of every watched tree: its watches go.
    void dropWatchesBelow(const std::string& folder)
    {
        for (auto it = byPath_.lower_bound(folder); it != byPath_.end() && it->first.starts_with(folder);) {
            if (!isSameOrBelow(it->first, folder)) {
                ++it;
                continue;
            }
            ::inotify_rm_watch(fd_, it->second);
            watches_.erase(it->second);
            it = byPath_.erase(it);
        }
    }

    void readAvailable() override
    {
        for (int turn = 0; turn < kMaxReadsPerTurn; ++turn) {
            const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            std::unordered_map<std::uint32_t, std::string> movedAway;
            for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                inotify_event header{};
                std::memcpy(&header, buffer_.data() + offset, sizeof header);
                const char* name = buffer_.data() + offset + sizeof(inotify_event);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + header.len);
                if (offset > n)
                    break;
                handle(header, std::string_view(name, ::strnlen(name, header.len)), movedAway);
            }
            // A folder moved away with no arrival in the same read left the watched trees (or
            // arrives in a later read, which then watches it anew).
            for (const auto& [cookie, path] : movedAway)
                dropWatchesBelow(path);
        }
    }

    void handle(const inotify_event& event, std::string_view name,
                std::unordered_map<std::uint32_t, std::string>& movedAway)
    {
        if (event.mask & IN_Q_OVERFLOW) {
            log::log("File system events were lost (the inotify queue overflowed); the watched folders will be "
                     "scanned as a whole");
            for (const auto& subscription : subscriptions()) {
                for (const auto& piece : subscription->pieces)
                    reportMustScan(*subscription, piece);
            }
            return;
        }
        auto it = watches_.find(event.wd);
        if (it == watches_.end())
            return;
        if (event.mask & IN_IGNORED) {
            forgetPath(it->second.path, event.wd);
            watches_.erase(it);
            return;
        }
        // Copies: walking below may add watches and move the table's elements.
        const std::string folder = it->second.path;
        const dev_t device = it->second.device;
        const std::vector<Subscription*> interested = it->second.interested;
        const bool aboutItself = name.empty();
        const std::string path = aboutItself ? folder : joined(folder, name);
        // A folder's removal or move is reported by its parent's watch; only a piece's own root
        // has none.
        if (aboutItself) {
            for (Subscription* subscription : interested) {
                const bool isPiece = std::find(subscription->pieces.begin(), subscription->pieces.end(), path) !=
                                     subscription->pieces.end();
                if (isPiece && subscription->covers(path))
                    report(*subscription, path, flagsOf(event.mask));
            }
            return;
        }
        const std::uint32_t flags = flagsOf(event.mask);
        for (Subscription* subscription : interested) {
            if (subscription->covers(path))
                report(*subscription, path, flags);
        }
        if (!(event.mask & IN_ISDIR))
            return;
        if (event.mask & IN_MOVED_FROM) {
            movedAway[event.cookie] = path;
            return;
        }
        if (!(event.mask & (IN_CREATE | IN_MOVED_TO)))
            return;
        if (event.mask & IN_MOVED_TO) {
            if (auto from = movedAway.find(event.cookie); from != movedAway.end()) {
                renameWatches(from->second, path);
                movedAway.erase(from);
            }
        }
        // A folder that appears is watched and read for every stream that wants it; one moved
        // here from another watched place keeps its watches and gains the streams of its new place.
        for (Subscription* subscription : interested) {
            if (subscription->isExcluded(path))
                continue;
            auto watched = byPath_.find(path);
            if (watched != byPath_.end()) {
                const auto& already = watches_[watched->second].interested;
                if (std::find(already.begin(), already.end(), subscription) != already.end())
                    continue;
            }
            walk(*subscription, path, device, true);
        }
    }

    const int fd_;
    // Reader thread only.
    std::vector<char> buffer_;
    std::unordered_map<int, Watch> watches_;
    std::map<std::string, int> byPath_;
    std::unordered_set<const Subscription*> exhausted_;
};

Expected<std::shared_ptr<InotifyHub>> sharedInotifyHub()
{
    return sharedHub<InotifyHub>(&InotifyHub::create);
}

Hub& asHub(InotifyHub& hub)
{
    return hub;
}

}  // namespace ov::fsevents::internal
