// HelperTool: the privileged helper daemon's one object. It keeps the listener on the daemon's
// socket, every accepted client connection, the relay through which the daemon calls its clients
// back (ClientRelay.h), its read-write scan-log store, the report timer and the power
// registration, and it runs the start-up. Its services own the commands (DaemonCommandTable.h): each
// binds its own, with its policy, and the object serves their table to every accepted connection.
//
// Threads: the object is made, used and destroyed on the main queue, which run() drives. Commands
// arrive on each connection's own queue (so a command that waits never stalls another client);
// what they read or change of the daemon's state is handed to the main queue. Nothing on another
// queue holds the object: its own tasks reach it through a weak handle, the services through
// handles of their own, so it may be destroyed while work is still on its way.
#pragma once

#include "foundation/logstore/OVLoggerDelegate.h"
#include "helper-daemon/ClientKind.h"
#include "helper-daemon/ConnectionAcceptance.h"
#include "platform/dispatch/Timer.h"
#include "platform/dispatch/WeakHandle.h"
#include "platform/error/Error.h"
#include "platform/paths/Paths.h"
#include "platform/power/Power.h"
#include "platform/xpc/Connection.h"
#include "platform/xpc/Listener.h"
#include "xpc/HelperToolProtocol.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace ov {

class AuthorizationChecker;
class CallerAuthority;
class ClientRelay;
class DaemonCommandTable;
class DefsUpdateService;
class DetectionService;
class HelperTool;
class OVLogger;
class ScanService;
class ScheduleService;
class SettingsService;
class SystemScanService;
class VigrelControlService;
struct DaemonServices;

// Work the daemon's other parts plug into the start-up, the settings writes and the power
// notices. Each runs on the main queue; an empty one is skipped.
struct HelperToolHooks {
    // Run only when the engine installation exists, in this order, after the listener is resumed.
    // writeEngineExclusions also runs after every settings write (SettingsService.h).
    std::function<void(HelperTool&)> migrateSettings;
    std::function<void(HelperTool&)> writeEngineExclusions;
    std::function<void(HelperTool&)> continueStartup;
    // Run after every settings write (SettingsService.h): the schedules are rebuilt, and the
    // on-access monitor reconfigured when the write asks for it.
    // Also run by startConfiguringVigrel, in this order.
    std::function<void(HelperTool&)> configureSchedules;
    std::function<void(HelperTool&)> configureVigrel;
    // The UI helper agent's connection arrived / went away, with the agent's uid.
    std::function<void(HelperTool&, uid_t)> userLoggedIn;
    std::function<void(HelperTool&, uid_t)> userLoggedOut;
    // A sleep or wake notice. Without one, a sleep is allowed at once; with one, the hook allows it
    // (HelperTool::allowSleep).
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
    // Every location the daemon uses: the product folders, its log store, the settings, the
    // engine, its socket. Nothing in the daemon reads Paths::system() instead.
    Paths paths = Paths::system();
    ListenerSource listenerSource = ListenerSource::BindSocket;
    // The group of the product folders, whose members are administrators.
    std::string adminGroup = "sudo";
    // The product version and build shown by getVersionWithReply:; read from the executable's
    // own info list by the program.
    std::string versionAndBuild;
    // The port of bindToLowNumberPortAuthorization:withReply:.
    std::uint16_t lowNumberPort = 80;
    // Decides about every connection; SignedClientAcceptance with this program's own build when null.
    std::unique_ptr<ConnectionAcceptance> acceptance;
    // Whose signatures the daemon's own code and the programs it installs may carry; none: the
    // product's built-in anchor and team alone (a test build adds its test chain).
    std::vector<TrustedSigner> codeSigners;
    // How long the engine installer's unpack may take.
    std::chrono::milliseconds engineUnpackTimeLimit = std::chrono::seconds(30);
    // Asks polkit for rights; polkit's pkcheck when null.
    std::shared_ptr<AuthorizationChecker> authorization;
    // The short name of the user at the console, or nullopt (any thread). When empty: under the
    // root "/", platform/session's sources (the login manager, then /var/run/utmp); under another
    // root, that root's login records (<root>/var/run/utmp) only, as the machine's login manager
    // speaks of the machine, not of the root.
    std::function<std::optional<std::string>()> consoleUserName;
    HelperToolHooks hooks;
};

class HelperTool final : public OVLoggerDelegate {
public:
    static constexpr std::string_view kServiceName = protocols::helper_tool::kServiceName;

    // `init`: the object, its services and their empty tables. Nothing is listening yet.
    static std::unique_ptr<HelperTool> create(HelperToolOptions options);
    ~HelperTool() override;
    HelperTool(const HelperTool&) = delete;
    HelperTool& operator=(const HelperTool&) = delete;

    // The start-up sequence, then the main run loop. Returns only when the run loop stops: 0
    // after quitHelperTool, else 1.
    int run();

