// The shared state behind a Connection handle, internal to platform/xpc. It is owned jointly by
// the handle, Reply objects (weakly), the descriptor watch of its socket (weakly, and strongly
// while serving an event) and the tasks it queues, so it outlives whichever of them goes first;
// nothing ever holds a raw pointer to it across threads.
//
// Threads: the public-facing methods take the mutex and may be called from any thread. The read
// side (io_) is guarded by the I/O lock, which the socket's watch handler holds while it serves an
// event, on whichever pool thread the readiness woke; the I/O lock is taken before the mutex,
// never after. Frames are written by whichever thread queues them while nothing waits before
// them (the socket is non-blocking: a frame that does not fit waits, and the watch writes it when
// the socket takes more). Handlers are queued on the connection's queue, never called with a
// lock held; the watch handler's thread runs them itself when the queue was idle.
//
// A caller waiting in callAndWait may become the connection's reader: with the mutex held it
// takes the read events off the watch (the watch still reports a hang-up or an error, and still
// waits for room to write), then polls the socket itself without any lock and reads it under the
// I/O lock. Only one caller reads at a time; others wait for their answer on a condition
// variable. A watch handler that runs while reads are taken off reads only after a hang-up or an
// error (which also wakes the reader's poll), so nothing the reader waits for is taken from the
// socket behind its back. Ending the connection while the reader polls shuts the socket down
// (waking the poll) and leaves closing it to the reader, so it never polls a descriptor number
// that may have been reused.
#pragma once

#include "platform/dispatch/DescriptorWatch.h"
#include "platform/xpc/Connection.h"

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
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
    Expected<WireArray> callAndWait(const MethodSpec& method, WireArray arguments, std::chrono::milliseconds timeLimit);
    Expected<void> send(const MethodSpec& method, WireArray arguments);
    std::optional<PeerIdentity> peer() const;
    bool isInvalidated() const;
    dispatch::Queue& queue() const { return *queue_; }
    // Queues `task` on the connection's queue; it runs only if the connection is not invalidated by then.
    void queueTask(dispatch::Task task);

    // From Reply.
    void sendReply(std::uint64_t generation, std::uint64_t id, const MethodSpec& method, WireArray values);
    void sendDrop(std::uint64_t generation, std::uint64_t id, ov::Error error);

    ConnectionCore(Role role, std::filesystem::path path, ConnectionOptions options);

private:
    enum class State { Idle, Open, Invalidated };
    enum class EndKind { Interrupted, Invalidated };
    // Where a waiting caller's answer goes: the first answer is kept, any later one discarded.
    struct CallWait {
        std::mutex mutex;
        std::condition_variable answered;
        std::optional<Expected<WireArray>> answer;
        void give(Expected<WireArray> value);
        bool hasAnswer();
    };
    struct Pending {
        ReplyHandler handler;
        MethodSpec method;
        // Set for a caller waiting in callAndWait, which gets the answer directly.
        std::shared_ptr<CallWait> wait;
    };
    // The frame of call `id`, once its method is one with a reply and its arguments match it.
    Expected<EncodedFrame> encodeCall(const MethodSpec& method, WireArray arguments, std::uint64_t id) const;
    // Hands a call its answer: a waiting caller at once, a reply handler on the connection's queue
    // (as work read from the socket when `fromIo`).
    void answer(Pending& pending, Expected<WireArray> value, bool fromIo);
    // Closes an ended socket, or leaves it to the waiting reader that polls it (shut down, so the
    // poll returns). Mutex not held.
    void closeSocket(int fd);
    // The watch's events: reads unless a waiting caller reads, and room to write when frames wait.
    void applyEventsLocked();
    // Read-side state of one open socket (I/O lock).
    struct IoState {
        std::uint64_t generation = 0;
        int fd = -1;
        // Received bytes: storage[begin, end) is not consumed yet; storage keeps its size, so a
        // read never clears memory it is about to fill.
        std::vector<std::uint8_t> storage;
        std::size_t begin = 0;
        std::size_t end = 0;
        std::uint64_t bufferOffset = 0;  // stream offset of storage[0]
        // Descriptors received, with the stream offset of the last byte that came with them.
        std::deque<std::pair<std::uint64_t, std::vector<FileDescriptor>>> descriptors;
        std::size_t descriptorCount = 0;
        std::optional<ucred> pinnedSender;  // client side: the first frame's credentials
    };
    // The I/O lock, held by the thread that serves the socket.
    class IoLock {
    public:
        explicit IoLock(ConnectionCore& core);
        ~IoLock();
        IoLock(const IoLock&) = delete;
        IoLock& operator=(const IoLock&) = delete;

    private:
        ConnectionCore& core_;
    };
    bool holdsIoLock() const { return ioHolder_.load() == std::this_thread::get_id(); }

    Expected<void> connectLocked();
    void attachLocked();
    // Queues a frame, writing it at once when nothing waits before it; false when the queue is
    // over its bounds.
    bool enqueueLocked(EncodedFrame frame);
    // True when frames may go on the socket now (mutex held).
    bool canWriteLocked() const;
    // One sendmsg of `frame` from byte `offset`: the bytes written, or -1 with errno.
    ssize_t writeLocked(EncodedFrame& frame, std::size_t offset);
    // Writes queued frames until the socket is full, then watches for room (mutex held).
    void flushLocked();
    void watchWritesLocked(bool watch);
    // A write failed for good: the peer has closed. What it sent before closing (its
    // "invalidated", say) is still read, and the read side reports the end.
    void writeFailedLocked();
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

    // The socket's watch handler (I/O lock taken inside): the task it returns runs the
    // connection's queue when reading claimed it.
    dispatch::Task onEvents(std::uint64_t generation, std::uint32_t events);
    // I/O lock held.
    void readAvailable();
    bool processFrames();
    bool handleMessage(Message message);
    void streamEnded();
    void faultFromIo(std::string reason);
    // Queues work read from the socket; the queue may be claimed for the watch handler's thread.
    void postFromIo(dispatch::Task task);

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
    // The current socket's watch, once the socket is attached to it; whether the watch waits for
    // room to write; whether a write failed for good.
    dispatch::DescriptorWatch watch_;
    bool attached_ = false;
    bool watchingWrites_ = false;
    bool writeFailed_ = false;
    // The greeting of the current socket. Service side: the token sent at resume, and whether the
    // peer's first frame has echoed it. Client side: whether the service's greeting has arrived
    // (nothing is written before it).
    ov::Data greetingToken_;
    bool greeted_ = false;
    // A caller waiting in callAndWait reads the socket; its generation; whether the read events
    // are off the watch for it; the socket it is polling (-1: none) and one it must close after
    // the poll (the connection ended meanwhile).
    bool syncReader_ = false;
    bool readsPaused_ = false;
    int syncPollFd_ = -1;
    int deferredClose_ = -1;

    std::mutex ioMutex_;
    std::atomic<std::thread::id> ioHolder_;
    std::unique_ptr<IoState> io_;  // I/O lock
    bool claimedQueue_ = false;    // I/O lock: reading claimed the queue, which must now run
    bool syncReading_ = false;     // I/O lock: a waiting caller reads, and never claims the queue
};

}  // namespace ov::xpc::detail
