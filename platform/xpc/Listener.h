// The service side of a named service: a listening Unix stream socket whose every accepted peer
// becomes a Connection handed to the connection handler, with the peer's identity captured at
// accept. The handler decides: it keeps the connection and resumes it to accept (possibly after
// asking the peer something over it), or invalidates or drops it to refuse, which sends the peer
// "invalidated" before closing. Resuming sends the greeting (see Connection.h), and only frames
// written after it, whose first echoes its token, are served.
//
// Threads: create and destroy on any thread. The handler runs on the listener's queue (its own
// serial queue unless the options name one). Accepting runs on the IPC layer's I/O thread and
// never waits for a peer. Destroying the listener stops accepting and frees the path; connections
// already handed out carry on. A connection accepted but not yet handed over is refused instead:
// destroy the listener on its queue and its handler is never called afterwards.
#pragma once

#include "platform/dispatch/Dispatch.h"
#include "platform/error/Error.h"
#include "platform/xpc/Connection.h"

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace ov::xpc {

struct ListenerOptions {
    // For every accepted connection (its queue, limits and bounds; the label is made per peer).
    ConnectionOptions connection;
    // Where the connection handler runs. Null: a serial queue of the listener's own.
    dispatch::Queue* queue = nullptr;
};

class Listener {
public:
    using ConnectionHandler = std::function<void(std::unique_ptr<Connection> connection)>;

    // Binds and listens at `socketPath`. Missing folders above it are made with mode 0755; the
    // socket gets mode 0666, since acceptance, not the file mode, decides who may stay. A stale
    // socket left by an earlier run is removed, but only after lstat shows a socket that no one
    // is listening on; anything else at the path is an error, as is a path too long for a
    // socket address.
    [[nodiscard]] static Expected<std::unique_ptr<Listener>> create(const std::filesystem::path& socketPath,
                                                                    ConnectionHandler handler,
                                                                    ListenerOptions options = {});
    // Serves an already listening socket (takes ownership of `listeningFd`).
    [[nodiscard]] static Expected<std::unique_ptr<Listener>> adopt(int listeningFd, ConnectionHandler handler,
                                                                   ListenerOptions options = {});
    // Serves the socket the service manager passed for `socketPath` (socket activation:
    // sd_listen_fds). Fails when it passed none for that path.
    [[nodiscard]] static Expected<std::unique_ptr<Listener>> fromSystemd(const std::filesystem::path& socketPath,
                                                                         ConnectionHandler handler,
                                                                         ListenerOptions options = {});
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // The path served (empty for an adopted socket bound elsewhere).
    const std::filesystem::path& path() const { return path_; }

    struct State;

private:
    Listener(std::shared_ptr<State> state, std::filesystem::path path);
    static std::unique_ptr<Connection> makeConnection(int fd, PeerIdentity peer, ConnectionOptions options);

    std::shared_ptr<State> state_;
    std::filesystem::path path_;
};

}  // namespace ov::xpc
