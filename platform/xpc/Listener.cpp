/*
 * Turns a listening Unix socket into Connection objects: a descriptor watch reports readiness,
 * acceptAll() takes the pending clients with their peer identities, and each one is queued for the
 * handler. The factories differ in how they get the socket, then share makeState() and start().
 * Queued hand-overs own the State, while the watch and the retry timer refer to it weakly. The
 * mutex keeps accepting and destruction apart; the open flag is read on the handler's queue
 * without it.
 */
#include "platform/xpc/Listener.h"

#include "platform/dispatch/DescriptorWatch.h"
#include "platform/log/Log.h"
#include "platform/xpc/ConnectionCore.h"
#include "platform/xpc/SocketAddress.h"
#include "platform/xpc/XpcError.h"

#include <fmt/format.h>
#include <systemd/sd-daemon.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>

namespace ov::xpc {

// Can outlive the Listener while a queued hand-over still holds it. The descriptor does not:
// ~Listener closes it, so a late hand-over must not touch fd.
struct Listener::State : std::enable_shared_from_this<Listener::State> {
    int fd = -1;
    std::filesystem::path path;
    // The socket file this listener made, to remove it at the end only if it is still ours.
    std::optional<ino_t> boundInode;
    ConnectionHandler handler;
    ListenerOptions options;
    std::unique_ptr<dispatch::SerialQueue> ownQueue;
    // Points at ownQueue or at the queue named in the options. The latter is not owned, so the
    // caller must keep it alive as long as hand-overs may be queued.
    dispatch::Queue* queue = nullptr;
    std::atomic<bool> open{true};  // false once the Listener object is gone
    // Held while accepting and while stopping, so the socket is never closed under an accept.
    std::mutex mutex;
    bool stopped = false;            // guarded by mutex
    dispatch::DescriptorWatch watch;  // guarded by mutex

    void start()
    {
        std::lock_guard lock(mutex);
        if (stopped)
            return;
        // The State must already be owned by a shared_ptr, or weak_from_this() yields an empty
        // pointer and nothing is accepted. The capture is weak because the State holds the watch:
        // a strong one would form a cycle.
        watch = dispatch::DescriptorWatch::create(fd, EPOLLIN, [weak = weak_from_this()](std::uint32_t) {
            if (auto self = weak.lock())
                self->acceptAll();
            return dispatch::Task();
        });
    }

    // On the watch's thread.
    void acceptAll()
    {
        std::lock_guard lock(mutex);
        // An event can already be on its way when the destructor runs. By then fd is closed and
        // its number may belong to something else.
        if (stopped)
            return;
        for (;;) {
            // On Linux an accepted socket does not inherit the listener's non-blocking flag, so
            // both flags are requested here.
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (client < 0) {
                // Neither error concerns the clients still waiting: a signal interrupted the call,
                // or one client gave up before it was accepted.
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK)
                    return;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: pause for a moment instead of spinning on the ready socket.
                    log::log("xpc listener {}: cannot accept ({}); pausing for 100 ms", path.string(),
                             std::error_code(errno, std::generic_category()).message());
                    watch.setEvents(0);
                    // The waiting clients stay in the kernel's backlog during the pause. The timer
                    // holds a weak pointer, so it does not prolong the State's life.
                    dispatch::after(std::chrono::milliseconds(100), dispatch::globalQueue(), [weak = weak_from_this()] {
                        if (auto self = weak.lock()) {
                            std::lock_guard lock(self->mutex);
                            self->watch.setEvents(EPOLLIN);
                        }
                    });
                    return;
                }
                log::log("xpc listener {}: accept failed: {}", path.string(),
                         std::error_code(errno, std::generic_category()).message());
                return;
            }
            const int on = 1;
            ::setsockopt(client, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
            auto peer = peerIdentityOf(client);
            // Only this client is dropped; the loop goes on with the next one.
            if (!peer) {
                ::close(client);
                continue;
            }
            // A copy for each client, because the label is overwritten below. A label set in the
            // listener's options therefore has no effect.
            ConnectionOptions connectionOptions = options.connection;
            connectionOptions.label = path.empty() ? std::string("(handed-over socket)") : path.string();
            auto connection = Listener::makeConnection(client, std::move(*peer), std::move(connectionOptions));
            // The strong reference keeps the State valid until the task runs, even if the Listener
            // is gone. If it is, the connection is destroyed together with the task.
            queue->async([self = shared_from_this(), connection = std::move(connection)]() mutable {
                // A listener already destroyed refuses what it had accepted (the handler's owner may
                // be gone with it).
                if (self->open.load())
                    self->handler(std::move(connection));
            });
        }
    }
};

