// HelperTool: the privileged helper daemon's one object. It owns the listener on the daemon's
// socket, every accepted client connection and the four stored connections through which the
// daemon calls its clients back (one per kind: main application, UI helper agent, command-line
// program, command-line program as satellite), the daemon's tables, the report timer and the
// power registration. It serves HelperToolProtocol to every accepted connection.
//
// Threads: the object belongs to the main queue, which run() drives. Commands arrive on each
// connection's own queue (so a command that waits never stalls another client); a command that
// reads or changes the daemon's state hands that work to the main queue. The object lives until
// the process ends: connection queues and timers refer to it without holding it.
#pragma once

#include "foundation/OVLoggerDelegate.h"
#include "helper-daemon/ConnectionAcceptance.h"
#include "helper-daemon/DefsUpdateService.h"
#include "helper-daemon/DetectionService.h"
#include "helper-daemon/DiagnosticsService.h"
#include "helper-daemon/OVGCDDispatch_source_t.h"
#include "helper-daemon/SettingsService.h"
#include "helper-daemon/ScanService.h"
#include "platform/dispatch/Timer.h"
#include "platform/error/Error.h"
#include "platform/paths/Paths.h"
#include "platform/plist/Value.h"
#include "platform/power/Power.h"
#include "platform/xpc/Connection.h"
#include "platform/xpc/Listener.h"
#include "xpc/HelperRepliesProtocol.h"
#include "xpc/HelperToolProtocol.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

class HelperTool;

// The kinds of stored connection, in the order call-backs go out.
enum class StoredClientKind { MainApp, MenuItem, CommandLine, QuarnSatellite };
inline constexpr std::size_t kStoredClientKindCount = 4;

// Work that later parts of the daemon plug into the start-up and the power notices. Each runs on
// the main queue; an empty one is skipped.
struct HelperToolHooks {
    // Run only when the engine installation exists, in this order, after the listener is resumed.
    // writeEngineExclusions also runs after every settings write (SettingsService.h).
    std::function<void(HelperTool&)> migrateSettings;
    std::function<void(HelperTool&)> writeEngineExclusions;
    std::function<void(HelperTool&)> continueStartup;
    // Run after every settings write (SettingsService.h): the schedules are rebuilt, and the
    // on-access monitor reconfigured when the write asks for it.
    std::function<void(HelperTool&)> configureSchedules;
    std::function<void(HelperTool&)> configureVigrel;
    // The UI helper agent's connection arrived / went away.
    std::function<void(HelperTool&)> userLoggedIn;
    std::function<void(HelperTool&)> userLoggedOut;
    // A sleep or wake notice. Without one, a sleep is allowed at once.
    std::function<void(HelperTool&, power::PowerEventKind)> powerEvent;
    // Last after every definitions update that told its result, with that result (0, 1 or 2).
    std::function<void(HelperTool&, unsigned)> performCustomActionOnDefsUpdateComplete;
    // The installed definitions' version text; the installed files' (DefsUpdateService) when empty.
    std::function<std::string()> definitionsVersion;
    // The engine's version; quickEngineVersionString of the installation when empty.
    std::function<std::string()> engineVersion;
    // The detection reports of one detected item (analytics, e-mail), once it is recorded:
    // infection name, scan ID, original path, current path, on-access scan, scan type (1: an
    // engine scan), state.
    std::function<void(HelperTool&, const std::string&, const std::string&, const std::string&, const std::string&,
                       bool, std::int64_t, std::int64_t)>
        performCustomActionOnMalwareDetection;
};

enum class ListenerSource {
    BindSocket,  // bind <run folder>/OrvantaHelperTool itself (foreground mode, tests)
    Systemd,     // the socket the service manager hands over
};

struct HelperToolOptions {
    Paths paths = Paths::system();
    ListenerSource listenerSource = ListenerSource::BindSocket;
    // The group of the product folders.
    std::string adminGroup = "sudo";
    // The product version and build shown by getVersionWithReply:; read from the executable's
    // own info list by the program.
    std::string versionAndBuild;
    // The port of bindToLowNumberPortAuthorization:withReply:.
    std::uint16_t lowNumberPort = 80;
    // Decides about every connection; SignedClientAcceptance with this program's own build when null.
    std::unique_ptr<ConnectionAcceptance> acceptance;
    HelperToolHooks hooks;
};

class HelperTool final : public protocols::HelperToolProtocol, public OVLoggerDelegate {
public:
    static constexpr std::string_view kServiceName = protocols::helper_tool::kServiceName;

