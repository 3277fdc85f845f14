#include "platform/xpc/Connection.h"

#include "platform/log/Log.h"
#include "platform/plist/Utf8.h"
#include "platform/random/Random.h"
#include "platform/xpc/ConnectionCore.h"
#include "platform/xpc/SocketAddress.h"
#include "platform/xpc/XpcError.h"

#include <fmt/format.h>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <utility>

namespace ov::xpc {

// ---- Reply ----

Reply::Reply(std::weak_ptr<detail::ConnectionCore> core, std::uint64_t generation, std::uint64_t id, MethodSpec method)
    : core_(std::move(core)), generation_(generation), id_(id), method_(method)
{
}

Reply::Reply(Reply&& other) noexcept
    : core_(std::move(other.core_)), generation_(other.generation_), id_(std::exchange(other.id_, 0)),
      method_(other.method_)
{
}

Reply& Reply::operator=(Reply&& other) noexcept
{
    if (this != &other) {
        drop();
        core_ = std::move(other.core_);
        generation_ = other.generation_;
        id_ = std::exchange(other.id_, 0);
        method_ = other.method_;
    }
    return *this;
}

Reply::~Reply()
{
    drop();
}

void Reply::send(WireArray values)
{
    const std::uint64_t id = std::exchange(id_, 0);
    if (id == 0)
        return;
    if (auto core = core_.lock())
        core->sendReply(generation_, id, method_, std::move(values));
}

void Reply::drop()
{
    const std::uint64_t id = std::exchange(id_, 0);
    if (id == 0)
        return;
    if (auto core = core_.lock())
        core->sendDrop(generation_, id,
                       xpcError(XpcErrorCode::ReplyDropped, fmt::format("the reply to {} was dropped", method_.selector)));
}

// ---- Exports ----

void Exports::on(const MethodSpec& method, Handler handler)
{
    assert(selectorMatchesArity(method) && "a selector has one colon per argument and one for the reply");
    entries_.insert_or_assign(method.selector, Entry{method, std::move(handler)});
}

const Exports::Entry* Exports::find(std::string_view selector) const
{
    auto found = entries_.find(selector);
    return found == entries_.end() ? nullptr : &found->second;
}

// ---- Connection ----

std::unique_ptr<Connection> Connection::connect(std::filesystem::path socketPath, ConnectionOptions options)
{
    return std::unique_ptr<Connection>(new Connection(detail::ConnectionCore::makeClient(std::move(socketPath), std::move(options))));
}

Connection::Connection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}

Connection::~Connection()
{
    core_->releaseHandle();
}

void Connection::setExports(Exports exports) { core_->setExports(std::move(exports)); }
void Connection::setInterruptionHandler(std::function<void()> handler) { core_->setInterruptionHandler(std::move(handler)); }
void Connection::setInvalidationHandler(std::function<void()> handler) { core_->setInvalidationHandler(std::move(handler)); }
void Connection::resume() { core_->resume(); }
void Connection::invalidate() { core_->invalidate(); }
void Connection::call(const MethodSpec& method, WireArray arguments, ReplyHandler onReply)
{
    core_->call(method, std::move(arguments), std::move(onReply));
}
Expected<WireArray> Connection::callAndWait(const MethodSpec& method, WireArray arguments,
                                            std::chrono::milliseconds timeLimit)
{
    return core_->callAndWait(method, std::move(arguments), timeLimit);
}
Expected<void> Connection::send(const MethodSpec& method, WireArray arguments)
{
    return core_->send(method, std::move(arguments));
}
std::optional<PeerIdentity> Connection::peer() const { return core_->peer(); }
bool Connection::isInvalidated() const { return core_->isInvalidated(); }

std::function<void(dispatch::Task)> Connection::poster() const
{
    return [weak = std::weak_ptr<detail::ConnectionCore>(core_)](dispatch::Task task) {
        if (const auto core = weak.lock())
            core->queueTask(std::move(task));
    };
}
dispatch::Queue& Connection::queue() const { return core_->queue(); }

// ---- ConnectionCore ----