Listener::Listener(std::shared_ptr<State> state, std::filesystem::path path) : state_(std::move(state)), path_(std::move(path)) {}

std::unique_ptr<Connection> Listener::makeConnection(int fd, PeerIdentity peer, ConnectionOptions options)
{
    return std::unique_ptr<Connection>(
        new Connection(detail::ConnectionCore::makeAccepted(fd, std::move(peer), std::move(options))));
}

namespace {

// Takes ownership of fd and closes it on failure, so callers must not close it again. It does not
// start accepting, which lets them fill in the path first.
Expected<std::shared_ptr<Listener::State>> makeState(int fd, Listener::ConnectionHandler handler, ListenerOptions options)
{
    const int on = 1;
    // Inherited by accepted sockets, so that no byte arrives before credentials are passed.
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0) {
        // Built before close(), which may change errno.
        auto error = failPosix("setting SO_PASSCRED on the listening socket");
        ::close(fd);
        return error;
    }
    // A descriptor from outside can arrive in blocking mode. acceptAll() ends its loop on EAGAIN,
    // so a blocking accept would hang there with the mutex held, and ~Listener would wait for it.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
        auto error = failPosix("making the listening socket non-blocking");
        ::close(fd);
        return error;
    }
    auto state = std::make_shared<Listener::State>();
    state->fd = fd;
    state->handler = std::move(handler);
    state->options = std::move(options);
    if (state->options.queue) {
        state->queue = state->options.queue;
    } else {
        state->ownQueue = dispatch::SerialQueue::create("xpc listener");
        state->queue = state->ownQueue.get();
    }
    return state;
}

// Removes a socket file left by an earlier run: only a socket (lstat, so never a link's target)
// on which nobody listens any more.
Expected<void> removeStaleSocket(const std::filesystem::path& path, const detail::UnixSocketAddress& address)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) < 0) {
        if (errno == ENOENT)
            return {};
        return failPosix(fmt::format("examining {}", path.string()));
    }
    if (!S_ISSOCK(status.st_mode))
        return failXpc(XpcErrorCode::Listener, fmt::format("{} exists and is not a socket", path.string()));
    // Connecting tells a live socket from a leftover file. The probe is non-blocking, so a
    // listener with a full backlog answers EAGAIN at once and counts as live.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0)
        return failPosix("creating a socket");
    const int connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&address.address), address.length);
    // Saved before close(), which may overwrite it.
    const int error = errno;
    ::close(probe);
    if (connected == 0 || error == EAGAIN)
        return failXpc(XpcErrorCode::Listener, fmt::format("another process is listening at {}", path.string()));
    // ENOENT is fine: someone else removed the file first and the path is free.
    if (::unlink(path.c_str()) < 0 && errno != ENOENT)
        return failPosix(fmt::format("removing the stale socket {}", path.string()));
    return {};
}

// Works upwards until a folder exists, then makes the missing ones on the way back. For /run/a/b
// with only /run present, it makes /run/a and then /run/a/b. A folder that exists keeps its mode,
// and a link to a folder is refused because lstat does not follow it.
Expected<void> makeFolders(const std::filesystem::path& folder)
{
    if (folder.empty())
        return {};
    struct stat status {};
    if (::lstat(folder.c_str(), &status) == 0) {
        if (!S_ISDIR(status.st_mode))
            return failXpc(XpcErrorCode::Listener, fmt::format("{} is not a folder", folder.string()));
        return {};
    }
    if (errno != ENOENT)
        return failPosix(fmt::format("examining {}", folder.string()));
    // The root is its own parent, so it is replaced by the empty path, which ends the recursion.
    OV_TRY(makeFolders(folder.parent_path() == folder ? std::filesystem::path() : folder.parent_path()));
    // EEXIST means another process made the folder after the lstat above.
    if (::mkdir(folder.c_str(), 0755) < 0 && errno != EEXIST)
        return failPosix(fmt::format("making the folder {}", folder.string()));
    // Explicitly, whatever the umask.
    if (::chmod(folder.c_str(), 0755) < 0)
        return failPosix(fmt::format("setting the mode of {}", folder.string()));
    return {};
}

}  // namespace

