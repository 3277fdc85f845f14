// A connection to a named service over a Unix stream socket: either end may export handlers for
// the methods it serves (Exports) and call the methods of the other end. A client makes one with
// Connection::connect; a Listener hands the service side one per accepted peer.
//
// Threads: every public method may be called from any thread. Handlers, replies and the
// interruption and invalidation handlers of one connection run one at a time, in arrival order,
// on the connection's queue (its own serial queue unless the options name one, which must then
// be serial); different connections run in parallel. The socket is served by the IPC layer's
// I/O thread, which never waits for a peer: each connection has a bounded outgoing queue, and a
// peer that does not read only fills its own queue.
//
// Lifecycle: nothing is read or written before resume(). Every call gets exactly one answer: the
// reply values, or an error when the reply cannot come (peer gone, reply dropped, connection
// over). An end of stream without the peer's "invalidated" message interrupts a client
// connection (the interruption handler runs; the next message connects again to the same path);
// on the service side, and after invalidate() or the peer's "invalidated", the connection is
// invalidated for good. Destroying the Connection invalidates it without calling its invalidation
// handler. Once invalidated no exported handler runs again (not even one already queued), and
// once destroyed neither do the interruption and invalidation handlers (destroy it on its queue
// for that to hold without a race); every reply handler still runs exactly once, with an error
// if need be, so a caller keeps in its reply handler what that handler uses.
//
// Greeting: when the service side resumes (accepts) a connection, its first frame is a greeting
// carrying a fresh random token. A client writes nothing on a socket before that greeting has
// arrived (its calls wait in the outgoing queue), and its first frame echoes the token. Any
// other first frame from a client ends the connection with one log line and "invalidated", as
// for other bad frames: bytes a peer wrote before it was accepted, when it may have been running
// another image under the same pid, are never served. A client's calls on a fresh or
// re-established connection therefore wait for the greeting; a client invalidated before it
// arrives writes nothing at all.
#pragma once

#include "platform/dispatch/Dispatch.h"
#include "platform/error/Error.h"
#include "platform/xpc/FrameCodec.h"
#include "platform/xpc/MethodSpec.h"
#include "platform/xpc/PeerIdentity.h"
#include "platform/xpc/WireValue.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ov::xpc {

namespace detail {
class ConnectionCore;
}

// The answer to one call, handed to the handler. Move-only; send() it exactly once. A Reply
// destroyed unsent tells the caller (its handler gets ReplyDropped). Values that do not match the
// declaration are not sent: the caller gets a BadMessage error instead, and a line is logged.
// Any thread.
class Reply {
public:
    Reply() = default;
    Reply(Reply&& other) noexcept;
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    // True until sent or dropped (false for a method without a reply).
    bool isPending() const { return id_ != 0; }
    void send(WireArray values);

private:
    friend class detail::ConnectionCore;
    Reply(std::weak_ptr<detail::ConnectionCore> core, std::uint64_t generation, std::uint64_t id, MethodSpec method);
    void drop();

    std::weak_ptr<detail::ConnectionCore> core_;
    std::uint64_t generation_ = 0;
    std::uint64_t id_ = 0;
    MethodSpec method_;
};

struct IncomingCall {
    MethodSpec method;
    // Checked against the declaration: each value has a declared kind.
    WireArray arguments;
    // Pending when the method has a reply, empty otherwise.
    Reply reply;
};

// The methods one end serves: a handler per declared method. Copyable; build it before handing it
// to a connection (setExports), which keeps its own copy.
class Exports {
public:
    using Handler = std::function<void(IncomingCall call)>;

    // Serves `method` with `handler`, replacing an earlier one. The declaration must be a constant
    // with static storage (see MethodSpec).
    void on(const MethodSpec& method, Handler handler);

    struct Entry {
        MethodSpec method;
        Handler handler;
    };
    const Entry* find(std::string_view selector) const;

private:
    std::unordered_map<std::string_view, Entry> entries_;
};

struct ConnectionOptions {
    FrameLimits limits;
    // Outgoing frames waiting for the peer to read; more ends the connection.
    std::size_t maxQueuedFrames = 4096;
    std::size_t maxQueuedBytes = std::size_t{64} << 20;
    // Incoming calls received but not yet run; more ends the connection, so a peer that sends
    // faster than its handlers run cannot make the receiver hold without bound.
    std::size_t maxQueuedCalls = 1024;
    // Where handlers run; must be serial. Null: a serial queue of the connection's own.
    dispatch::Queue* queue = nullptr;
    // Names the connection in log lines.
    std::string label;
};

using ReplyHandler = std::move_only_function<void(Expected<WireArray> reply)>;

class Connection {
public:
    // A client connection to the service listening at `socketPath`. It connects at resume() and,
    // after an interruption, at the next message.
    static std::unique_ptr<Connection> connect(std::filesystem::path socketPath, ConnectionOptions options = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // What this end serves. Set before resume(); a call for a selector not exported ends the
    // connection.
    void setExports(Exports exports);
    void setInterruptionHandler(std::function<void()> handler);
    void setInvalidationHandler(std::function<void()> handler);

    // Starts reading and writing. For an accepted connection this is the acceptance; a client
    // connects here (a failed connect fails the calls that follow until one succeeds).
    void resume();
    // Sends "invalidated", closes the socket and fails every call waiting for a reply. Refusing an
    // accepted connection is invalidating it.
    void invalidate();

    // Calls a method that has a reply; `onReply` gets the reply values or the reason none came.
    void call(const MethodSpec& method, WireArray arguments, ReplyHandler onReply);
    // Calls a method that has a reply and waits on the calling thread for the reply values or the
    // reason none came, for at most `timeLimit` (then a TimedOut error; a reply that comes later
    // is discarded). While no other waiting caller does so, the calling thread reads the socket
    // itself until its reply has come, so the reply wakes no other thread first; whatever else it
    // reads meanwhile (incoming calls, replies to other calls) goes to the connection's queue in
    // arrival order as always. The reply itself is returned here, not run on the queue, so it
    // keeps no order with the queue's handlers. Not on the main queue, nor on the connection's
    // own queue.
    [[nodiscard]] Expected<WireArray> callAndWait(const MethodSpec& method, WireArray arguments,
                                                  std::chrono::milliseconds timeLimit);
    // Sends a method without a reply. Fails when the arguments do not match, the connection is over
    // or cannot be made, or the outgoing queue overflows (which ends the connection).
    [[nodiscard]] Expected<void> send(const MethodSpec& method, WireArray arguments);

    // The peer as captured at accept (or connect); empty before a client has connected.
    std::optional<PeerIdentity> peer() const;
    bool isInvalidated() const;
    // The queue handlers run on.
    dispatch::Queue& queue() const;
    // Queues tasks on the connection's queue, in order with its handlers: for a handler that goes
    // on later, from another queue. Safe to call from any thread and after the connection is gone;
    // a task queued after the connection has been invalidated (or destroyed) is dropped unrun, as
    // an exported handler would be.
    std::function<void(dispatch::Task)> poster() const;

private:
    friend class Listener;
    explicit Connection(std::shared_ptr<detail::ConnectionCore> core);
    std::shared_ptr<detail::ConnectionCore> core_;
};

}  // namespace ov::xpc
