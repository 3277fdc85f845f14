// The fanotify hub: one notification group for the process, one file-system mark per file system
// that some stream watches, and a reader that turns (folder handle, name) pairs into paths.
#include "platform/fsevents/Hub.h"

#include "platform/log/Log.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <unordered_map>

namespace ov::fsevents::internal {
namespace {

// FAN_ONDIR asks for events about folders too; without it, creating or removing a folder would go
// unreported. unmark passes the same mask, so the removal covers every bit that was added.
constexpr std::uint64_t kMarkMask =
    FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_ONDIR;
// Folder handles resolved so far; the table is emptied when it grows past this.
constexpr std::size_t kMaxCachedFolders = 64 * 1024;
// With 16 reads per turn, one turn handles at most 4 MiB of events.
constexpr std::size_t kReadBufferSize = 256 * 1024;
// Reads per turn of the reader, so that due batches go out while a flood of events goes on.
constexpr int kMaxReadsPerTurn = 16;

// The raw bytes of a file system id, which may include NULs, hence the explicit length. The result
// is the key of marks_ and the first part of the keys of folders_.
std::string fsidKey(const void* fsid)
{
    return std::string(static_cast<const char*>(fsid), sizeof(__kernel_fsid_t));
}

// One event can carry several bits, so each is tested on its own: FAN_CREATE | FAN_ONDIR gives
// kCreated | kIsFolder, which is 1 + 16 = 17.
std::uint32_t flagsOf(std::uint64_t mask)
{
    std::uint32_t flags = 0;
    if (mask & FAN_CREATE)
        flags |= kCreated;
    if (mask & FAN_DELETE)
        flags |= kRemoved;
    if (mask & (FAN_MOVED_FROM | FAN_MOVED_TO))
        flags |= kRenamed;
    if (mask & (FAN_MODIFY | FAN_CLOSE_WRITE))
        flags |= kModified;
    if (mask & FAN_ONDIR)
        flags |= kIsFolder;
    return flags;
}

// "/a/b" gives "/a", and "/a" gives "/". The root folder is its own parent.
std::string parentOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

// The kernel uses the name "." for an event on the folder itself, which therefore keeps the
// folder's path. The test for "/" avoids results such as "//x".
std::string joined(const std::string& folder, std::string_view name)
{
    if (name.empty() || name == ".")
        return folder;
    std::string path = folder;
    if (path != "/")
        path += '/';
    path += name;
    return path;
}

}  // namespace

// Events go from readAvailable through handle and handleFid to resolve, which finds the folder's
// path, and then to the subscriptions that cover the full path. Streams call mark and unmark from
// their own threads while the reader looks up marks_, so that table is locked; the folder cache
// and the buffer belong to the reader and need no lock.
class FanotifyHub final : public Hub {
public:
    static Expected<std::shared_ptr<FanotifyHub>> create()
    {
        // FAN_NONBLOCK makes read fail once the queue is empty, which is how readAvailable knows
        // when to stop.
        const int fd = ::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME,
                                       O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        if (fd < 0)
            return failPosix("fanotify_init");
        // The hub owns fd from this point, so if the reader cannot be started, its destructor
        // closes it. The constructor is private, which rules out make_shared.
        std::shared_ptr<FanotifyHub> hub(new FanotifyHub(fd));
        OV_TRY(hub->startReading(fd, "ov-fanotify"));
        return hub;
    }

    ~FanotifyHub() override
    {
        // The reader must be stopped first, as it uses fd_ and the mount descriptors closed below.
        stopReading();
        for (auto& [key, mark] : marks_)
            ::close(mark.mountFd);
        ::close(fd_);
    }

