// The address of a Unix socket path, refused clearly when the path does not fit. Internal to
// platform/xpc; any thread.
#pragma once

#include "platform/error/Error.h"
#include "platform/xpc/XpcError.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <filesystem>

namespace ov::xpc::detail {

struct UnixSocketAddress {
    sockaddr_un address{};
    socklen_t length = 0;
};

inline Expected<UnixSocketAddress> unixSocketAddress(const std::filesystem::path& path)
{
    const std::string& text = path.native();
    UnixSocketAddress result;
    // One byte is kept back for the terminating NUL: with the 108-byte sun_path of Linux, the
    // longest path accepted is 107 bytes.
    constexpr std::size_t kLimit = sizeof(result.address.sun_path) - 1;
    if (text.empty() || text.size() > kLimit)
        return failXpc(XpcErrorCode::Listener,
                       fmt::format("the socket path {} is {} bytes long; a socket address holds 1 to {}", text,
                                   text.size(), kLimit));
    // The kernel would end the path at the first NUL, so the socket would get a shorter name than
    // the caller gave.
    if (text.find('\0') != std::string::npos)
        return failXpc(XpcErrorCode::Listener, "a socket path holds a NUL byte");
    result.address.sun_family = AF_UNIX;
    std::memcpy(result.address.sun_path, text.data(), text.size());
    // Counts the family, the path and its NUL, which the zeroed address already holds: "/tmp/s"
    // gives 2 + 6 + 1 = 9.
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    return result;
}

}  // namespace ov::xpc::detail
