// A separate process for the IPC tests: a service to kill in the middle of a call, a client
// whose identity the service checks, and a service started with a socket handed over the way
// the service manager hands one over.
//   xpc_test_peer server <socket path>
//   xpc_test_peer systemd-server <socket path>     (listening socket on descriptor 3)
//   xpc_test_peer client <socket path>             (one echo call, then waits for end of stdin)
#include "platform/dispatch/Dispatch.h"
#include "platform/xpc/Connection.h"
#include "platform/xpc/Listener.h"
#include "platform/xpc/tests/TestInterface.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

using namespace ov::xpc;
using namespace ov::xpc::testing;

namespace {

// Replies to kHang are parked here for the life of the process.
std::vector<Reply>& parkedReplies()
{
    static auto* replies = new std::vector<Reply>;
    return *replies;
}

std::vector<std::unique_ptr<Connection>>& connections()
{
    static auto* all = new std::vector<std::unique_ptr<Connection>>;
    return *all;
}

void serve(std::unique_ptr<Connection> connection)
{
    Exports exports;
    exports.on(kEcho, [](IncomingCall call) { call.reply.send({call.arguments[0]}); });
    exports.on(kHang, [](IncomingCall call) { parkedReplies().push_back(std::move(call.reply)); });
    connection->setExports(std::move(exports));
    connection->resume();
    connections().push_back(std::move(connection));
}

int runServer(std::unique_ptr<Listener> /*listener: kept open while the loop runs*/)
{
    ov::dispatch::runMainLoop();
    return 0;
}

ListenerOptions mainQueueOptions()
{
    ListenerOptions options;
    options.queue = &ov::dispatch::mainQueue();
    options.connection.queue = &ov::dispatch::mainQueue();
    return options;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s server|systemd-server|client <socket path>\n", argv[0]);
        return 2;
    }
    const std::string_view mode = argv[1];
    const std::string path = argv[2];
    ov::dispatch::mainQueue();  // this thread is the main thread
    if (mode == "server" || mode == "systemd-server") {
        if (mode == "systemd-server")
            ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
        auto listener = mode == "server" ? Listener::create(path, serve, mainQueueOptions())
                                         : Listener::fromSystemd(path, serve, mainQueueOptions());
        if (!listener) {
            std::fprintf(stderr, "listener: %s\n", listener.error().reason.c_str());
            return 1;
        }
        return runServer(std::move(*listener));
    }
    if (mode == "client") {
        ConnectionOptions options;
        options.queue = &ov::dispatch::mainQueue();
        auto connection = Connection::connect(path, options);
        connection->resume();
        bool answered = false;
        connection->call(kEcho, {"from child"}, [&](ov::Expected<WireArray> reply) {
            answered = true;
            std::printf("%s\n", reply ? "answered" : reply.error().reason.c_str());
            std::fflush(stdout);
        });
        if (!ov::dispatch::runMainUntil([&] { return answered; }, std::chrono::seconds(30)))
            return 1;
        char byte;
        while (::read(0, &byte, 1) > 0) {
        }
        return 0;
    }
    return 2;
}