    // Marks the file system that holds `piece`, or adds a reference if it is marked already, and
    // returns the key to hand to unmark. Two pieces on one file system share one mark with refs 2,
    // and the mark stays until both are given back.
    Expected<std::string> mark(const std::string& piece)
    {
        struct statfs info {};
        if (::statfs(piece.c_str(), &info) != 0)
            return failPosix("statfs " + piece);
        std::string key = fsidKey(&info.f_fsid);
        std::lock_guard lock(marksMutex_);
        if (auto it = marks_.find(key); it != marks_.end()) {
            ++it->second.refs;
            return key;
        }
        // fanotify_mark takes a descriptor of the folder itself, not an O_PATH one.
        const int mountFd = ::open(piece.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The descriptor stays open as long as the mark does, because openByHandle needs one on
        // the same file system to open folder handles.
        if (mountFd < 0)
            return failPosix("open " + piece);
        if (::fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, kMarkMask, mountFd, nullptr) != 0) {
            // The error is built before close, which could overwrite errno.
            auto error = failPosix("fanotify_mark " + piece);
            ::close(mountFd);
            return error;
        }
        marks_.emplace(key, Mark{mountFd, 1});
        return key;
    }

    void unmark(const std::string& key)
    {
        std::lock_guard lock(marksMutex_);
        auto it = marks_.find(key);
        // Going from 2 to 1 references stops here; going from 1 to 0 continues and removes the
        // mark. An unknown key is ignored.
        if (it == marks_.end() || --it->second.refs > 0)
            return;
        // The mark goes with the group anyway; a failed removal only leaves events to be filtered.
        ::fanotify_mark(fd_, FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, kMarkMask, it->second.mountFd, nullptr);
        ::close(it->second.mountFd);
        marks_.erase(it);
    }

private:
    explicit FanotifyHub(int fd) : fd_(fd), selfPid_(::getpid()), buffer_(kReadBufferSize) {}

    struct Mark {
        int mountFd = -1;
        int refs = 0;
    };
    // A cached folder with the answer to whether some stream cares about it. The answer holds for
    // one value of generation(); the initial all-ones value stands for not yet computed, so
    // resolve works it out on first use.
    struct Folder {
        std::string path;
        std::uint64_t generation = ~std::uint64_t{0};
        bool relevant = false;
    };

    // The marks are placed before a stream subscribes and cover whole file systems, so there is no
    // walk to wait for.
    void subscribed(Subscription& subscription) override { subscription.watching.store(true); }

    void readAvailable() override
    {
        for (int turn = 0; turn < kMaxReadsPerTurn; ++turn) {
            const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
            // An interrupted read uses up one of the turns, so the loop stays bounded.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            // Events are aligned to 4 bytes only: each record is copied out before it is read.
            const auto length = static_cast<std::size_t>(n);
            for (std::size_t offset = 0; offset + sizeof(fanotify_event_metadata) <= length;) {
                fanotify_event_metadata metadata{};
                std::memcpy(&metadata, buffer_.data() + offset, sizeof metadata);
                // A length below the header size could keep the loop from advancing, and one
                // beyond the data read would lead past the buffer. In either case the next record
                // cannot be found, so the rest of this read is dropped.
                if (metadata.event_len < sizeof metadata || offset + metadata.event_len > length)
                    break;
                handle(metadata, buffer_.data() + offset);
                offset += metadata.event_len;
            }
        }
    }

    void handle(const fanotify_event_metadata& metadata, const char* base)
    {
        // Groups that report handles normally deliver no descriptor here, but one that does arrive
        // belongs to this process and would leak if left open.
        if (metadata.fd >= 0)
            ::close(metadata.fd);
        if (metadata.vers != FANOTIFY_METADATA_VERSION)
            return;
        if (metadata.mask & FAN_Q_OVERFLOW) {
            log::log("File system events were lost (the fanotify queue overflowed); the watched folders will be "
                     "scanned as a whole");
            // An overflow event does not say what was lost, so each piece of each subscription is
            // reported for a full scan.
            for (const auto& subscription : subscriptions()) {
                for (const auto& piece : subscription->pieces)
                    reportMustScan(*subscription, piece);
            }
            return;
        }
        const char* record = base + metadata.metadata_len;
        const char* end = base + metadata.event_len;
        // The metadata is followed by information records of varying length. The first one that
        // identifies a folder is used, and other types are skipped by their length.
        while (record + sizeof(fanotify_event_info_header) <= end) {
            fanotify_event_info_header header{};
            std::memcpy(&header, record, sizeof header);
            if (header.len < sizeof header || record + header.len > end)
                return;
            if (header.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME || header.info_type == FAN_EVENT_INFO_TYPE_DFID) {
                handleFid(metadata, record, header.len, header.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME);
                return;
            }
            record += header.len;
        }
    }