    // `init`: the object and its empty tables. Nothing is listening yet.
    static std::unique_ptr<HelperTool> create(HelperToolOptions options);
    ~HelperTool() override;
    HelperTool(const HelperTool&) = delete;
    HelperTool& operator=(const HelperTool&) = delete;

    // The process's one object, set by create(); null before.
    static HelperTool* shared();

    // The start-up sequence, then the main run loop. Returns only when the run loop stops: 0
    // after quitHelperTool, else 1.
    int run();

    // ---- start-up steps (main queue), also for tests ----
    // Makes the product folders without parents (owner root, the admin group, mode 0755), and
    // brings existing ones back to those attributes. Failures are ignored.
    void makeProductFolders();
    // Starts serving clients. Fails when the socket cannot be set up.
    [[nodiscard]] Expected<void> resumeListener();

    // ---- call-backs (main queue) ----
    // Calls `send` for each kind in `kinds`, in that order, with a proxy of its stored connection;
    // a kind with none is skipped. A failing send is logged ("Error calling out to main app ...")
    // and the next kind is still served.
    void sendToClients(std::initializer_list<StoredClientKind> kinds,
                       const std::function<Expected<void>(protocols::HelperRepliesProxy&)>& send);
    // The stored connection of a kind, or null.
    xpc::Connection* storedConnection(StoredClientKind kind) const;

    // OVLoggerDelegate (main queue): the log store saved; the report timer, armed now if it is not
    // running, tells the main application within 0.2 seconds.
    void loggerDidSaveDB() override;

