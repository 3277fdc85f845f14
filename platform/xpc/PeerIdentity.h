// Who is at the other end of a connection, as captured when it was accepted (or connected):
// the kernel's credentials of the peer socket and, from /proc, the executable and the process
// start time that tells a process from a later one with the same pid. Plain value; any thread.
#pragma once

#include "platform/error/Error.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace ov::xpc {

struct PeerIdentity {
    pid_t pid = 0;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    // The target of /proc/<pid>/exe; empty when it could not be read (the process is gone, or
    // this process may not look).
    std::filesystem::path executable;
    // Field 22 of /proc/<pid>/stat (clock ticks after boot); 0 when it could not be read.
    std::uint64_t startTime = 0;

    friend bool operator==(const PeerIdentity&, const PeerIdentity&) = default;
};

// The identity of the peer of a connected Unix socket (SO_PEERCRED, then /proc).
[[nodiscard]] Expected<PeerIdentity> peerIdentityOf(int socketFd);

// Field 22 of /proc/<pid>/stat (read with process::parseStartTime, the parser acceptance uses
// too); nullopt when the process is gone or the text cannot be read.
std::optional<std::uint64_t> processStartTime(pid_t pid);

}  // namespace ov::xpc
