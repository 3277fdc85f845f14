// HelperToolService: the daemon's small commands, which no feature of its own owns: the listener's
// endpoint, the version text, whether a file still exists, the two sockets on the low-numbered
// port, and quitHelperTool. Owned by the daemon object; every command runs on its connection's
// queue and touches nothing but what the service was given.
#pragma once

#include "helper-daemon/DaemonServices.h"
#include "platform/error/Error.h"
#include "platform/xpc/WireValue.h"
#include "xpc/ProtocolCoding.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ov {

class HelperToolService final {
public:
    explicit HelperToolService(HelperToolServiceOptions options);
    HelperToolService(const HelperToolService&) = delete;
    HelperToolService& operator=(const HelperToolService&) = delete;

    void quitHelperTool();
    void connectWithEndpoint(protocols::Reply<xpc::Endpoint> reply);
    void getVersion(protocols::Reply<std::string> reply);
    // Whether an item exists at the path; stat follows links, so a link whose target is gone
    // counts as absent.
    void doesFileStillExistAtPath(std::string path, protocols::Reply<bool, std::optional<Error>> reply);
    // A TCP socket for IPv4 and one for IPv6 only, each with SO_REUSEADDR, bound to the low port
    // on every address; at the first failing call its NSPOSIXErrorDomain error and no socket.
    void bindToLowNumberPortAuthorization(
        std::optional<Data> authorization,
        protocols::Reply<std::optional<Error>, std::optional<xpc::FileDescriptor>, std::optional<xpc::FileDescriptor>>
            reply);

private:
    const HelperToolServiceOptions options_;
};

}  // namespace ov