    // ---- HelperToolProtocol (connection queues) ----
    void quitHelperTool(const protocols::Caller& caller) override;
    void connectWithEndpoint(const protocols::Caller& caller, protocols::Reply<xpc::Endpoint> reply) override;
    void getVersion(const protocols::Caller& caller, protocols::Reply<std::string> reply) override;
    void installScanningEngineFromURL(const protocols::Caller& caller, std::optional<std::filesystem::path> archive,
                                      bool keepExistingDB, protocols::ErrorReply reply) override;
    void updateHelperToolUpdater(const protocols::Caller& caller, std::optional<std::filesystem::path> updater,
                                 protocols::Reply<bool, std::optional<Error>> reply) override;
    void installUIHelperFromURL(const protocols::Caller& caller, std::optional<std::filesystem::path> application,
                                std::optional<std::filesystem::path> launchAgentPlist,
                                protocols::ErrorReply reply) override;
    void getSettingsForUser(const protocols::Caller& caller, std::optional<std::string> user,
                            protocols::Reply<std::optional<Dictionary>> reply) override;
    void writeSettings(const protocols::Caller& caller, Dictionary settings, std::optional<std::string> user,
                       protocols::ErrorReply reply) override;
    void trashFile(const protocols::Caller& caller, std::filesystem::path file,
                   protocols::Reply<std::optional<std::filesystem::path>, std::optional<Error>> reply) override;
    void moveFile(const protocols::Caller& caller, std::filesystem::path source, std::filesystem::path destination,
                  protocols::ErrorReply reply) override;
    void emptyQuarantineDir(const protocols::Caller& caller, std::filesystem::path folder,
                            protocols::ErrorReply reply) override;
    void countFilesToBeScanned(const protocols::Caller& caller, std::vector<std::string> paths,
                               std::optional<std::string> excluding, std::string scanID,
                               std::optional<Data> authorization,
                               protocols::Reply<std::uint64_t, std::optional<Error>> reply) override;
    void stopCountingFilesForScanWithID(const protocols::Caller& caller, std::string scanID) override;
    void runScanForVigrelOnFiles(const protocols::Caller& caller, std::vector<std::string> paths) override;
    void runScan(const protocols::Caller& caller, std::string scanID, std::string user, std::vector<std::string> paths,
                 bool includeEmail, std::vector<std::string> excludingPatterns, Dictionary excludingTypes,
                 bool usingClamd, std::optional<std::string> loggingTo, bool loggingCleanFiles,
                 bool delegateWantsUpdates, bool suppressingSummary,
                 std::optional<std::vector<std::string>> additionalArgs, std::string callerApp,
                 std::optional<Data> authorization, protocols::ErrorReply reply) override;
    void logInfectedItemForScanEvent(const protocols::Caller& caller, std::int64_t scanLogID, std::string currentPath,
                                     std::string originalPath, std::int64_t currentState, std::string displayName,
                                     std::string infectionName, std::optional<std::string> systemInfectionID,
                                     std::string infectedItemID) override;
    void logUpdateInfectedItemWithID(const protocols::Caller& caller, std::string infectedItemID,
                                     std::string currentPath, std::int64_t currentState,
                                     protocols::ErrorReply reply) override;
    void pruneLogEntriesOlderThan(const protocols::Caller& caller, std::uint64_t days,
                                  protocols::ErrorReply reply) override;
    void runSystemScanFromVigrel(const protocols::Caller& caller) override;
    void runSystemScanFromCallerApp(const protocols::Caller& caller, std::string callerApp) override;
    void deleteSystemInfectionID(const protocols::Caller& caller, std::int64_t systemInfectionID,
                                 protocols::ErrorReply reply) override;
    void stopScanningFilesForScanWithID(const protocols::Caller& caller, std::string scanID) override;
    void suspendScanningFilesForScanWithID(const protocols::Caller& caller, std::string scanID) override;
    void resumeScanningFilesForScanWithID(const protocols::Caller& caller, std::string scanID) override;
    void updateVirusDefsRemoveOldDefsFirst(const protocols::Caller& caller, bool removeOldDefsFirst,
                                           protocols::DefsUpdateReply reply) override;
    void updateDatabaseManuallyFromFile(const protocols::Caller& caller, std::string containerPath,
                                        protocols::DefsUpdateReply reply) override;
    void stopUpdatingVirusDefs(const protocols::Caller& caller) override;
    void uninstallRemoveSettings(const protocols::Caller& caller, bool removeSettings,
                                 std::optional<Data> authorization, protocols::ErrorReply reply) override;
    void collectDiagnostics(const protocols::Caller& caller, Dictionary report,
                            std::optional<std::vector<std::string>> additionalFiles, bool andLogFiles,
                            protocols::Number reference, std::optional<Data> authorization,
                            protocols::Reply<std::optional<Error>, std::optional<std::string>> reply) override;
    void disableVigrelAuthorization(const protocols::Caller& caller, std::optional<Data> authorization,
                                    protocols::ErrorReply reply) override;
    void enableVigrelAuthorization(const protocols::Caller& caller, std::optional<Data> authorization,
                                   protocols::ErrorReply reply) override;
    void getVigrelStatus(const protocols::Caller& caller, protocols::Reply<bool, bool> reply) override;
    void pauseVigrel(const protocols::Caller& caller, protocols::ErrorReply reply) override;
    void resumeVigrel(const protocols::Caller& caller, protocols::ErrorReply reply) override;
    void toggleCommunityDefs(const protocols::Caller& caller, bool enable, std::optional<Data> authorization,
                             protocols::ErrorReply reply) override;
    void toggleMalwareAnalytics(const protocols::Caller& caller, bool enable, std::optional<Data> authorization,
                                protocols::ErrorReply reply) override;
    void getScansInProgress(const protocols::Caller& caller,
                            protocols::Reply<xpc::WireDictionary, Dictionary, Dictionary, bool> reply) override;
    void doesFileStillExistAtPath(const protocols::Caller& caller, std::string path,
                                  protocols::Reply<bool, std::optional<Error>> reply) override;
    void checkFullDiskAccessForPath(const protocols::Caller& caller, std::optional<std::string> homeFolder,
                                    protocols::Reply<bool, std::optional<Error>> reply) override;
    void bindToLowNumberPortAuthorization(
        const protocols::Caller& caller, std::optional<Data> authorization,
        protocols::Reply<std::optional<Error>, std::optional<xpc::FileDescriptor>, std::optional<xpc::FileDescriptor>>
            reply) override;

    // The version text of getVersionWithReply: (any thread).
    std::string getVersionString() const;

    // The result of a command's authorization check: nullopt when the caller may go on.
    // Whether the caller is an administrator: root, a member of the admin group, or granted the
    // administration action by polkit (which may ask the caller's user to authenticate). Blocks
    // while polkit answers: a connection queue, never the main queue.
    bool isAdministrator(const protocols::Caller& caller) const;

    std::optional<Error> checkAuthorization(const protocols::Caller& caller, const std::optional<Data>& authorization,
                                            std::string_view command) const;

    // The settings commands, also for the daemon's own reads and writes (any thread but the main).
    SettingsService& settingsService() { return *settings_; }

    // ---- state, read by tests (main queue) ----
    bool isStartingUp() const { return startingUp_; }
    bool sipEnabled() const { return sipEnabled_; }
    bool hasPowerNotifications() const { return powerMonitor_ != nullptr; }
    // Armed only while there is something to report.
    bool hasReportTimer() const { return reportsWindowUpdateTimer_.isActive(); }

