/*
 * Keeps one constant row of texts per client kind and looks kinds up in both directions: from kind
 * to row, and from executable name back to kind. The name lookup reads the same rows, so changing
 * an executableName there changes which callers are recognised. The rows have static storage, so a
 * reference returned from here never dangles.
 */
#include "helper-daemon/ClientKind.h"

namespace ov {

namespace {

constexpr ClientKindTexts kMainAppTexts{"Orvanta", "Received connection from main app", "Main App connection invalidated",
                                        "Error calling out to main app"};
constexpr ClientKindTexts kMenuItemTexts{"Orvanta UI Helper", "Received connection from menu item",
                                         "Menu item connection invalidated", "Error calling out to menu item"};
constexpr ClientKindTexts kCommandLineTexts{"Quarn", "Received connection from command line tool",
                                            "Quarn connection invalidated", "Error calling out to command line"};
constexpr ClientKindTexts kSatelliteTexts{"", "", "Quarn satellite connection invalidated",
                                          "Error calling out to satellite"};
constexpr ClientKindTexts kDiagnosticsTexts{"Orvanta Diagnostics", "Received connection from Orvanta Diagnostics", "", ""};
constexpr ClientKindTexts kUnknownTexts{"", "Received connection from unknown app", "", ""};

}  // namespace

const ClientKindTexts& textsFor(ClientKind kind)
{
    switch (kind) {
    case ClientKind::MainApp:
        return kMainAppTexts;
    case ClientKind::MenuItem:
        return kMenuItemTexts;
    case ClientKind::CommandLine:
        return kCommandLineTexts;
    case ClientKind::QuarnSatellite:
        return kSatelliteTexts;
    case ClientKind::Diagnostics:
        return kDiagnosticsTexts;
    case ClientKind::Unknown:
        return kUnknownTexts;
    }
    return kUnknownTexts;
}

std::optional<std::size_t> storedSlotOf(ClientKind kind)
{
    // The index found here is also the kind's position in ClientRelay's array: CommandLine gives
    // 2, while Diagnostics matches nothing.
    for (std::size_t slot = 0; slot < kStoredClientKinds.size(); ++slot) {
        if (kStoredClientKinds[slot] == kind)
            return slot;
    }
    return std::nullopt;
}

ClientKind clientKindForName(std::string_view name)
{
    // QuarnSatellite and Unknown are left out because their executableName is empty: an empty
    // name, as from an unreadable executable, would otherwise match the satellite.
    for (ClientKind kind : {ClientKind::MainApp, ClientKind::MenuItem, ClientKind::CommandLine, ClientKind::Diagnostics}) {
        if (name == textsFor(kind).executableName)
            return kind;
    }
    return ClientKind::Unknown;
}

}  // namespace ov