namespace detail {
namespace {

// What a read asks for at least; unread bytes move to the front of the buffer first.
constexpr std::size_t kReadChunk = 64 * 1024;
// A buffer grown for a large frame shrinks back once it is empty.
constexpr std::size_t kKeptBuffer = 1024 * 1024;
// Reads of one wake-up while each fills the buffer; a shorter read has drained the socket, and
// whatever arrives later wakes the watch again (it is level-triggered).
constexpr int kReadsPerWakeup = 16;

constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP;

}  // namespace

ConnectionCore::IoLock::IoLock(ConnectionCore& core) : core_(core)
{
    core_.ioMutex_.lock();
    core_.ioHolder_.store(std::this_thread::get_id());
}

ConnectionCore::IoLock::~IoLock()
{
    core_.ioHolder_.store(std::thread::id());
    core_.ioMutex_.unlock();
}

ConnectionCore::ConnectionCore(Role role, std::filesystem::path path, ConnectionOptions options)
    : role_(role), path_(std::move(path)), options_(std::move(options))
{
    label_ = options_.label.empty() ? path_.string() : options_.label;
    if (options_.queue) {
        queue_ = options_.queue;
    } else {
        ownQueue_ = dispatch::SerialQueue::create("xpc " + label_);
        queue_ = ownQueue_.get();
    }
}

ConnectionCore::~ConnectionCore()
{
    // Only reached once no watch or task holds the core: the socket is closed already, unless the
    // connection was never resumed.
    if (fd_ >= 0)
        ::close(fd_);
}

std::shared_ptr<ConnectionCore> ConnectionCore::makeClient(std::filesystem::path socketPath, ConnectionOptions options)
{
    return std::make_shared<ConnectionCore>(Role::Client, std::move(socketPath), std::move(options));
}

std::shared_ptr<ConnectionCore> ConnectionCore::makeAccepted(int fd, PeerIdentity peer, ConnectionOptions options)
{
    auto core = std::make_shared<ConnectionCore>(Role::Accepted, std::filesystem::path(), std::move(options));
    core->fd_ = fd;
    core->state_ = State::Open;
    core->generation_ = 1;
    core->peer_ = std::move(peer);
    return core;
}

void ConnectionCore::post(dispatch::Task task)
{
    queue_->async(std::move(task));
}

void ConnectionCore::postFromIo(dispatch::Task task)
{
    // A waiting caller's thread does not run the queue: a handler there could wait for a reply
    // that only this thread would read.
    if (syncReading_)
        return post(std::move(task));
    if (queue_->asyncOrClaim(std::move(task)))
        claimedQueue_ = true;
}

void ConnectionCore::queueTask(dispatch::Task task)
{
    post([self = shared_from_this(), task = std::move(task)]() mutable {
        if (!self->isInvalidated())
            task();
    });
}

void ConnectionCore::setExports(Exports exports)
{
    std::lock_guard lock(mutex_);
    exports_ = std::make_shared<const Exports>(std::move(exports));
}

void ConnectionCore::setInterruptionHandler(std::function<void()> handler)
{
    std::lock_guard lock(mutex_);
    onInterrupted_ = std::move(handler);
}

void ConnectionCore::setInvalidationHandler(std::function<void()> handler)
{
    std::lock_guard lock(mutex_);
    onInvalidated_ = std::move(handler);
}

std::optional<PeerIdentity> ConnectionCore::peer() const
{
    std::lock_guard lock(mutex_);
    return peer_;
}

bool ConnectionCore::isInvalidated() const
{
    std::lock_guard lock(mutex_);
    return state_ == State::Invalidated;
}

void ConnectionCore::resume()
{
    std::unique_lock lock(mutex_);
    if (resumed_ || state_ == State::Invalidated)
        return;
    resumed_ = true;
    if (role_ == Role::Accepted) {
        if (auto greeted = greetLocked(); !greeted) {
            // Not attached yet: the peer still gets "invalidated".
            resumed_ = false;
            log::log("xpc connection {} (peer pid {}) ended: {}", label_, peer_ ? peer_->pid : 0, greeted.error().reason);
            end(lock, EndKind::Invalidated, greeted.error(), false, true);
            return;
        }
        attachLocked();
        return;
    }
    if (auto connected = connectLocked(); !connected) {
        // Calls made before resume() wait for this connect; they fail with it.
        end(lock, EndKind::Interrupted, connected.error(), false, false, false);
        return;
    }
}

Expected<void> ConnectionCore::greetLocked()
{
    ov::Data token(kGreetingTokenSize);
    randomBytes(token);
    OV_TRY_ASSIGN(frame, encodeFrame(Message{MessageKind::Greeting, 0, {}, {WireValue(token)}, {}}, options_.limits));
    // Nothing has been written before resume, so the greeting goes out first.
    queuedBytes_ += frame.bytes.size();
    outgoing_.push_front(std::move(frame));
    greetingToken_ = std::move(token);
    greeted_ = false;
    return {};
}

Expected<void> ConnectionCore::connectLocked()
{
    OV_TRY_ASSIGN(address, unixSocketAddress(path_));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return failXpc(XpcErrorCode::Interrupted, Error::posix(errno, "creating a socket").reason);
    const int on = 1;
    // With SO_PASSCRED on the sending socket too, the kernel attaches this process's credentials
    // to everything it sends, whatever the receiver had set when the bytes were queued.
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) < 0) {
        const int error = errno;
        ::close(fd);
        return failXpc(XpcErrorCode::Interrupted,
                       Error::posix(error, fmt::format("connecting to {}", path_.string())).reason);
    }
    auto identity = peerIdentityOf(fd);
    if (!identity) {
        ::close(fd);
        return failXpc(XpcErrorCode::Interrupted, identity.error().reason);
    }
    peer_ = std::move(*identity);
    fd_ = fd;
    state_ = State::Open;
    greeted_ = false;
    ++generation_;
    attachLocked();
    return {};
}

