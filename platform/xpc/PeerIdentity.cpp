#include "platform/xpc/PeerIdentity.h"

#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace ov::xpc {

std::optional<std::uint64_t> processStartTime(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    if (!file)
        return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    // After ") " come field 3 (state) onwards; the start time is field 22.
    std::size_t position = close + 1;
    for (int field = 3; field <= 22; ++field) {
        while (position < text.size() && text[position] == ' ')
            ++position;
        const std::size_t end = text.find(' ', position);
        if (field == 22) {
            std::uint64_t value = 0;
            const char* last = text.data() + (end == std::string::npos ? text.size() : end);
            auto [ptr, ec] = std::from_chars(text.data() + position, last, value);
            if (ec != std::errc() || ptr != last)
                return std::nullopt;
            return value;
        }
        if (end == std::string::npos)
            return std::nullopt;
        position = end;
    }
    return std::nullopt;
}

Expected<PeerIdentity> peerIdentityOf(int socketFd)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) < 0)
        return failPosix("reading the peer's credentials");
    PeerIdentity identity;
    identity.pid = credentials.pid;
    identity.uid = credentials.uid;
    identity.gid = credentials.gid;
    std::error_code error;
    identity.executable = std::filesystem::read_symlink("/proc/" + std::to_string(credentials.pid) + "/exe", error);
    if (error)
        identity.executable.clear();
    identity.startTime = processStartTime(credentials.pid).value_or(0);
    return identity;
}

}  // namespace ov::xpc
