// The decision about a new client connection, and the client kinds the daemon tells apart by
// the name of the caller's executable. ConnectionAcceptance is the point where the daemon's
// acceptance checks plug in: the daemon asks it about every connection before serving it.
//
// ExecutableNameAcceptance, the one used for now, accepts every caller and only names its kind:
// the code-signing checks of the caller's executable, its build floor and the hardened-runtime
// checks are not made yet, so any local process can connect and use every command.
//
// Main queue only (the listener's queue); a decision may arrive later, but exactly once.
#pragma once

#include "platform/xpc/Connection.h"
#include "platform/xpc/PeerIdentity.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ov {

// What a caller is, by its executable's name.
enum class ClientKind {
    MainApp,      // "Orvanta"
    MenuItem,     // "Orvanta UI Helper"
    CommandLine,  // "Quarn"; whether it is the satellite is asked of it after acceptance
    Diagnostics,  // "Orvanta Diagnostics"
    Unknown,
};

struct AcceptanceVerdict {
    bool accepted = false;
    ClientKind kind = ClientKind::Unknown;
    // The caller's executable name, for the log.
    std::string name;
};

class ConnectionAcceptance {
public:
    using Decided = std::move_only_function<void(AcceptanceVerdict)>;
    virtual ~ConnectionAcceptance() = default;

    // Decides about `connection` (not yet resumed) from `peer`, captured at accept. Calls
    // `decided` once, on the main queue, now or later; the connection outlives the call.
    virtual void decide(const xpc::PeerIdentity& peer, xpc::Connection& connection, Decided decided) = 0;
};

// The name a caller is known by: the file name of its executable, without the " (deleted)" that
// the kernel appends once the file is gone. Empty when the executable could not be read.
std::string clientNameOf(const xpc::PeerIdentity& peer);

ClientKind clientKindForName(std::string_view name);

class ExecutableNameAcceptance : public ConnectionAcceptance {
public:
    void decide(const xpc::PeerIdentity& peer, xpc::Connection& connection, Decided decided) override;
};

}  // namespace ov
