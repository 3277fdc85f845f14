/*
 * Maps each event to a fixed list of client kinds and keeps one connection per stored kind; send()
 * walks the route and looks up each kind's connection. Connections are held as plain pointers
 * without ownership, so one must be forgotten before it is destroyed. The array has no lock and
 * relies on the main queue for serial access.
 */
#include "helper-daemon/ClientRelay.h"

#include <cassert>

namespace ov {

namespace {

using enum ClientKind;

// routeOf() returns spans into these arrays, so they need static storage; a local array would
// leave the caller with a dangling span.
constexpr std::array kMainApp = {MainApp};
constexpr std::array kUIHelper = {MenuItem};
constexpr std::array kScanClients = {MainApp, MenuItem, CommandLine};
constexpr std::array kAfterMove = {MainApp, CommandLine};
constexpr std::array kSystemScanWatchers = {MenuItem, CommandLine};
constexpr std::array kEveryone = {MainApp, MenuItem, CommandLine, QuarnSatellite};

}  // namespace

std::span<const ClientKind> routeOf(ClientEventKind event)
{
    switch (event) {
    case ClientEventKind::FilesFound:
    case ClientEventKind::SystemScanStarted:
    case ClientEventKind::ProgressMessage:
    case ClientEventKind::ProgressBar:
    case ClientEventKind::FileDetection:
    case ClientEventKind::LogStoreSaved:
    case ClientEventKind::ScheduledScanStarted:
    case ClientEventKind::EngineInstallProgress:
        return kMainApp;
    case ClientEventKind::FileScanStarted:
    case ClientEventKind::OnAccessDetection:
    case ClientEventKind::OpenScanReport:
    case ClientEventKind::OpenDefsUpdateReport:
    case ClientEventKind::PreferencesChanged:
    case ClientEventKind::VigrelState:
        return kUIHelper;
    case ClientEventKind::ScanEnded:
    case ClientEventKind::ProgressPercent:
    case ClientEventKind::SystemScanProgress:
        return kScanClients;
    case ClientEventKind::SystemScanStartedWithPath:
        return kSystemScanWatchers;
    case ClientEventKind::FileDetectionAfterMove:
        return kAfterMove;
    case ClientEventKind::DefsUpdateProgress:
    case ClientEventKind::DefsUpdateEnded:
    case ClientEventKind::SystemScanEnded:
        return kEveryone;
    }
    // With an empty route the loop in send() calls nobody.
    return {};
}

void ClientRelay::store(ClientKind kind, std::uint64_t id, xpc::Connection& connection)
{
    OV_CHECK_ON_MAIN_QUEUE();
    const std::optional<std::size_t> slot = storedSlotOf(kind);
    assert(slot && "only the four kinds with a call-back connection are stored");
    stored_[*slot] = Stored{id, &connection};
}

bool ClientRelay::forget(std::uint64_t id)
{
    OV_CHECK_ON_MAIN_QUEUE();
    // The search goes by id, not kind: if connection 9 has replaced 7, forget(7) finds nothing and
    // returns false, and 9 stays stored.
    for (auto& stored : stored_) {
        if (stored && stored->id == id) {
            stored.reset();
            return true;
        }
    }
    return false;
}

void ClientRelay::forgetAll()
{
    OV_CHECK_ON_MAIN_QUEUE();
    stored_.fill(std::nullopt);
}

xpc::Connection* ClientRelay::storedConnection(ClientKind kind) const
{
    OV_CHECK_ON_MAIN_QUEUE();
    const std::optional<std::size_t> slot = storedSlotOf(kind);
    // Diagnostics and Unknown have no slot and give null just like an empty slot, so send() needs
    // one test for both.
    if (!slot || !stored_[*slot])
        return nullptr;
    return stored_[*slot]->connection;
}

}  // namespace ov