void ConnectionCore::attachLocked()
{
    // On a pool thread, since the caller holds the mutex and the I/O lock comes first. The
    // handler of an earlier socket may still be finishing; the I/O lock waits for it.
    dispatch::globalQueue().async([self = shared_from_this(), fd = fd_, generation = generation_] {
        IoLock io(*self);
        std::lock_guard lock(self->mutex_);
        if (self->generation_ != generation || self->state_ != State::Open)
            return;  // ended before this ran; the end closes the socket
        auto state = std::make_unique<IoState>();
        state->generation = generation;
        state->fd = fd;
        self->io_ = std::move(state);
        self->watch_ = dispatch::DescriptorWatch::create(
            fd, kReadEvents, [weak = std::weak_ptr<ConnectionCore>(self), generation](std::uint32_t events) {
                auto core = weak.lock();
                return core ? core->onEvents(generation, events) : dispatch::Task();
            });
        self->attached_ = true;
        self->watchingWrites_ = false;
        self->writeFailed_ = false;
        self->flushLocked();
    });
}

Expected<EncodedFrame> ConnectionCore::encodeCall(const MethodSpec& method, WireArray arguments, std::uint64_t id) const
{
    if (!method.hasReply)
        return failXpc(XpcErrorCode::BadMessage, fmt::format("{} is declared without a reply", method.selector));
    if (auto problem = checkValues(method.arguments, arguments))
        return failXpc(XpcErrorCode::BadMessage, fmt::format("arguments of {}: {}", method.selector, *problem));
    return encodeFrame(Message{MessageKind::Call, id, std::string(method.selector), std::move(arguments), {}},
                       options_.limits);
}

void ConnectionCore::call(const MethodSpec& method, WireArray arguments, ReplyHandler onReply)
{
    auto failLater = [this](ReplyHandler handler, ov::Error error) {
        post([handler = std::move(handler), error = std::move(error)]() mutable { handler(std::unexpected(std::move(error))); });
    };
    const std::uint64_t id = nextId_++;
    auto frame = encodeCall(method, std::move(arguments), id);
    if (!frame)
        return failLater(std::move(onReply), frame.error());

    std::unique_lock lock(mutex_);
    if (state_ == State::Invalidated)
        return failLater(std::move(onReply), xpcError(XpcErrorCode::Invalidated, "the connection is invalidated"));
    if (state_ == State::Idle && resumed_) {
        if (auto connected = connectLocked(); !connected)
            return failLater(std::move(onReply), connected.error());
    }
    // Waiting before the frame is written, so a reply that comes at once finds it.
    pending_.emplace(id, Pending{std::move(onReply), method, nullptr});
    if (!enqueueLocked(std::move(*frame)))
        fault(lock, fmt::format("its outgoing queue is full ({} frames, {} bytes)", outgoing_.size(), queuedBytes_));
}

void ConnectionCore::CallWait::give(Expected<WireArray> value)
{
    {
        std::lock_guard lock(mutex);
        if (answer)
            return;
        answer = std::move(value);
    }
    answered.notify_all();
}

bool ConnectionCore::CallWait::hasAnswer()
{
    std::lock_guard lock(mutex);
    return answer.has_value();
}

void ConnectionCore::answer(Pending& pending, Expected<WireArray> value, bool fromIo)
{
    if (pending.wait)
        return pending.wait->give(std::move(value));
    auto task = [handler = std::move(pending.handler), value = std::move(value)]() mutable { handler(std::move(value)); };
    if (fromIo)
        postFromIo(std::move(task));
    else
        post(std::move(task));
}

