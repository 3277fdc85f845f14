// The decision about a new client connection; the caller's kind comes from the name of its
// executable (ClientKind.h). ConnectionAcceptance is the point where the daemon's
// acceptance checks plug in: the daemon asks it about every connection before serving it.
//
// SignedClientAcceptance, the daemon's own, accepts a caller only when its running executable is
// signed by the product's chain with the product's team identifier (a test build's daemon also
// takes the test programs' chain) and its process is still only that code (not traced, not
// dumpable; every executable mapping a root-owned file nobody else may write), and when its build
// is not one of the old ones (1 to 8554). The name of its executable then tells its kind, and a
// known kind must carry that kind's bundle identifier in its info list, which its signature
// covers.
//
// decide() is called on the main queue (the listener's queue); the verdict arrives there too,
// now or later, but exactly once.
#pragma once

#include "helper-daemon/ClientKind.h"
#include "platform/bundle/InfoList.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/security/codesign/ClientRequirement.h"
#include "platform/xpc/Connection.h"
#include "platform/xpc/PeerIdentity.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

namespace codesign {
class ProcessHandle;
class TrustAnchor;
}  // namespace codesign

struct AcceptanceVerdict {
    bool accepted = false;
    ClientKind kind = ClientKind::Unknown;
    // The caller's executable name, for the log.
    std::string name;
    // The accepted process, opened once, for the checks before each of its requests. Null only in a
    // refusal: a connection accepted without it has every request refused and is ended.
    std::shared_ptr<const codesign::ProcessHandle> process;
};

class ConnectionAcceptance {
public:
    using Decided = std::move_only_function<void(AcceptanceVerdict)>;
    virtual ~ConnectionAcceptance() = default;

    // Decides about `connection` (not yet resumed) from `peer`, captured at accept. Calls
    // `decided` once, on the main queue, now or later; the connection outlives the call.
    virtual void decide(const xpc::PeerIdentity& peer, xpc::Connection& connection, Decided decided) = 0;
};

// The name a caller is known by: the file name of its executable link, without the " (deleted)"
// that the kernel appends once the file is gone. Empty when the executable could not be read.
std::string clientNameOfExecutable(const std::filesystem::path& executable);
std::string clientNameOf(const xpc::PeerIdentity& peer);

// The lowest client build accepted.
inline constexpr int kLowestAcceptedClientBuild = 8555;

// Whether a caller of this build is refused as too old: a value that is not 0 and below
// kLowestAcceptedClientBuild. A missing build reads 0 and passes.
bool isTooOldClientBuild(const std::optional<std::string>& build);

// The bundle identifier a client of `kind` must carry (a build setting); none for Unknown.
std::optional<std::string_view> bundleIdentifierForKind(ClientKind kind);

// The whole check of a caller and its build, with the log lines; the verdict names its kind. Any
// thread; blocks while the executable is read.
AcceptanceVerdict evaluateClient(const xpc::PeerIdentity& peer, std::string_view daemonBuild,
                                 const ClientRequirement& requirement = {});

class SignedClientAcceptance : public ConnectionAcceptance {
public:
    // `daemonBuild`: this daemon's own build, for the log. The checks run on `workQueue` (the
    // default global queue when null), so reading a large executable never stalls the main queue.
    explicit SignedClientAcceptance(std::string daemonBuild, ClientRequirement requirement = {},
                                    dispatch::Queue* workQueue = nullptr);
    void decide(const xpc::PeerIdentity& peer, xpc::Connection& connection, Decided decided) override;

private:
    std::string daemonBuild_;
    ClientRequirement requirement_;
    dispatch::Queue* workQueue_;
};

}  // namespace ov