    // ---- start-up steps, also for tests ----
    // Makes the product folders without parents (owner root, the admin group, mode 0755), and
    // brings existing ones back to those attributes. Failures are ignored.
    void makeProductFolders();
    // Starts serving clients. Fails when the socket cannot be set up.
    [[nodiscard]] Expected<void> resumeListener();

    // The stored connection of a kind, or null.
    xpc::Connection* storedConnection(ClientKind kind) const;
    // The relay to the clients, which the services tell their events (main queue).
    ClientRelay& relay() const { return *relay_; }

    // OVLoggerDelegate: the log store saved; the report timer, armed now if it is not running,
    // tells the main application within 0.2 seconds.
    void loggerDidSaveDB() override;

    // The command table every connection is served from.
    const DaemonCommandTable& commandTable() const { return *commands_; }

    // The services, for tests (main queue).
    SettingsService& settingsService() const;
    ScanService& scanService() const;
    DetectionService& detectionService() const;
    DefsUpdateService& defsUpdateService() const;
    // The scan and update schedules, whose rebuild is the configureSchedules hook's work (main queue).
    ScheduleService& scheduleService() const;
    SystemScanService& systemScanService() const;
    VigrelControlService& vigrelControlService() const;
    // Whether a schedule started the scan (main queue).
    bool isScheduledScan(const std::string& scanID) const;

    // The start-up continuation: the daemon is starting up no more, the ignore lists are read
    // again, then the continueStartup hook (main queue).
    void continueStartup();
    // The configureSchedules hook, then the configureVigrel hook (main queue).
    void startConfiguringVigrel();
    // Lets a pending sleep go ahead (main queue); harmless without power notices.
    void allowSleep();
    // The short name of the user at the console, or nullopt (any thread).
    std::optional<std::string> consoleUserName() const;

    // ---- state, read by tests (main queue) ----
    bool isStartingUp() const { return startingUp_; }
    bool sipEnabled() const { return sipEnabled_; }
    bool hasPowerNotifications() const { return powerMonitor_ != nullptr; }
    // Armed only while there is something to report.
    bool hasReportTimer() const { return reportsWindowUpdateTimer_.isActive(); }

private:
    struct ClientConnection {
        std::unique_ptr<xpc::Connection> connection;
        std::optional<ClientKind> kind;  // the kind it is stored as, once decided
    };

    explicit HelperTool(HelperToolOptions options);

    void accept(std::unique_ptr<xpc::Connection> connection);
    void serve(std::uint64_t id, const AcceptanceVerdict& verdict);
    // The check before each request of connection `id` that its peer is still what acceptance saw.
    std::function<bool(std::string_view selector)> peerCheckFor(std::uint64_t id, const AcceptanceVerdict& verdict);
    void askIfSatellite(std::uint64_t id);
    // The answer of connection `id`; a YES files it as the satellite only when `mayBeSatellite`
    // (the peer is root or an administrator).
    void satelliteAnswered(std::uint64_t id, const Expected<std::tuple<std::optional<Error>, bool>>& answer,
                           bool mayBeSatellite);
    void store(std::uint64_t id, ClientKind kind);
    void connectionEnded(std::uint64_t id);
    void armReportTimer();
    // A tick of the report timer: `saved`, the log store was saved since the last tick.
    void reportTimerFired(bool saved);
    void powerEvent(power::PowerEventKind kind);
    void definitionsUpdateEnded(unsigned result);
    void quit();

    std::unique_ptr<ConnectionAcceptance> acceptance_;
    const HelperToolHooks hooks_;
    const HelperToolOptions options_;  // without its acceptance and hooks, moved out above
    const std::function<std::optional<std::string>()> consoleUserName_;
    const std::shared_ptr<OVLogger> logger_;
    const std::shared_ptr<ClientRelay> relay_;
    const std::shared_ptr<const CallerAuthority> authority_;
    std::shared_ptr<const DaemonCommandTable> commands_;
    std::unique_ptr<DaemonServices> services_;

    // ---- the daemon's state (main queue) ----
    bool startingUp_ = true;
    bool sipEnabled_ = false;
    std::unique_ptr<xpc::Listener> listener_;
    std::uint64_t nextConnectionID_ = 1;
    std::map<std::uint64_t, ClientConnection> connections_;
    // A save of the log store waits to be told; set on the main queue, taken by the report
    // timer on its background queue.
    const std::shared_ptr<std::atomic<bool>> reportsWindowNeedsUpdate_ = std::make_shared<std::atomic<bool>>(false);
    dispatch::Timer reportsWindowUpdateTimer_;
    std::unique_ptr<power::PowerMonitor> powerMonitor_;
    bool quitRequested_ = false;
    // Last: torn down first, so that no task reaches a half-destroyed object.
    dispatch::WeakHandleFactory<HelperTool> handles_{this};
};

}  // namespace ov