Expected<WireArray> ConnectionCore::callAndWait(const MethodSpec& method, WireArray arguments,
                                                std::chrono::milliseconds timeLimit)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeLimit;
    const std::uint64_t id = nextId_++;
    OV_TRY_ASSIGN(frame, encodeCall(method, std::move(arguments), id));
    const auto self = shared_from_this();
    auto wait = std::make_shared<CallWait>();
    bool reading = false;
    std::uint64_t readGeneration = 0;
    {
        // The I/O lock first: a watch handler that is reading now finishes before the read events
        // come off, and every later one sees them off (see the header).
        IoLock io(*this);
        std::unique_lock lock(mutex_);
        if (state_ == State::Invalidated)
            return failXpc(XpcErrorCode::Invalidated, "the connection is invalidated");
        if (state_ == State::Idle && resumed_)
            OV_TRY(connectLocked());
        pending_.emplace(id, Pending{{}, method, wait});
        if (!syncReader_ && state_ == State::Open && attached_ && io_ && io_->generation == generation_) {
            syncReader_ = true;
            readsPaused_ = true;
            reading = true;
            readGeneration = generation_;
            applyEventsLocked();
        }
        if (!enqueueLocked(std::move(frame)))
            fault(lock, fmt::format("its outgoing queue is full ({} frames, {} bytes)", outgoing_.size(), queuedBytes_));
    }
    auto timedOut = [&] {
        return failXpc(XpcErrorCode::TimedOut,
                       fmt::format("no reply to {} within {} ms", method.selector, timeLimit.count()));
    };
    while (reading && !wait->hasAnswer()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        int fd = -1;
        {
            std::lock_guard lock(mutex_);
            if (state_ == State::Open && generation_ == readGeneration && fd_ >= 0)
                fd = syncPollFd_ = fd_;
        }
        if (fd < 0)
            break;  // ended: the end answers the call
        pollfd ready{fd, POLLIN | POLLRDHUP, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        {
            std::lock_guard lock(mutex_);
            syncPollFd_ = -1;
            if (deferredClose_ >= 0)
                ::close(std::exchange(deferredClose_, -1));
        }
        if (polled <= 0)
            continue;  // the time limit is checked above; EINTR polls again
        IoLock io(*this);
        if (io_ && io_->generation == readGeneration) {
            syncReading_ = true;
            readAvailable();
            syncReading_ = false;
        }
    }
    if (reading) {
        std::lock_guard lock(mutex_);
        syncReader_ = false;
        if (readsPaused_ && generation_ == readGeneration) {
            readsPaused_ = false;
            applyEventsLocked();
        }
    }
    std::unique_lock lock(wait->mutex);
    if (!wait->answered.wait_until(lock, deadline, [&] { return wait->answer.has_value(); }))
        return timedOut();
    return std::move(*wait->answer);
}

Expected<void> ConnectionCore::send(const MethodSpec& method, WireArray arguments)
{
    if (method.hasReply)
        return failXpc(XpcErrorCode::BadMessage, fmt::format("{} is declared with a reply", method.selector));
    if (auto problem = checkValues(method.arguments, arguments))
        return failXpc(XpcErrorCode::BadMessage, fmt::format("arguments of {}: {}", method.selector, *problem));
    OV_TRY_ASSIGN(frame, encodeFrame(Message{MessageKind::Call, 0, std::string(method.selector), std::move(arguments), {}},
                                     options_.limits));
    std::unique_lock lock(mutex_);
    if (state_ == State::Invalidated)
        return failXpc(XpcErrorCode::Invalidated, "the connection is invalidated");
    if (state_ == State::Idle && resumed_)
        OV_TRY(connectLocked());
    if (!enqueueLocked(std::move(frame))) {
        auto error = xpcError(XpcErrorCode::QueueOverflow, fmt::format("the outgoing queue of {} is full", label_));
        fault(lock, fmt::format("its outgoing queue is full ({} frames, {} bytes)", outgoing_.size(), queuedBytes_));
        return std::unexpected(std::move(error));
    }
    return {};
}

void ConnectionCore::sendReply(std::uint64_t generation, std::uint64_t id, const MethodSpec& method, WireArray values)
{
    if (auto problem = checkValues(method.replyValues, values)) {
        log::log("xpc {}: the reply to {} does not match its declaration ({}); the caller gets an error", label_,
                 method.selector, *problem);
        return sendDrop(generation, id,
                        xpcError(XpcErrorCode::BadMessage, fmt::format("the reply to {} did not match its declaration: {}",
                                                                       method.selector, *problem)));
    }
    auto frame = encodeFrame(Message{MessageKind::Reply, id, {}, std::move(values), {}}, options_.limits);
    if (!frame) {
        log::log("xpc {}: the reply to {} cannot be encoded ({}); the caller gets an error", label_, method.selector,
                 frame.error().reason);
        return sendDrop(generation, id, frame.error());
    }
    std::unique_lock lock(mutex_);
    if (generation != generation_ || state_ != State::Open)
        return;  // the caller is gone: its end already failed the call
    if (!enqueueLocked(std::move(*frame)))
        fault(lock, fmt::format("its outgoing queue is full ({} frames, {} bytes)", outgoing_.size(), queuedBytes_));
}

void ConnectionCore::sendDrop(std::uint64_t generation, std::uint64_t id, ov::Error error)
{
    auto frame = encodeFrame(Message{MessageKind::Drop, id, {}, {}, ErrorRecord::from(error)}, options_.limits);
    if (!frame)  // only a reason that is not UTF-8; send the bare code instead
        frame = encodeFrame(Message{MessageKind::Drop, id, {}, {}, ErrorRecord{error.domain, error.code, {}}}, options_.limits);
    std::unique_lock lock(mutex_);
    if (!frame || generation != generation_ || state_ != State::Open)
        return;
    if (!enqueueLocked(std::move(*frame)))
        fault(lock, fmt::format("its outgoing queue is full ({} frames, {} bytes)", outgoing_.size(), queuedBytes_));
}

bool ConnectionCore::canWriteLocked() const
{
    return state_ == State::Open && resumed_ && attached_ && !writeFailed_ && fd_ >= 0 && mayWriteLocked();
}

