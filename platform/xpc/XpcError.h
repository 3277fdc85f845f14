// Errors of the IPC layer: domain "ov.xpc" and one code per kind of failure. Any thread.
#pragma once

#include "platform/error/Error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace ov::xpc {

inline constexpr std::string_view kXpcErrorDomain = "ov.xpc";

enum class XpcErrorCode : std::int64_t {
    BadFrame = 1,       // a frame that is too large, too deep, truncated or not a message
    Interrupted = 2,    // the stream ended without the peer invalidating: the call may be sent again
    Invalidated = 3,    // the connection is over for good
    ReplyDropped = 4,   // the peer discarded the reply without calling it
    BadMessage = 5,     // arguments or reply values that do not match the method's declaration
    QueueOverflow = 6,  // the connection's outgoing queue was full
    Encoding = 7,       // a value that cannot be encoded (not UTF-8, too large)
    Listener = 8,       // the listening socket could not be set up
    TimedOut = 9,       // a waited-for reply did not come within the caller's time limit
};

inline ov::Error xpcError(XpcErrorCode code, std::string reason)
{
    return ov::Error{std::string(kXpcErrorDomain), static_cast<std::int64_t>(code), std::move(reason)};
}

inline std::unexpected<ov::Error> failXpc(XpcErrorCode code, std::string reason)
{
    return std::unexpected<ov::Error>(xpcError(code, std::move(reason)));
}

}  // namespace ov::xpc