    void handleFid(const fanotify_event_metadata& metadata, const char* record, std::size_t length, bool hasName)
    {
        // The fixed part is 12 bytes of header and file system id plus 8 bytes of handle header,
        // 20 in all. With an 8-byte handle the name then starts at offset 28 of the record.
        const std::size_t fixed = sizeof(fanotify_event_info_fid) + sizeof(file_handle);
        if (length < fixed)
            return;
        __kernel_fsid_t fsid{};
        std::memcpy(&fsid, record + offsetof(fanotify_event_info_fid, fsid), sizeof fsid);
        const char* handleStart = record + offsetof(fanotify_event_info_fid, handle);
        file_handle handleHeader{};
        std::memcpy(&handleHeader, handleStart, sizeof handleHeader);
        // The handle's size comes from the record itself, so it is checked before the bytes behind
        // it are used.
        if (fixed + handleHeader.handle_bytes > length)
            return;
        const char* handleBytes = handleStart + sizeof(file_handle);
        std::string_view name;
        if (hasName) {
            const char* start = handleBytes + handleHeader.handle_bytes;
            const char* limit = record + length;
            // The name ends at its NUL, and padding may follow. The search is limited to the
            // record, and a record without a NUL is ignored.
            const void* nul = std::memchr(start, '\0', static_cast<std::size_t>(limit - start));
            if (!nul)
                return;
            name = std::string_view(start, static_cast<const char*>(nul) - start);
        }
        // Noted now but acted on last: `folder` points into folders_, so clearing the cache
        // earlier would leave it dangling.
        const bool folderRenamed = (metadata.mask & (FAN_MOVED_FROM | FAN_MOVED_TO)) && (metadata.mask & FAN_ONDIR);
        const Folder* folder = resolve(&fsid, handleHeader, handleBytes);
        // The relevance test is a cheap first filter, since a mark reports the whole file system,
        // including folders no stream asked for. covers then decides for the full path.
        if (folder && folder->relevant) {
            const std::string path = joined(folder->path, name);
            const std::uint32_t flags = flagsOf(metadata.mask);
            for (const auto& subscription : subscriptions()) {
                if (subscription->ignoreSelf && metadata.pid == selfPid_)
                    continue;
                if (subscription->covers(path))
                    report(*subscription, path, flags);
            }
        }
        // A renamed folder takes its subfolders with it: every cached path below it is now wrong.
        if (folderRenamed)
            folders_.clear();
    }