    // The scan service: scans, counts and the scanner call-backs (main queue, commands any queue).
    ScanService& scanService() { return *scans_; }
    // Detection handling, the file services and the item records.
    DetectionService& detectionService() { return *detections_; }
    // The definitions updates.
    DefsUpdateService& defsUpdateService() { return *defsUpdates_; }
    // Whether a schedule started the scan (scheduledScansInProgress; main queue).
    bool isScheduledScan(const std::string& scanID) const
    {
        return std::find(scheduledScansInProgress_.begin(), scheduledScansInProgress_.end(), scanID) !=
               scheduledScansInProgress_.end();
    }

private:
    // The scan service keeps the scan tables below.
    friend class ScanService;
    friend class DetectionService;
    friend class DefsUpdateService;

    struct ClientConnection {
        std::unique_ptr<xpc::Connection> connection;
        std::optional<StoredClientKind> kind;  // the kind it is stored as, once decided
    };

    explicit HelperTool(HelperToolOptions options);

    void accept(std::unique_ptr<xpc::Connection> connection);
    // `exports` with every command checked first against the accepted peer of connection `id`.
    xpc::Exports guardedExports(const xpc::Exports& exports, std::uint64_t id, const AcceptanceVerdict& verdict);
    void serve(std::uint64_t id, const AcceptanceVerdict& verdict);
    void askIfSatellite(std::uint64_t id);
    // The answer of connection `id` (main queue); a YES files it as the satellite only when
    // `mayBeSatellite` (the peer is root or an administrator).
    void satelliteAnswered(std::uint64_t id, const Expected<std::tuple<std::optional<Error>, bool>>& answer,
                           bool mayBeSatellite);
    void store(std::uint64_t id, StoredClientKind kind);
    void connectionEnded(std::uint64_t id, bool interrupted);
    void armReportTimer();
    void reportTimerFired();
    void powerEvent(power::PowerEventKind kind);
    void quit();

    std::unique_ptr<ConnectionAcceptance> acceptance_;
    HelperToolHooks hooks_;
    const HelperToolOptions options_;  // without its acceptance and hooks, moved out above
    // Holds vigrelExtraLogging.
    const std::unique_ptr<SettingsService> settings_ = std::make_unique<SettingsService>(*this, options_.paths, hooks_);
    const std::unique_ptr<ScanService> scans_ = std::make_unique<ScanService>(*this, options_.paths);
    const std::unique_ptr<DetectionService> detections_ = std::make_unique<DetectionService>(*this, options_.paths);
    const std::unique_ptr<DefsUpdateService> defsUpdates_ = std::make_unique<DefsUpdateService>(*this, options_.paths);
    const std::unique_ptr<DiagnosticsService> diagnostics_ =
        std::make_unique<DiagnosticsService>(DiagnosticsSources::forPaths(options_.paths));

    // ---- the daemon's state (main queue) ----
    bool startingUp_ = true;
    std::unique_ptr<xpc::Listener> listener_;
    std::uint64_t nextConnectionID_ = 1;
    std::map<std::uint64_t, ClientConnection> connections_;
    // mainAppConnection, menuItemConnection, commandLineConnection, quarnSatelliteConnection.
    std::array<std::optional<std::uint64_t>, kStoredClientKindCount> stored_;
    // The scan tables; the scanning parts of the daemon add the scanner and counter objects.
    std::map<std::string, xpc::WireArray> infectionListForUUID_;
    Dictionary fileCountForUUID_;
    Dictionary scanSettingsForUUID_;
    Dictionary pathsForUUID_;
    std::vector<std::string> scheduledScansInProgress_;
    std::vector<OVGCDDispatch_source_t> scheduledScanTimers_;
    std::optional<dispatch::Timer> defsUpdateDailyTimerSource_;
    std::optional<dispatch::Timer> defsUpdate6hourlyTimerSource_;
    std::optional<dispatch::Timer> defsUpdate12hourlyTimerSource_;
    std::vector<std::filesystem::path> mountedVolumePaths_;
    bool vigrelIsPaused_ = false;
    bool vigrelIsDisabled_ = false;
    bool vigrelNeedsRestartedAfterSleep_ = false;
    dispatch::Timer reportsWindowUpdateTimer_;
    std::atomic<bool> reportsWindowNeedsUpdate_{false};
    bool sipEnabled_ = false;
    std::unique_ptr<power::PowerMonitor> powerMonitor_;
    std::atomic<bool> quitRequested_{false};
};

}  // namespace ov
