// The shared state behind a Connection handle, internal to platform/xpc. It is owned jointly by
// the handle, the I/O loop's registration of its socket (while open), Reply objects (weakly) and
// the tasks it queues, so it outlives whichever of them goes first; nothing ever holds a raw
// pointer to it across threads.
//
// Threads: the public-facing methods take the mutex and may be called from any thread. The read
// side (io_) belongs to the I/O loop thread alone. Handlers are queued on the connection's
// queue, never called with the mutex held.
#pragma once

#include "platform/xpc/Connection.h"

#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace ov::xpc::detail {

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
public:
    enum class Role { Client, Accepted };

    static std::shared_ptr<ConnectionCore> makeClient(std::filesystem::path socketPath, ConnectionOptions options);
    // Takes ownership of the connected socket `fd`.
    static std::shared_ptr<ConnectionCore> makeAccepted(int fd, PeerIdentity peer, ConnectionOptions options);
    ~ConnectionCore();

    void setExports(Exports exports);
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);
    void resume();
    void invalidate();
    // The Connection handle is being destroyed.
    void releaseHandle();
    void call(const MethodSpec& method, WireArray arguments, ReplyHandler onReply);
    Expected<void> send(const MethodSpec& method, WireArray arguments);
    std::optional<PeerIdentity> peer() const;
    bool isInvalidated() const;
    dispatch::Queue& queue() const { return *queue_; }

    // From Reply.
    void sendReply(std::uint64_t generation, std::uint64_t id, const MethodSpec& method, WireArray values);
    void sendDrop(std::uint64_t generation, std::uint64_t id, ov::Error error);

    ConnectionCore(Role role, std::filesystem::path path, ConnectionOptions options);

private:
    enum class State { Idle, Open, Invalidated };
    enum class EndKind { Interrupted, Invalidated };
    struct Pending {
        ReplyHandler handler;
        MethodSpec method;
    };
    // Loop-thread state of one open socket.
    struct IoState {
        std::uint64_t generation = 0;
        int fd = -1;
        std::uint64_t registration = 0;
        bool watchingWrites = false;
        bool writeFailed = false;
        std::vector<std::uint8_t> buffer;
        std::size_t readPosition = 0;
        std::uint64_t bufferOffset = 0;  // stream offset of buffer[0]
        // Descriptors received, with the stream offset of the last byte that came with them.
        std::deque<std::pair<std::uint64_t, std::vector<FileDescriptor>>> descriptors;
        std::size_t descriptorCount = 0;
        std::optional<ucred> pinnedSender;  // client side: the first frame's credentials
    };

    Expected<void> connectLocked();
    void attachLocked();
    // Queues a frame; false when the queue is over its bounds.
    bool enqueueLocked(EncodedFrame frame);
    void postFlushLocked();
    // Ends the current socket: fails the waiting calls with `error` and (when `notify`) queues the
    // interruption or invalidation handler. Unlocks `lock`.
    void end(std::unique_lock<std::mutex>& lock, EndKind kind, ov::Error error, bool keepOutgoing, bool sendInvalidated,
             bool notify = true);
    void fault(std::unique_lock<std::mutex>& lock, std::string reason);
    void post(dispatch::Task task);
    // Service side, at resume: puts the greeting with a fresh token first in the outgoing queue.
    Expected<void> greetLocked();
    // True when frames may be written: a client only after the greeting has arrived.
    bool mayWriteLocked() const { return role_ == Role::Accepted || greeted_; }
    // The greeting step of an incoming message; false when the connection was ended.
    bool checkGreeting(std::unique_lock<std::mutex>& lock, const Message& message);

    // Loop thread.
    void onEvents(std::uint64_t generation, std::uint32_t events);
    void flush(std::uint64_t generation);
    void readAvailable();
    bool processFrames();
    bool handleMessage(Message message);
    void streamEnded();
    void faultFromLoop(std::string reason);

    const Role role_;
    const std::filesystem::path path_;
    const ConnectionOptions options_;
    std::unique_ptr<dispatch::SerialQueue> ownQueue_;
    dispatch::Queue* queue_ = nullptr;
    std::string label_;
    std::atomic<std::uint64_t> nextId_{1};
    std::atomic<bool> handleAlive_{true};
    // Incoming calls posted to the queue that have not started yet.
    std::atomic<std::size_t> queuedCalls_{0};

    mutable std::mutex mutex_;
    State state_ = State::Idle;
    bool resumed_ = false;
    int fd_ = -1;
    std::uint64_t generation_ = 0;
    std::optional<PeerIdentity> peer_;
    std::shared_ptr<const Exports> exports_;
    std::function<void()> onInterrupted_;
    std::function<void()> onInvalidated_;
    std::unordered_map<std::uint64_t, Pending> pending_;
    std::deque<EncodedFrame> outgoing_;
    std::size_t queuedBytes_ = 0;
    std::size_t frontWritten_ = 0;
    bool flushPosted_ = false;
    // The greeting of the current socket. Service side: the token sent at resume, and whether the
    // peer's first frame has echoed it. Client side: whether the service's greeting has arrived
    // (nothing is written before it).
    ov::Data greetingToken_;
    bool greeted_ = false;

    std::unique_ptr<IoState> io_;  // loop thread only
};

}  // namespace ov::xpc::detail
