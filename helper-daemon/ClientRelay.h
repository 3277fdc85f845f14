// ClientRelay: how the daemon calls its clients back. It holds the stored connection of each
// kind (the latest accepted connection of that kind; a newer one replaces the older without
// ending it) and the one table of routes, which names for every event the kinds it goes to, in
// call-back order. A service tells an event with send(); it never lists kinds itself.
//
// Owned by the daemon object and handed to the services, which may outlive it for as long as a
// task of theirs runs: once the daemon object has forgotten its connections the relay sends
// nothing. Main queue only.
#pragma once

#include "helper-daemon/ClientKind.h"
#include "platform/dispatch/SequenceCheck.h"
#include "platform/error/Error.h"
#include "platform/log/Log.h"
#include "platform/xpc/Connection.h"
#include "xpc/HelperRepliesProtocol.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace ov {

// What the daemon tells its clients; each event is one or two call-backs of HelperRepliesProtocol.
enum class ClientEventKind {
    FilesFound,              // filesFound:forScanID:
    FileScanStarted,         // scanStarted:withPath: (a scan of files)
    SystemScanStarted,       // scanStarted: "System"
    SystemScanStartedWithPath,  // scanStarted:withPath: "System", nil
    SystemScanProgress,      // updateProgressForSystemScanWithPercentDone:andMessage:
    SystemScanEnded,         // systemScanFinishedWithResults:
    ScanEnded,               // scan:finishedWithStatus:, scan:crashed: (never for on-access scans)
    ProgressMessage,         // updateProgressWithMessage:forScan:
    ProgressBar,             // updateProgressBarForScan:
    ProgressPercent,         // updateProgressWithPercentDone:forScan:
    FileDetection,           // infectionFound:forScan:… of a file scan, nothing moved
    FileDetectionAfterMove,  // infectionFound:forScan:… of a file scan whose quarantine move was tried
    OnAccessDetection,       // infectionFound:infectionName:inFile:withStatus:andScanLogID:
    OpenScanReport,          // openReportsForScan:forUser:
    DefsUpdateProgress,      // updateProgressForDefsUpdateWithPercentDone:andMessage:
    EngineInstallProgress,   // updateProgressForDefsUpdateWithPercentDone:andMessage: of an engine install
    DefsUpdateEnded,         // defsUpdateFinishedWithResult:, defsUpdateFailed
    OpenDefsUpdateReport,    // openReportsForDatabaseUpdate
    PreferencesChanged,      // reloadPreferencesCalledFromHelperTool:
    LogStoreSaved,           // loggerDidSaveDBCalledFromHelperTool
    ScheduledScanStarted,    // scanStarted: (a scan the daemon started itself)
    VigrelState,             // vigrelEnabled, vigrelDisabled, vigrelPaused, vigrelResumed
};

// The kinds `event` goes to, in call-back order.
std::span<const ClientKind> routeOf(ClientEventKind event);

class ClientRelay {
public:
    ClientRelay() = default;
    ClientRelay(const ClientRelay&) = delete;
    ClientRelay& operator=(const ClientRelay&) = delete;

    // Stores connection `id` as the one of `kind` (a stored kind), replacing an older one.
    void store(ClientKind kind, std::uint64_t id, xpc::Connection& connection);
    // Forgets connection `id` where it is stored; true when it was the stored one of its kind.
    bool forget(std::uint64_t id);
    // Forgets every connection: the daemon object is going away.
    void forgetAll();
    // The stored connection of `kind`, or null.
    xpc::Connection* storedConnection(ClientKind kind) const;

    // Calls `call` with a proxy of the stored connection of every kind on the event's route, in
    // order, skipping a kind with none or whose connection has already ended (its end is still
    // on its way to the main queue). Each client is on its own: a failed send is logged with the
    // kind's text and the next kind is still served.
    template <class Call>
    void send(ClientEventKind event, Call&& call)
    {
        OV_CHECK_ON_MAIN_QUEUE();
        for (ClientKind kind : routeOf(event)) {
            xpc::Connection* connection = storedConnection(kind);
            if (!connection || connection->isInvalidated())
                continue;
            protocols::HelperRepliesProxy proxy(*connection);
            if (Expected<void> sent = call(proxy); !sent)
                log::log("{} {}", textsFor(kind).sendFailure, sent.error().reason);
        }
    }

private:
    struct Stored {
        std::uint64_t id = 0;
        xpc::Connection* connection = nullptr;
    };
    std::array<std::optional<Stored>, kStoredClientKindCount> stored_;
};

}  // namespace ov
