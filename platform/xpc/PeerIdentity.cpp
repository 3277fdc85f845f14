/*
 * Captures who is at the other end of a connected Unix socket. The kernel's credentials supply the
 * pid, and that pid then leads to the executable and start time under /proc. Only a failure to
 * read the credentials is an error; the two /proc lookups fall back to an empty path and 0.
 */
#include "platform/xpc/PeerIdentity.h"

#include "platform/process/ProcessStartTime.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace ov::xpc {

std::optional<std::uint64_t> processStartTime(pid_t pid)
{
    // The line is short (the command name has at most 15 bytes); 4 KiB bounds the read.
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::array<char, 4096> text{};
    std::size_t length = 0;
    // A read may return fewer bytes than asked for, so reading goes on until end of file, an error
    // or a full buffer; an interrupted read is retried.
    while (length < text.size()) {
        const ssize_t got = ::read(fd, text.data() + length, text.size() - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        length += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return process::parseStartTime(std::string_view(text.data(), length));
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
    // The error_code overload reports failure without throwing.
    identity.executable = std::filesystem::read_symlink("/proc/" + std::to_string(credentials.pid) + "/exe", error);
    if (error)
        identity.executable.clear();
    identity.startTime = processStartTime(credentials.pid).value_or(0);
    return identity;
}

}  // namespace ov::xpc
