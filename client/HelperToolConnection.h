// HelperToolConnection: a client program's one connection to the helper daemon and its command
// channel, shared by the programs that talk to the daemon (the command-line program, the
// desktop application, the tray agent, the diagnostics application). It makes the connection
// lazily with the first command, to the daemon's socket (the Mach service OrvantaHelperTool),
// exports the program's HelperRepliesProtocol object on it so that the daemon can call back, and
// runs every command through connectAndExecuteCommandBlock. What a program does when the
// connection is interrupted (the daemon's process ended) or invalidated (ended for good) is its
// own: it gives the two handlers.
//
// Threads: connectToHelperTool and helperToolConnection on the main queue only (a call from
// another thread stops the program with an assertion message); connectAndExecuteCommandBlock from
// any thread. Replies and call-backs run on the connection's own queue; a program hands to the
// main queue whatever touches its state. The object lives as long as the program's controller.
#pragma once

#include "platform/error/Error.h"
#include "platform/xpc/Connection.h"
#include "xpc/HelperRepliesProtocol.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace ov::client {

// The daemon's socket: <root>/run/orvanta/OrvantaHelperTool.
std::filesystem::path helperToolSocket();

class HelperToolConnection {
public:
    struct Handlers {
        // The daemon's process ended while connected. Runs on the connection's queue; the
        // connection stays, and the next command reaches a new daemon process.
        std::function<void()> interrupted;
        // The connection ended for good (the daemon refused it, or it was invalidated). Runs on
        // the main queue after the connection has been forgotten: the next command makes a new one.
        std::function<void()> invalidated;
    };
    using CommandBlock = std::move_only_function<void(xpc::Connection& connection)>;

    // `exported` serves the daemon's call-backs and must outlive this object.
    HelperToolConnection(protocols::HelperRepliesProtocol& exported, Handlers handlers,
                         std::filesystem::path socket = helperToolSocket());
    ~HelperToolConnection();
    HelperToolConnection(const HelperToolConnection&) = delete;
    HelperToolConnection& operator=(const HelperToolConnection&) = delete;

    // Makes and resumes the connection when there is none; nothing otherwise. Connecting reports
    // no error: a daemon that cannot be reached shows in the answers of the commands.
    void connectToHelperTool();
    // Queues one main-queue task that connects when needed and then runs `block` with the
    // connection; never runs the block inside the caller, even on the main queue.
    void connectAndExecuteCommandBlock(CommandBlock block);
    // The connection, or null before the first command and after an invalidation.
    xpc::Connection* helperToolConnection() const;

private:
    protocols::HelperRepliesProtocol& exported_;
    Handlers handlers_;
    std::filesystem::path socket_;
    std::unique_ptr<xpc::Connection> connection_;
};

// How a command's request failed, from the error its answer (or send) gave.
enum class RequestFailureKind {
    // The daemon could not be reached, or lost or refused the request: the command itself fails.
    Unreachable,
    // The connection the request was sent on has ended (interrupted or invalidated): the
    // connection's own handlers follow and tell the program.
    ConnectionEnded,
};
// `wasConnected`: whether the connection stood (had reached the daemon) when the request was sent.
RequestFailureKind requestFailureKind(const Error& error, bool wasConnected);

// "Error Domain=<domain> Code=<code> "<reason>"": an error as the clients show it in a sentence.
std::string errorDescription(const Error& error);
// "error <domain> / <code> (<reason>)": the line the clients write for an error from the daemon
// (an empty reason shows as "(null)").
std::string errorLogText(const Error& error);

}  // namespace ov::client