bool ConnectionCore::enqueueLocked(EncodedFrame frame)
{
    if (outgoing_.size() >= options_.maxQueuedFrames || queuedBytes_ + frame.bytes.size() > options_.maxQueuedBytes)
        return false;
    // Nothing waits before this frame: the sending thread writes it, and only what the socket
    // does not take waits for the watch.
    if (outgoing_.empty() && canWriteLocked()) {
        const ssize_t sent = writeLocked(frame, 0);
        if (sent == static_cast<ssize_t>(frame.bytes.size()))
            return true;
        const int error = errno;
        queuedBytes_ += frame.bytes.size();
        outgoing_.push_back(std::move(frame));
        if (sent > 0) {
            frontWritten_ = static_cast<std::size_t>(sent);
            watchWritesLocked(true);
        } else if (error == EAGAIN || error == EWOULDBLOCK) {
            watchWritesLocked(true);
        } else {
            writeFailedLocked();
        }
        return true;
    }
    // Before the socket may be written (no greeting yet, not attached) or behind frames that wait:
    // the greeting, the attachment or the watch writes it.
    queuedBytes_ += frame.bytes.size();
    outgoing_.push_back(std::move(frame));
    return true;
}

ssize_t ConnectionCore::writeLocked(EncodedFrame& frame, std::size_t offset)
{
    iovec vector{frame.bytes.data() + offset, frame.bytes.size() - offset};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptorsPerFrame)];
    if (offset == 0 && !frame.descriptors.empty()) {
        const std::size_t size = sizeof(int) * frame.descriptors.size();
        header.msg_control = control;
        header.msg_controllen = CMSG_SPACE(size);
        cmsghdr* message = CMSG_FIRSTHDR(&header);
        message->cmsg_level = SOL_SOCKET;
        message->cmsg_type = SCM_RIGHTS;
        message->cmsg_len = CMSG_LEN(size);
        int* fds = reinterpret_cast<int*>(CMSG_DATA(message));
        for (std::size_t i = 0; i < frame.descriptors.size(); ++i)
            fds[i] = frame.descriptors[i].get();
    }
    for (;;) {
        const ssize_t sent = ::sendmsg(fd_, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0 || errno != EINTR)
            return sent;
    }
}

void ConnectionCore::watchWritesLocked(bool watch)
{
    if (watchingWrites_ == watch)
        return;
    watchingWrites_ = watch;
    applyEventsLocked();
}

void ConnectionCore::applyEventsLocked()
{
    watch_.setEvents((readsPaused_ ? 0U : kReadEvents) | (watchingWrites_ ? std::uint32_t{EPOLLOUT} : 0U));
}

void ConnectionCore::closeSocket(int fd)
{
    std::lock_guard lock(mutex_);
    if (fd == syncPollFd_) {
        ::shutdown(fd, SHUT_RDWR);
        deferredClose_ = fd;
        return;
    }
    ::close(fd);
}

void ConnectionCore::writeFailedLocked()
{
    writeFailed_ = true;
    watchWritesLocked(false);
}

void ConnectionCore::flushLocked()
{
    if (!canWriteLocked())
        return;
    while (!outgoing_.empty()) {
        EncodedFrame& frame = outgoing_.front();
        const ssize_t sent = writeLocked(frame, frontWritten_);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return watchWritesLocked(true);
            return writeFailedLocked();
        }
        frontWritten_ += static_cast<std::size_t>(sent);
        if (frontWritten_ == frame.bytes.size()) {
            queuedBytes_ -= frame.bytes.size();
            outgoing_.pop_front();
            frontWritten_ = 0;
        }
    }
    watchWritesLocked(false);
}

void ConnectionCore::invalidate()
{
    std::unique_lock lock(mutex_);
    end(lock, EndKind::Invalidated, xpcError(XpcErrorCode::Invalidated, "the connection was invalidated"), true, true);
}

void ConnectionCore::releaseHandle()
{
    // The owner is gone: its interruption and invalidation handlers must not run any more.
    handleAlive_.store(false);
    invalidate();
}

void ConnectionCore::fault(std::unique_lock<std::mutex>& lock, std::string reason)
{
    if (state_ == State::Invalidated)
        return;
    const pid_t pid = peer_ ? peer_->pid : 0;
    log::log("xpc connection {} (peer pid {}) ended: {}", label_, pid, reason);
    end(lock, EndKind::Invalidated, xpcError(XpcErrorCode::Invalidated, "the connection was ended: " + reason), false, true);
}

