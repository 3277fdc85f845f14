#include "helper-daemon/ConnectionAcceptance.h"

namespace ov {

std::string clientNameOf(const xpc::PeerIdentity& peer)
{
    std::string name = peer.executable.filename().string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.ends_with(kDeleted))
        name.resize(name.size() - kDeleted.size());
    return name;
}

ClientKind clientKindForName(std::string_view name)
{
    if (name == "Orvanta")
        return ClientKind::MainApp;
    if (name == "Orvanta UI Helper")
        return ClientKind::MenuItem;
    if (name == "Quarn")
        return ClientKind::CommandLine;
    if (name == "Orvanta Diagnostics")
        return ClientKind::Diagnostics;
    return ClientKind::Unknown;
}

void ExecutableNameAcceptance::decide(const xpc::PeerIdentity& peer, xpc::Connection&, Decided decided)
{
    std::string name = clientNameOf(peer);
    const ClientKind kind = clientKindForName(name);
    decided(AcceptanceVerdict{true, kind, std::move(name)});
}

}  // namespace ov