    // Finds a folder by file system id, handle type and handle bytes, asking the kernel only on a
    // miss. A hit needs no valid handle, so a folder seen before still resolves after its removal.
    // Failures are not cached. The pointer is valid until folders_ is next cleared.
    const Folder* resolve(const void* fsid, const file_handle& header, const char* bytes)
    {
        std::string key = fsidKey(fsid);
        key.append(reinterpret_cast<const char*>(&header.handle_type), sizeof header.handle_type);
        key.append(bytes, header.handle_bytes);
        auto it = folders_.find(key);
        if (it == folders_.end()) {
            auto path = openByHandle(fsidKey(fsid), header, bytes);
            if (!path)
                return nullptr;
            // Clearing comes before the insertion, so the new entry survives and its iterator
            // stays valid.
            if (folders_.size() >= kMaxCachedFolders)
                folders_.clear();
            it = folders_.emplace(std::move(key), Folder{std::move(*path)}).first;
        }
        Folder& folder = it->second;
        // Relevance is computed once per generation and reused, which spares comparing every root
        // for each event.
        if (folder.generation != generation()) {
            folder.generation = generation();
            folder.relevant = false;
            for (const auto& subscription : subscriptions()) {
                for (const auto& root : subscription->roots) {
                    // The parent of a root counts too, because a change to the root itself is
                    // reported as an entry of its parent: removing /a/b arrives as folder /a with
                    // the name b.
                    if (isSameOrBelow(folder.path, root) || parentOf(root) == folder.path)
                        folder.relevant = true;
                }
            }
        }
        return &folder;
    }

    // The folder's path now; nullopt when its handle has gone stale (the folder was removed).
    std::optional<std::string> openByHandle(const std::string& fsid, const file_handle& header, const char* bytes)
    {
        // file_handle ends in a variable number of bytes, so header and handle are laid out
        // together in one buffer.
        std::vector<unsigned char> storage(sizeof(file_handle) + header.handle_bytes);
        auto* handle = reinterpret_cast<file_handle*>(storage.data());
        handle->handle_bytes = header.handle_bytes;
        handle->handle_type = header.handle_type;
        std::memcpy(storage.data() + sizeof(file_handle), bytes, header.handle_bytes);
        int fd = -1;
        {
            // The lock is held across the open, so unmark cannot close the mount descriptor while
            // it is in use.
            std::lock_guard lock(marksMutex_);
            auto mark = marks_.find(fsid);
            if (mark == marks_.end())
                return std::nullopt;
            fd = ::open_by_handle_at(mark->second.mountFd, handle, O_PATH | O_CLOEXEC);
        }
        if (fd < 0)
            return std::nullopt;
        struct stat info {};
        std::optional<std::string> path;
        // A removed folder can still be open but has no links left, and /proc would then show its
        // old path with " (deleted)" appended, which must not be taken for a real path.
        if (::fstat(fd, &info) == 0 && info.st_nlink > 0) {
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            std::vector<char> target(4096);
            for (;;) {
                const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
                if (n < 0)
                    break;
                // readlink cuts long results without an error, so only a result shorter than the
                // buffer is known to be complete. Otherwise the buffer doubles, 4096 to 8192 and
                // so on, and at 1 MiB the path is given up.
                if (static_cast<std::size_t>(n) < target.size()) {
                    if (n > 0 && target[0] == '/')
                        path = std::string(target.data(), static_cast<std::size_t>(n));
                    break;
                }
                if (target.size() >= 1024 * 1024)
                    break;
                target.resize(target.size() * 2);
            }
        }
        ::close(fd);
        return path;
    }

    const int fd_;
    const pid_t selfPid_;
    // Guards marks_ and, through it, the lifetime of the mount descriptors.
    std::mutex marksMutex_;
    std::unordered_map<std::string, Mark> marks_;
    // Reader thread only.
    std::vector<char> buffer_;
    // Keyed by file system id, handle type and handle bytes, as handles are unique only within
    // their file system.
    std::unordered_map<std::string, Folder> folders_;
};

Expected<std::shared_ptr<FanotifyHub>> sharedFanotifyHub()
{
    return sharedHub<FanotifyHub>(&FanotifyHub::create);
}

Expected<std::string> markPiece(FanotifyHub& hub, const std::string& piece)
{
    return hub.mark(piece);
}

void unmarkPiece(FanotifyHub& hub, const std::string& markKey)
{
    hub.unmark(markKey);
}

// FanotifyHub is defined in this file alone, and converting it to its base needs the full
// definition, so callers elsewhere go through this function.
Hub& asHub(FanotifyHub& hub)
{
    return hub;
}

}  // namespace ov::fsevents::internal