void ConnectionCore::end(std::unique_lock<std::mutex>& lock, EndKind kind, ov::Error error, bool keepOutgoing,
                         bool sendInvalidated, bool notify)
{
    if (state_ == State::Invalidated)
        return;
    const int fd = std::exchange(fd_, -1);
    const std::uint64_t generation = generation_;
    state_ = kind == EndKind::Interrupted ? State::Idle : State::Invalidated;
    auto pending = std::move(pending_);
    pending_.clear();
    std::deque<EncodedFrame> frames;
    std::size_t written = frontWritten_;
    if (!mayWriteLocked()) {
        // A client writes nothing before the service's greeting, not even its last words.
        keepOutgoing = false;
        sendInvalidated = false;
    }
    if (keepOutgoing) {
        frames = std::move(outgoing_);
    } else if (written != 0 && !outgoing_.empty()) {
        // A frame is half written: nothing more can follow it on this stream.
        sendInvalidated = false;
    }
    if (!keepOutgoing)
        written = 0;
    outgoing_.clear();
    queuedBytes_ = 0;
    frontWritten_ = 0;
    if (writeFailed_)
        frames.clear();  // the peer reads nothing more
    if (sendInvalidated && kind == EndKind::Invalidated && !writeFailed_) {
        if (auto frame = encodeFrame(Message{MessageKind::Invalidated, 0, {}, {}, {}}, options_.limits))
            frames.push_back(std::move(*frame));
    }
    dispatch::DescriptorWatch watch = std::move(watch_);
    attached_ = false;
    watchingWrites_ = false;
    writeFailed_ = false;
    readsPaused_ = false;
    std::function<void()> handler;
    if (notify)
        handler = kind == EndKind::Interrupted ? onInterrupted_ : onInvalidated_;
    if (kind == EndKind::Invalidated) {
        // Nothing will be called again: let go of what the handlers hold.
        onInterrupted_ = nullptr;
        onInvalidated_ = nullptr;
        exports_.reset();
    }
    const bool wasAttached = resumed_;
    lock.unlock();

    if (fd >= 0) {
        if (!wasAttached) {
            // Never handed to a watch (refused before resume): write what fits, then close.
            for (auto& frame : frames) {
                if (::send(fd, frame.bytes.data(), frame.bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
                    break;
            }
            ::close(fd);
        } else {
            auto close = [&] {
                // The watch goes before the socket it watches.
                watch.cancel();
                if (io_ && io_->generation == generation)
                    io_.reset();
                // Best effort: a peer that does not read loses what does not fit in its socket.
                std::size_t offset = written;
                for (auto& frame : frames) {
                    if (offset == 0 && !frame.descriptors.empty())
                        break;  // descriptors are not worth a last attempt
                    const std::size_t length = frame.bytes.size() - offset;
                    if (::send(fd, frame.bytes.data() + offset, length, MSG_NOSIGNAL | MSG_DONTWAIT) !=
                        static_cast<ssize_t>(length))
                        break;
                    offset = 0;
                }
                closeSocket(fd);
            };
            // The socket goes at once. Its watch handler may be reading it on another thread: the
            // I/O lock waits for that (it never waits for a peer); the handler's own thread holds
            // the lock already, and every handler path returns right after ending the connection.
            if (holdsIoLock()) {
                close();
            } else {
                IoLock io(*this);
                close();
            }
        }
    }
    for (auto& [id, call] : pending)
        answer(call, std::unexpected(error), false);
    if (handler) {
        post([self = shared_from_this(), handler = std::move(handler)] {
            if (self->handleAlive_.load())
                handler();
        });
    }
}

// ---- the socket's watch (I/O lock) ----

dispatch::Task ConnectionCore::onEvents(std::uint64_t generation, std::uint32_t events)
{
    IoLock io(*this);
    if (io_ && io_->generation == generation) {
        bool failed = false;
        bool paused = false;
        {
            std::lock_guard lock(mutex_);
            if (!outgoing_.empty())
                flushLocked();
            failed = writeFailed_;
            paused = readsPaused_;
        }
        // After a failed write the read side finds the end of the stream. While a waiting caller
        // reads, only a hang-up or an error is read here (the caller's poll sees it too).
        if (failed || (events & (EPOLLHUP | EPOLLERR)) || (!paused && (events & (EPOLLIN | EPOLLRDHUP))))
            readAvailable();
    }
    if (!std::exchange(claimedQueue_, false))
        return {};
    // Runs after the watch is armed again, so that the socket is read meanwhile by another
    // thread; this thread runs the handlers that its read handed over.
    return [self = shared_from_this()] { self->queue_->runClaimed(); };
}

void ConnectionCore::faultFromIo(std::string reason)
{
    std::unique_lock lock(mutex_);
    if (!io_ || io_->generation != generation_)
        return;
    fault(lock, std::move(reason));
}

void ConnectionCore::streamEnded()
{
    std::unique_lock lock(mutex_);
    if (!io_ || io_->generation != generation_ || state_ != State::Open)
        return;
    if (role_ == Role::Client) {
        end(lock, EndKind::Interrupted,
            xpcError(XpcErrorCode::Interrupted, fmt::format("the connection to {} was interrupted", label_)), false, false);
        return;
    }
    end(lock, EndKind::Invalidated, xpcError(XpcErrorCode::Invalidated, "the peer went away"), false, false);
}

void ConnectionCore::readAvailable()
{
    for (int round = 0; round < kReadsPerWakeup && io_; ++round) {
        IoState& io = *io_;
        // Room for a whole read: the unread rest moves to the front, and the buffer grows only
        // for a frame larger than it.
        if (io.storage.size() - io.end < kReadChunk) {
            if (io.begin > 0) {
                std::memmove(io.storage.data(), io.storage.data() + io.begin, io.end - io.begin);
                io.bufferOffset += io.begin;
                io.end -= io.begin;
                io.begin = 0;
            }
            if (io.storage.size() - io.end < kReadChunk)
                io.storage.resize(std::max(io.storage.size() * 2, io.end + kReadChunk));
        }
        const std::size_t room = io.storage.size() - io.end;
        iovec vector{io.storage.data() + io.end, room};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * kMaxDescriptorsPerFrame)];
        msghdr header{};
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t received = ::recvmsg(io.fd, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            return streamEnded();
        }
        io.end += static_cast<std::size_t>(received);

        // Take ownership of every descriptor first, so each is closed whatever happens next.
        std::vector<FileDescriptor> descriptors;
        std::optional<ucred> sender;
        for (cmsghdr* message = CMSG_FIRSTHDR(&header); message; message = CMSG_NXTHDR(&header, message)) {
            if (message->cmsg_level != SOL_SOCKET)
                continue;
            if (message->cmsg_type == SCM_RIGHTS) {
                const std::size_t count = (message->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                const int* fds = reinterpret_cast<const int*>(CMSG_DATA(message));
                for (std::size_t i = 0; i < count; ++i)
                    descriptors.push_back(FileDescriptor::adopt(fds[i]));
            } else if (message->cmsg_type == SCM_CREDENTIALS && message->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                ucred credentials;
                std::memcpy(&credentials, CMSG_DATA(message), sizeof credentials);
                sender = credentials;
            }
        }
        if (header.msg_flags & MSG_CTRUNC)
            return faultFromIo("a truncated control message (too many file descriptors)");
        if (received == 0)
            return streamEnded();
        // The kernel never joins bytes of different senders in one read, so these credentials
        // are those of every byte read.
        if (!sender)
            return faultFromIo("bytes without the sender's credentials");
        {
            const ucred& expected = io.pinnedSender ? *io.pinnedSender : ucred{};
            bool matches = true;
            if (io.pinnedSender) {
                matches = sender->pid == expected.pid && sender->uid == expected.uid && sender->gid == expected.gid;
            } else if (role_ == Role::Accepted) {
                std::lock_guard lock(mutex_);
                matches = peer_ && sender->pid == peer_->pid && sender->uid == peer_->uid && sender->gid == peer_->gid;
            }
            if (!matches)
                return faultFromIo(fmt::format("a frame from pid {} uid {} gid {}, not from the accepted peer",
                                               sender->pid, sender->uid, sender->gid));
            // A client pins the first sender: a socket-activated service's listening socket was made
            // by the service manager, so the credentials seen at connect are not the server's.
            io.pinnedSender = sender;
        }
        if (!descriptors.empty()) {
            io.descriptorCount += descriptors.size();
            if (io.descriptorCount > 2 * kMaxDescriptorsPerFrame)
                return faultFromIo("too many file descriptors waiting for their frames");
            io.descriptors.emplace_back(io.bufferOffset + io.end - 1, std::move(descriptors));
        }
        if (!processFrames())
            return;
        // A read that did not fill the buffer took everything the socket held (or stopped at the
        // descriptors of a frame): the level-triggered watch wakes again for anything left.
        if (static_cast<std::size_t>(received) < room)
            return;
    }
}

bool ConnectionCore::processFrames()
{
    while (io_) {
        IoState& io = *io_;
        const std::size_t available = io.end - io.begin;
        if (available < kFrameHeaderSize)
            break;
        const std::uint8_t* start = io.storage.data() + io.begin;
        auto length = frameBodyLength(std::span<const std::uint8_t, kFrameHeaderSize>(start, kFrameHeaderSize),
                                      options_.limits);
        if (!length) {
            faultFromIo(length.error().reason);
            return false;
        }
        if (available < kFrameHeaderSize + *length)
            break;
        const std::uint64_t frameStart = io.bufferOffset + io.begin;
        const std::uint64_t frameEnd = frameStart + kFrameHeaderSize + *length;
        std::vector<FileDescriptor> descriptors;
        while (!io.descriptors.empty() && io.descriptors.front().first < frameEnd) {
            if (io.descriptors.front().first < frameStart) {
                faultFromIo("file descriptors outside any frame");
                return false;
            }
            for (auto& descriptor : io.descriptors.front().second)
                descriptors.push_back(std::move(descriptor));
            io.descriptorCount -= io.descriptors.front().second.size();
            io.descriptors.pop_front();
        }
        auto message = decodeFrameBody(std::span(start + kFrameHeaderSize, *length), std::move(descriptors), options_.limits);
        io.begin += kFrameHeaderSize + *length;
        if (!message) {
            faultFromIo(message.error().reason);
            return false;
        }
        if (!handleMessage(std::move(*message)))
            return false;
    }
    if (io_ && io_->begin == io_->end) {
        io_->bufferOffset += io_->end;
        io_->begin = 0;
        io_->end = 0;
        if (io_->storage.size() > kKeptBuffer) {
            io_->storage.resize(kReadChunk);
            io_->storage.shrink_to_fit();
        }
    }
    return io_ != nullptr;
}

bool ConnectionCore::checkGreeting(std::unique_lock<std::mutex>& lock, const Message& message)
{
    if (message.kind == MessageKind::Invalidated)
        return true;  // it ends the connection whatever came before
    if (greeted_) {
        if (message.kind != MessageKind::Greeting)
            return true;
        fault(lock, "a second greeting");
        return false;
    }
    if (role_ == Role::Accepted) {
        // Whatever the peer wrote before it could know the token (before acceptance, say, by an
        // image it has since replaced with exec) is refused here.
        if (message.kind != MessageKind::Greeting || message.values.size() != 1 || !message.values[0].asData() ||
            *message.values[0].asData() != greetingToken_) {
            fault(lock, "a frame without the connection's greeting token");
            return false;
        }
        greeted_ = true;
        return true;
    }
    if (message.kind != MessageKind::Greeting) {
        fault(lock, "a frame before the service's greeting");
        return false;
    }
    auto echo = encodeFrame(message, options_.limits);
    if (!echo) {
        fault(lock, echo.error().reason);
        return false;
    }
    greeted_ = true;
    // Nothing has been written on this socket yet: the echo goes first, then the queued calls.
    queuedBytes_ += echo->bytes.size();
    outgoing_.push_front(std::move(*echo));
    flushLocked();
    return true;
}

bool ConnectionCore::handleMessage(Message message)
{
    std::unique_lock lock(mutex_);
    if (!io_ || io_->generation != generation_ || state_ != State::Open)
        return false;
    if (!checkGreeting(lock, message))
        return false;
    switch (message.kind) {
    case MessageKind::Greeting:
        return true;
    case MessageKind::Invalidated:
        end(lock, EndKind::Invalidated, xpcError(XpcErrorCode::Invalidated, "the peer invalidated the connection"), false,
            false);
        return false;
    case MessageKind::Call: {
        const Exports::Entry* entry = exports_ ? exports_->find(message.selector) : nullptr;
        if (!entry) {
            fault(lock, fmt::format("a call of the unknown selector '{}'", displayableUtf8(message.selector)));
            return false;
        }
        if (entry->method.hasReply != (message.id != 0)) {
            fault(lock, fmt::format("a call of {} {} a reply", message.selector,
                                    entry->method.hasReply ? "without" : "with"));
            return false;
        }
        if (auto problem = checkValues(entry->method.arguments, message.values)) {
            fault(lock, fmt::format("a call of {} with arguments that do not match: {}", message.selector, *problem));
            return false;
        }
        if (queuedCalls_.load() >= options_.maxQueuedCalls) {
            fault(lock, fmt::format("more than {} incoming calls are waiting to run", options_.maxQueuedCalls));
            return false;
        }
        IncomingCall call{entry->method, std::move(message.values), {}};
        if (message.id != 0)
            call.reply = Reply(weak_from_this(), generation_, message.id, entry->method);
        // The task keeps the table alive, so the entry stays valid even if setExports replaces it.
        // Once the connection is invalidated (its owner may be gone) no handler runs; the Reply,
        // destroyed unsent, then goes nowhere.
        ++queuedCalls_;
        postFromIo([self = shared_from_this(), exports = exports_, entry, call = std::move(call)]() mutable {
            --self->queuedCalls_;
            if (!self->isInvalidated())
                entry->handler(std::move(call));
        });
        return true;
    }
    case MessageKind::Reply:
    case MessageKind::Drop: {
        auto found = pending_.find(message.id);
        if (found == pending_.end()) {
            fault(lock, fmt::format("a reply to call {}, which is not waiting for one", message.id));
            return false;
        }
        Pending pending = std::move(found->second);
        pending_.erase(found);
        if (message.kind == MessageKind::Drop) {
            answer(pending, std::unexpected(message.error.toError()), true);
            return true;
        }
        if (auto problem = checkValues(pending.method.replyValues, message.values)) {
            const std::string reason =
                fmt::format("a reply to {} that does not match: {}", pending.method.selector, *problem);
            answer(pending, std::unexpected(xpcError(XpcErrorCode::BadMessage, reason)), true);
            fault(lock, reason);
            return false;
        }
        answer(pending, std::move(message.values), true);
        return true;
    }
    }
    return false;
}

}  // namespace detail
}  // namespace ov::xpc