Expected<std::unique_ptr<Listener>> Listener::create(const std::filesystem::path& socketPath, ConnectionHandler handler,
                                                     ListenerOptions options)
{
    // Comes before any change to the file system, so a path that gives no address leaves no
    // folders behind.
    OV_TRY_ASSIGN(address, detail::unixSocketAddress(socketPath));
    OV_TRY(makeFolders(socketPath.parent_path()));
    OV_TRY(removeStaleSocket(socketPath, address));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return failPosix("creating the listening socket");
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) < 0) {
        auto error = failPosix(fmt::format("binding {}", socketPath.string()));
        ::close(fd);
        return error;
    }
    struct stat status {};
    // The mode is set before listen(), so connecting is refused until the socket has its final
    // permissions. The lstat records the inode that ~Listener later compares.
    if (::chmod(socketPath.c_str(), 0666) < 0 || ::lstat(socketPath.c_str(), &status) < 0 ||
        ::listen(fd, SOMAXCONN) < 0) {
        auto error = failPosix(fmt::format("setting up {}", socketPath.string()));
        ::close(fd);
        ::unlink(socketPath.c_str());
        return error;
    }
    OV_TRY_ASSIGN(state, makeState(fd, std::move(handler), std::move(options)));
    // Set before start(), after which the watch's thread may read the path.
    state->path = socketPath;
    state->boundInode = status.st_ino;
    state->start();
    return std::unique_ptr<Listener>(new Listener(std::move(state), socketPath));
}

Expected<std::unique_ptr<Listener>> Listener::adopt(int listeningFd, ConnectionHandler handler, ListenerOptions options)
{
    int listening = 0;
    socklen_t length = sizeof listening;
    // SO_ACCEPTCONN is non-zero only once listen() was called. The descriptor is closed on refusal
    // too, since ownership passed with the call.
    if (::getsockopt(listeningFd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) < 0 || !listening) {
        ::close(listeningFd);
        return failXpc(XpcErrorCode::Listener, "the descriptor handed over is not a listening socket");
    }
    OV_TRY_ASSIGN(state, makeState(listeningFd, std::move(handler), std::move(options)));
    // boundInode stays empty, so the destructor leaves the socket file of an adopted descriptor in
    // place.
    state->start();
    return std::unique_ptr<Listener>(new Listener(std::move(state), {}));
}

Expected<std::unique_ptr<Listener>> Listener::fromSystemd(const std::filesystem::path& socketPath,
                                                          ConnectionHandler handler, ListenerOptions options)
{
    // The environment stays set, so each listener of the process finds its own socket.
    const int count = sd_listen_fds(0);
    // sd_listen_fds reports failure as a negative errno value, hence the negation.
    if (count < 0)
        return failPosix(-count, "reading the sockets passed by the service manager");
    // The descriptors passed are consecutive from 3, so a count of 2 means 3 and 4.
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
        if (sd_is_socket_unix(fd, SOCK_STREAM, 1, socketPath.c_str(), 0) <= 0)
            continue;
        int listening = 0;
        socklen_t length = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) < 0 || !listening)
            continue;
        // Moving the handler and options inside the loop is fine, because every path from here
        // returns.
        OV_TRY_ASSIGN(state, makeState(fd, std::move(handler), std::move(options)));
        state->path = socketPath;  // before start(): the loop thread reads it
        state->start();
        return std::unique_ptr<Listener>(new Listener(std::move(state), socketPath));
    }
    return failXpc(XpcErrorCode::Listener,
                   fmt::format("the service manager passed no listening socket for {}", socketPath.string()));
}

Listener::~Listener()
{
    // Cleared before waiting for the lock, so hand-overs that start meanwhile already refuse. One
    // past its check still calls the handler, unless the listener is destroyed on that same serial
    // queue.
    state_->open.store(false);
    // Stops at once, so the path is free again when the destructor returns; an accept under way
    // on another thread is waited for (it never waits for a peer).
    std::lock_guard lock(state_->mutex);
    // Stopping and cancelling come before close(), so a late event cannot accept on a reused
    // descriptor number.
    state_->stopped = true;
    state_->watch.cancel();
    if (state_->boundInode) {
        struct stat status {};
        // If another process has since put its own socket at the path, the inode differs and that
        // file is left alone.
        if (::lstat(state_->path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) && status.st_ino == *state_->boundInode)
            ::unlink(state_->path.c_str());
    }
    ::close(state_->fd);
}

}  // namespace ov::xpc
