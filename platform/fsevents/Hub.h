// Private to the fsevents layer: what the two mechanisms share. A hub owns one kernel descriptor
// and the one thread that reads it for every stream of the process; a subscription is one stream's
// share of a hub. Subscriptions are added and removed from any thread through commands that the
// reader thread carries out, so everything the reader touches is its own; the mutex guards only
// the command list and the hold flag.
#pragma once

#include "platform/fsevents/Coalescer.h"
#include "platform/fsevents/EventStream.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ov::fsevents::internal {

// The handler of one stream, shared by its subscriptions and by the batches queued for it.
struct Delivery {
    std::atomic<bool> alive{true};
    Handler handler;
    std::function<void(dispatch::Task)> post;
};

struct Subscription {
    std::vector<std::string> roots;   // the stream's roots: what it reports
    std::vector<std::string> pieces;  // the folders this hub watches for it (inotify walks them)
    std::vector<Exclusion> exclusions;
    bool ignoreSelf = true;
    std::shared_ptr<Delivery> delivery;
    std::atomic<bool> watching{false};

    // Reader thread only.
    Coalescer pending;

    Subscription(std::chrono::milliseconds latency, std::size_t capacity) : pending(latency, capacity) {}
    // Inside a root and not excluded.
    bool covers(std::string_view path) const;
    bool isExcluded(std::string_view path) const;
};

// At most this many paths wait per stream; beyond it the stream's pieces are reported as a whole.
inline constexpr std::size_t kMaxWaitingPaths = 256 * 1024;
// The flags of a folder that must be looked at as a whole.
inline constexpr std::uint32_t kMustScanFlags = kMustScanSubfolders | kModified | kIsFolder;

class Hub {
public:
    virtual ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Any thread. The hub keeps the subscription until remove() has been carried out.
    void add(std::shared_ptr<Subscription> subscription);
    void remove(const Subscription* subscription);
    void hold(bool held);

protected:
    Hub() = default;
    // Starts the reader thread on `fd` (non-blocking). Call once, from the derived constructor.
    [[nodiscard]] Expected<void> startReading(int fd, std::string threadName);
    // Stops and joins the reader thread. The derived destructor calls it before its members go.
    void stopReading();

    // Reader thread.
    virtual void subscribed(Subscription&) {}
    virtual void unsubscribed(Subscription&) {}
    virtual void readAvailable() = 0;
    void report(Subscription& subscription, std::string_view path, std::uint32_t flags);
    void reportMustScan(Subscription& subscription, std::string_view folder);
    const std::vector<std::shared_ptr<Subscription>>& subscriptions() const { return subscriptions_; }
    // Bumped whenever the subscriptions change, so derived caches know to recompute.
    std::uint64_t generation() const { return generation_; }
    // True once the hub is going away: long work on the reader (a first walk) ends early, so the
    // owner's join does not wait for it.
    bool isStopping() const { return stopping_.load(); }

private:
    struct Command {
        std::shared_ptr<Subscription> add;
        const Subscription* remove = nullptr;
    };
    void run();
    void runCommands();
    void flushDue(Coalescer::Clock::time_point now);
    void wake();

    int fd_ = -1;
    int wakeFd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Command> commands_;
    bool held_ = false;
    std::atomic<bool> stopping_{false};
    // Reader thread only.
    std::vector<std::shared_ptr<Subscription>> subscriptions_;
    std::uint64_t generation_ = 0;
};

// The process's one hub of a kind, made by `create` on first use and gone with its last
// subscription; the failure of `create` when it cannot be made.
template <class Kind>
[[nodiscard]] Expected<std::shared_ptr<Kind>> sharedHub(Expected<std::shared_ptr<Kind>> (*create)())
{
    struct Registry {
        std::mutex mutex;
        std::weak_ptr<Kind> hub;
    };
    // One per kind, never destroyed, so a stream that outlives main() still finds it.
    static auto* registry = new Registry;
    std::lock_guard lock(registry->mutex);
    if (auto hub = registry->hub.lock())
        return hub;
    OV_TRY_ASSIGN(created, create());
    registry->hub = created;
    return created;
}

// The hubs of the two mechanisms; fanotify's fails where it cannot be used (not root, or a kernel
// without it).
class FanotifyHub;
class InotifyHub;
[[nodiscard]] Expected<std::shared_ptr<FanotifyHub>> sharedFanotifyHub();
[[nodiscard]] Expected<std::shared_ptr<InotifyHub>> sharedInotifyHub();

// Fanotify: marks the file system holding `piece` for the caller (counted; unmarkPiece undoes it).
// Fails when that file system cannot be marked (no file handles, no fsid).
[[nodiscard]] Expected<std::string> markPiece(FanotifyHub& hub, const std::string& piece);
void unmarkPiece(FanotifyHub& hub, const std::string& markKey);
Hub& asHub(FanotifyHub& hub);
Hub& asHub(InotifyHub& hub);

}  // namespace ov::fsevents::internal
