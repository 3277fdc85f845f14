/*
 * Keeps at most one xpc connection for a client program and runs its commands over it. A command
 * is queued to the main queue, where the connection is created if absent and then handed to the
 * command's block. Creating, using and forgetting the connection all happen on that queue, so
 * connection_ needs no lock. The remaining functions sort a failed request by who has to deal with
 * it, the command or the connection's handlers, and turn errors into text.
 */
#include "client/HelperToolConnection.h"

#include "platform/dispatch/Dispatch.h"
#include "platform/paths/Paths.h"
#include "platform/xpc/XpcError.h"
#include "xpc/HelperToolProtocol.h"

#include <fmt/format.h>

#include <cstdlib>
#include <unistd.h>

namespace ov::client {
namespace {

// A programming error: say which and stop, in every build.
void requireMainQueue(const char* operation)
{
    if (dispatch::isMainThread())
        return;
    // The text goes out with one raw write, because abort() need not flush buffered output.
    const std::string text = fmt::format("{} must be called on the main thread\n", operation);
    (void)!::write(STDERR_FILENO, text.data(), text.size());
    std::abort();
}

}  // namespace

std::filesystem::path helperToolSocket()
{
    return Paths::system().serviceSocket(protocols::helper_tool::kServiceName);
}

HelperToolConnection::HelperToolConnection(protocols::HelperRepliesProtocol& exported, Handlers handlers,
                                           std::filesystem::path socket)
    : exported_(exported), handlers_(std::move(handlers)), socket_(std::move(socket))
{
}

HelperToolConnection::~HelperToolConnection() = default;

void HelperToolConnection::connectToHelperTool()
{
    requireMainQueue("connectToHelperTool");
    if (connection_)
        return;
    xpc::ConnectionOptions options;
    options.label = std::string(protocols::helper_tool::kServiceName);
    connection_ = xpc::Connection::connect(socket_, options);
    // Exports and both handlers are set before resume(), so none of them is still missing when the
    // connection starts work.
    connection_->setExports(protocols::exportHelperRepliesProtocol(exported_));
    xpc::Connection* made = connection_.get();
    // This object outlives its connection (it owns it), so the handlers may use `this`. The
    // invalidation handler lets go of itself first: it runs once.
    connection_->setInvalidationHandler([this, made] {
        dispatch::mainQueue().async([this, made] {
            // `made` is only compared, not dereferenced: if connection_ is already empty or holds
            // a successor, this late task leaves it alone.
            if (connection_.get() != made)
                return;
            connection_.reset();
            if (handlers_.invalidated)
                handlers_.invalidated();
        });
    });
    connection_->setInterruptionHandler([this] {
        if (handlers_.interrupted)
            handlers_.interrupted();
    });
    connection_->resume();
}

void HelperToolConnection::connectAndExecuteCommandBlock(CommandBlock block)
{
    // The block is move-only, so it moves into the task, and calling it from there needs a mutable
    // lambda.
    dispatch::mainQueue().async([this, block = std::move(block)]() mutable {
        connectToHelperTool();
        // The pointer is set here: an invalidation clears it in a main-queue task of its own,
        // which cannot run between these two calls.
        block(*connection_);
    });
}

xpc::Connection* HelperToolConnection::helperToolConnection() const
{
    requireMainQueue("helperToolConnection");
    return connection_.get();
}

RequestFailureKind requestFailureKind(const Error& error, bool wasConnected)
{
    // Codes count only within their domain: code 2 of another domain must not be read as an xpc
    // code.
    if (error.domain != xpc::kXpcErrorDomain)
        return RequestFailureKind::Unreachable;
    switch (static_cast<xpc::XpcErrorCode>(error.code)) {
    // wasConnected plays no part here: a refused connection also ends through the invalidation
    // handler.
    case xpc::XpcErrorCode::Invalidated:
        return RequestFailureKind::ConnectionEnded;
    case xpc::XpcErrorCode::Interrupted:
        // Without a standing connection the request itself could not connect: nothing ended.
        return wasConnected ? RequestFailureKind::ConnectionEnded : RequestFailureKind::Unreachable;
    default:
        return RequestFailureKind::Unreachable;
    }
}

std::string errorDescription(const Error& error)
{
    return fmt::format("Error Domain={} Code={} \"{}\"", error.domain, error.code, error.reason);
}

std::string errorLogText(const Error& error)
{
    return fmt::format("error {} / {} ({})", error.domain, error.code, error.reason.empty() ? "(null)" : error.reason);
}

}  // namespace ov::client
