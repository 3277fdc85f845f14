// The kinds of client the daemon tells apart, and what the daemon says about each: one table.
// A caller's kind comes from the name of its executable at acceptance; a "Quarn" client becomes
// the satellite when it answers so (ConnectionAcceptance.h). The four kinds with a stored
// connection are called back through it, in the order of kStoredClientKinds. Pure; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace ov {

enum class ClientKind {
    MainApp,         // "Orvanta"
    MenuItem,        // "Orvanta UI Helper", the UI helper agent
    CommandLine,     // "Quarn"
    QuarnSatellite,  // "Quarn" that answered it runs as the management console's satellite
    Diagnostics,     // "Orvanta Diagnostics": served, never called back
    Unknown,         // any other accepted caller: served, never called back
};

// The kinds called back through a stored connection, in the order call-backs go out.
inline constexpr std::array kStoredClientKinds = {ClientKind::MainApp, ClientKind::MenuItem, ClientKind::CommandLine,
                                                  ClientKind::QuarnSatellite};
inline constexpr std::size_t kStoredClientKindCount = kStoredClientKinds.size();

// What the daemon logs about a kind.
struct ClientKindTexts {
    // The name of the kind's executable; empty for the satellite (it is "Quarn") and Unknown.
    std::string_view executableName;
    // Logged at acceptance; Unknown's is followed by the caller's name, the satellite has none
    // (it is accepted as the command-line program).
    std::string_view received;
    // Logged when the kind's stored connection ends; empty for kinds without one.
    std::string_view invalidated;
    // A failed call-back: this text, a blank and the failure's reason.
    std::string_view sendFailure;
};

const ClientKindTexts& textsFor(ClientKind kind);

// The slot of a stored kind in kStoredClientKinds; none for Diagnostics and Unknown.
std::optional<std::size_t> storedSlotOf(ClientKind kind);

// The kind whose executable is named `name` (an exact comparison); Unknown for any other name.
// Never QuarnSatellite: that is learnt from the client afterwards.
ClientKind clientKindForName(std::string_view name);

}  // namespace ov
