#include "helper-daemon/HelperTool.h"

#include "foundation/logstore/OVLogger.h"
#include "foundation/OVUtils.h"
#include "helper-daemon/CallerAuthority.h"
#include "helper-daemon/ClientRelay.h"
#include "helper-daemon/DaemonCommandTable.h"
#include "helper-daemon/DaemonServices.h"
#include "helper-daemon/EngineInstaller.h"
#include "helper-daemon/VersionText.h"
#include "helper-daemon/VersionTextCache.h"
#include "platform/bundle/InfoList.h"
#include "platform/dispatch/SequenceCheck.h"
#include "platform/fd/UniqueFd.h"
#include "platform/log/Log.h"
#include "platform/session/ConsoleUser.h"
#include "platform/security/codesign/ProcessHandle.h"
#include "platform/security/codesign/RuntimeIntegrity.h"
#include "scanning/OVEngineChecker.h"
#include "xpc/HelperRepliesProtocol.h"

#include <systemd/sd-daemon.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <string_view>

namespace ov {
namespace {

using protocols::HelperRepliesProxy;

constexpr auto kReportInterval = std::chrono::milliseconds(200);
constexpr auto kReportLeeway = std::chrono::seconds(1);

// Makes `folder` (its parent must exist) and sets owner root, `group` and mode 0755 on it through a
// descriptor opened without following links, so a link planted at the name is never followed.
void makeProductFolder(const std::filesystem::path& folder, gid_t group)
{
    (void)::mkdir(folder.c_str(), 0755);  // an existing folder is brought back below
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return;
    (void)::fchown(fd.get(), 0, group);
    (void)::fchmod(fd.get(), 0755);
}

std::shared_ptr<OVLogger> openLogStore(const Paths& paths)
{
    OVLoggerOptions options;
    options.storeFile = paths.logs() / kLogStoreFileName;
    options.readOnly = false;
    return std::shared_ptr<OVLogger>(OVLogger::create(std::move(options)));
}

// The console user's source of a daemon under `paths` (HelperToolOptions::consoleUserName).
std::function<std::optional<std::string>()> consoleUserSource(const HelperToolOptions& options)
{
    if (options.consoleUserName)
        return options.consoleUserName;
    if (options.paths.root() == std::filesystem::path("/"))
        return [] { return session::consoleUserName(); };
    return [utmp = options.paths.root() / "var/run/utmp"] {
        const auto source = session::makeUtmpSource(utmp);
        const std::array<const session::ConsoleSessionSource*, 1> sources = {source.get()};
        return session::consoleUserName(sources);
    };
}

void runHook(const std::function<void(HelperTool&)>& hook, HelperTool& tool)
{
    if (hook)
        hook(tool);
}

// The commands that change nothing and answer only what every local user may know: the
// versions of the installed daemon, engine and definitions, and whether the on-access monitor is
// on. A traced peer gains nothing from them; its next other command ends its connection.
bool answersPublicStateOnly(std::string_view selector)
{
    return selector == protocols::helper_tool::kGetVersion.selector ||
           selector == protocols::helper_tool::kGetVigrelStatus.selector;
}

}  // namespace

std::unique_ptr<HelperTool> HelperTool::create(HelperToolOptions options)
{
    return std::unique_ptr<HelperTool>(new HelperTool(std::move(options)));
}

HelperTool::HelperTool(HelperToolOptions options)
    : acceptance_(std::move(options.acceptance)),
      hooks_(std::move(options.hooks)),
      options_(std::move(options)),
      consoleUserName_(consoleUserSource(options_)),
      logger_(openLogStore(options_.paths)),
      relay_(std::make_shared<ClientRelay>()),
      authority_(std::make_shared<const CallerAuthority>(
          options_.authorization ? options_.authorization : makePolkitAuthorizationChecker(), options_.adminGroup))
{
    OV_CHECK_ON_MAIN_QUEUE();
    if (!acceptance_)
        acceptance_ = std::make_unique<SignedClientAcceptance>(mainInfoList().stringFor("CFBundleVersion").value_or("(null)"));

    const ServiceContext context{options_.paths, relay_, authority_, logger_};
    auto table = std::make_shared<DaemonCommandTable>();
    auto services = std::make_unique<DaemonServices>();
    const dispatch::WeakHandle<HelperTool> self = handles_.handle();
    // The hooks take the daemon object; they run on the main queue, where the handle is checked.
    const auto hook = [self](const std::function<void(HelperTool&)>& step) {
        return [self, &step] {
            if (HelperTool* tool = self.get())
                runHook(step, *tool);
        };
    };
    services->settings = makeSettingsService(
        context, *table,
        SettingsSteps{hook(hooks_.writeEngineExclusions), hook(hooks_.configureSchedules), hook(hooks_.configureVigrel)});
    services->scans = makeScanService(context, *table);
    const MalwareReport report = [self](const std::string& infection, const std::string& scanID,
                                        const std::string& original, const std::string& current, bool onAccess,
                                        std::int64_t scanType, std::int64_t state) {
        HelperTool* tool = self.get();
        if (tool && tool->hooks_.performCustomActionOnMalwareDetection)
            tool->hooks_.performCustomActionOnMalwareDetection(*tool, infection, scanID, original, current, onAccess,
                                                                scanType, state);
    };
    services->detections = makeDetectionService(context, *table, scanRegistryOf(*services->scans), report);
    setDetectionHandler(*services->scans, detectionHandlerOf(services->detections));
    setDetectionsHandledGate(*services->scans, detectionsHandledGateOf(services->detections));
    services->defsUpdates = makeDefsUpdateService(context, *table, [self](unsigned result) {
        if (HelperTool* tool = self.get())
            tool->definitionsUpdateEnded(result);
    });
    // The version text is read on connection queues: it takes what it needs by value and the
    // definitions service through a weak handle. Made from the files alone, it is kept while they
    // stay as they were (VersionTextCache.h); hooks that give the versions are asked at every call.
    HelperToolServiceOptions small;
    small.lowNumberPort = options_.lowNumberPort;
    auto versionFromFiles = [versionAndBuild = options_.versionAndBuild, paths = options_.paths,
                             engineVersion = hooks_.engineVersion, definitionsVersion = hooks_.definitionsVersion,
                             defsUpdates = std::weak_ptr<DefsUpdateService>(services->defsUpdates)] {
        const std::string engine = engineVersion ? engineVersion() : OVEngineChecker::quickEngineVersionString(paths);
        std::string definitions;
        if (definitionsVersion)
            definitions = definitionsVersion();
        else if (auto service = defsUpdates.lock())
            definitions = definitionsVersionOf(*service);
        return versionText(versionAndBuild, engine, definitions);
    };
    if (hooks_.engineVersion || hooks_.definitionsVersion) {
        small.versionText = std::move(versionFromFiles);
    } else {
        small.versionText = [cache = std::make_shared<VersionTextCache>(filesOfVersionText(options_.paths),
                                                                        std::move(versionFromFiles))] {
            return cache->text();
        };
    }
    small.quit = [self] {
        dispatch::mainQueue().async([self] {
            if (HelperTool* tool = self.get())
                tool->quit();
        });
    };
    const std::function<std::string()> versionText = small.versionText;
    std::function<void()> quit = small.quit;
    services->helperTool = makeHelperToolService(context, *table, std::move(small));
    SystemScanSteps systemScanSteps;
    // The monitor is made after the system scan service (it starts system scans): its mirror of
    // the scan is reached through the daemon object when a scan starts or ends.
    systemScanSteps.setVigrelSystemScanInProgress = [self](bool inProgress) {
        HelperTool* tool = self.get();
        if (tool && tool->services_ && tool->services_->vigrelControl)
            setVigrelSystemScanInProgressOf(*tool->services_->vigrelControl, inProgress);
    };
    systemScanSteps.scanCompleted = [scans = std::weak_ptr<ScanService>(services->scans)](
                                        const std::string& scanID, bool isVigrel, std::int32_t status) {
        if (const auto service = scans.lock())
            runCompletionHandlerOf(*service, scanID, isVigrel, status);
    };
    services->systemScans = makeSystemScanService(context, *table, scanRegistryOf(*services->scans),
                                                  services->detections, report, std::move(systemScanSteps));
    setSystemScanProbe(*services->scans, systemScanProbeOf(services->systemScans));
    VigrelControlOptions vigrel;
    vigrel.scans = services->scans;
    vigrel.systemScans = services->systemScans;
    vigrel.settings = services->settings;
    vigrel.versionText = versionText;
    vigrel.writeEngineExclusions = hook(hooks_.writeEngineExclusions);
    // The schedules are made after the monitor: the volume's scan reaches them through the daemon
    // object when a volume is mounted.
    vigrel.runVolumeScan = [self](const std::string& scanID, const std::optional<std::string>& user) {
        HelperTool* tool = self.get();
        if (tool && tool->services_ && tool->services_->schedules)
            determineAndRunScanScheduleOf(*tool->services_->schedules, scanID, user);
    };
    vigrel.consoleUserName = consoleUserName_;
    services->vigrelControl = makeVigrelControlService(context, *table, std::move(vigrel));
    EngineInstallSteps engine;
    engine.scans = services->scans;
    engine.writeEngineExclusions = hook(hooks_.writeEngineExclusions);
    engine.unpackTimeLimit = options_.engineUnpackTimeLimit;
    services->installers = makeInstallerService(context, *table, options_.codeSigners, engine);
    services->uninstall = makeUninstallService(
        context, *table,
        UninstallSteps{services->vigrelControl, services->defsUpdates, services->scans, std::move(quit)});
    services->diagnostics = makeDiagnosticsService(context, *table);
    services->schedules = makeScheduleService(
        context, ScheduleServiceParts{services->settings, services->scans, services->systemScans,
                                      services->defsUpdates, versionText});
    commands_ = std::move(table);
    services_ = std::move(services);
}

HelperTool::~HelperTool()
{
    OV_CHECK_ON_MAIN_QUEUE();
    logger_->setDelegate(nullptr);
    reportsWindowUpdateTimer_.cancel();
    powerMonitor_.reset();
    listener_.reset();
    // Calls still on their way find no stored connection; the services go once the last of their
    // tasks has let go of them.
    relay_->forgetAll();
    connections_.clear();
    // What the store holds unsaved is written before it goes.
    logger_->saveLogDB();
    services_.reset();
}

SettingsService& HelperTool::settingsService() const { return *services_->settings; }
ScanService& HelperTool::scanService() const { return *services_->scans; }
DetectionService& HelperTool::detectionService() const { return *services_->detections; }
DefsUpdateService& HelperTool::defsUpdateService() const { return *services_->defsUpdates; }
ScheduleService& HelperTool::scheduleService() const { return *services_->schedules; }
SystemScanService& HelperTool::systemScanService() const { return *services_->systemScans; }
VigrelControlService& HelperTool::vigrelControlService() const { return *services_->vigrelControl; }

bool HelperTool::isScheduledScan(const std::string& scanID) const
{
    OV_CHECK_ON_MAIN_QUEUE();
    return isScheduledScanOf(*services_->scans, scanID);
}

int HelperTool::run()
{
    OV_CHECK_ON_MAIN_QUEUE();
    sipEnabled_ = OVUtils::isSIPEnabled();
    log::log("SIP is {}", sipEnabled_ ? "enabled" : "disabled");
    makeProductFolders();
    logger_->setDelegate(this);
    // What a killed daemon left half done is settled before anything is served.
    removeAbandonedWorkFoldersOf(*services_->defsUpdates);
    reconcileQuarantineOf(*services_->detections);
    if (auto resumed = resumeListener(); !resumed) {
        log::log("Cannot listen for clients: {}", resumed.error().reason);
        return 1;
    }
    if (std::error_code error; std::filesystem::is_directory(options_.paths.engine(), error)) {
        for (auto* hook : {&hooks_.migrateSettings, &hooks_.writeEngineExclusions})
            runHook(*hook, *this);
        continueStartup();
    }
    const dispatch::WeakHandle<HelperTool> self = handles_.handle();
    auto monitor = power::PowerMonitor::create(
        [self](power::PowerEventKind kind) {
            if (HelperTool* tool = self.get())
                tool->powerEvent(kind);
        },
        dispatch::mainQueue());
    if (monitor)
        powerMonitor_ = std::move(*monitor);
    else
        log::log("IORegisterForSystemPower failed. Can't register for sleep/wake notifications");
    // The report timer is armed by the first log-store save (loggerDidSaveDB), not here: an
    // idle daemon has nothing to report and sleeps. A save made before this point armed it.
    // Under systemd (Type=notify) the service counts as started from here.
    sd_notify(0, "READY=1");
    dispatch::runMainLoop();
    return quitRequested_ ? 0 : 1;
}

void HelperTool::makeProductFolders()
{
    OV_CHECK_ON_MAIN_QUEUE();
    // A group that does not exist leaves the folders in root's group.
    gid_t adminGid = 0;
    struct group storage {};
    struct group* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrnam_r(options_.adminGroup.c_str(), &storage, buffer.data(), buffer.size(), &found) == 0 && found)
        adminGid = found->gr_gid;
    const Paths& paths = options_.paths;
    for (const auto& folder : {paths.productSupport(), paths.logs(), paths.quarantine(), paths.settings(),
                               paths.settingsUsers()})
        makeProductFolder(folder, adminGid);
}

Expected<void> HelperTool::resumeListener()
{
    OV_CHECK_ON_MAIN_QUEUE();
    const std::filesystem::path socket = options_.paths.serviceSocket(kServiceName);
    xpc::ListenerOptions options;
    options.queue = &dispatch::mainQueue();
    // The listener is one of this object's members and hands its connections over on the main
    // queue, so it never outlives the object it calls.
    auto handler = [this](std::unique_ptr<xpc::Connection> connection) { accept(std::move(connection)); };
    auto listener = options_.listenerSource == ListenerSource::Systemd
                        ? xpc::Listener::fromSystemd(socket, std::move(handler), options)
                        : xpc::Listener::create(socket, std::move(handler), options);
    if (!listener)
        return std::unexpected(listener.error());
    listener_ = std::move(*listener);
    log::log("Listening for clients on {}", socket.string());
    return {};
}

// ---- connections ----

void HelperTool::accept(std::unique_ptr<xpc::Connection> connection)
{
    OV_CHECK_ON_MAIN_QUEUE();
    const std::uint64_t id = nextConnectionID_++;
    xpc::Connection& accepted = *connection;
    const xpc::PeerIdentity peer = accepted.peer().value_or(xpc::PeerIdentity{});
    connections_.emplace(id, ClientConnection{std::move(connection), std::nullopt});
    // The connection stays in connections_ until the verdict or its end.
    acceptance_->decide(peer, accepted, [self = handles_.handle(), id](AcceptanceVerdict verdict) {
        if (HelperTool* tool = self.get())
            tool->serve(id, verdict);
    });
}

void HelperTool::serve(std::uint64_t id, const AcceptanceVerdict& verdict)
{
    OV_CHECK_ON_MAIN_QUEUE();
    auto found = connections_.find(id);
    if (found == connections_.end())
        return;
    xpc::Connection& connection = *found->second.connection;
    if (!verdict.accepted) {
        connection.invalidate();
        connections_.erase(found);
        return;
    }
    const protocols::Caller caller{connection.peer().value_or(xpc::PeerIdentity{})};
    connection.setExports(commands_->exportsFor(commands_, caller, authority_, peerCheckFor(id, verdict), connection));
    // An accepted connection is never interrupted: its end is final, and the invalidation handler
    // (on the connection's queue) hands it to the main queue, where the connection is looked up
    // by its id: it may be gone by then.
    connection.setInvalidationHandler([self = handles_.handle(), id] {
        dispatch::mainQueue().async([self, id] {
            if (HelperTool* tool = self.get())
                tool->connectionEnded(id);
        });
    });
    const ClientKindTexts& texts = textsFor(verdict.kind);
    if (verdict.kind == ClientKind::Unknown)
        log::log("{} {}", texts.received, verdict.name);
    else
        log::logLine(texts.received);
    if (verdict.kind == ClientKind::MainApp || verdict.kind == ClientKind::MenuItem)
        store(id, verdict.kind);
    if (verdict.kind == ClientKind::MenuItem && hooks_.userLoggedIn)
        hooks_.userLoggedIn(*this, connection.peer().value_or(xpc::PeerIdentity{}).uid);
    connection.resume();
    if (verdict.kind == ClientKind::CommandLine)
        askIfSatellite(id);
}

std::function<bool(std::string_view selector)> HelperTool::peerCheckFor(std::uint64_t id, const AcceptanceVerdict& verdict)
{
    OV_CHECK_ON_MAIN_QUEUE();
    // What the acceptance saw of the peer must still hold when each request arrives: a process
    // that has since become traced or dumpable may have been made to send anything. The check
    // runs on the connection's queue, before the command's ladder; a refused request is dropped
    // (its caller gets an error) and the connection ended on the main queue. Before every command
    // the process must not be dumpable (one lookup); before every command that acts or reads for
    // its caller it must not be traced either (one read of its status, ten times the cost, which
    // dominated a round trip of the cheapest commands).
    struct Guard {
        std::shared_ptr<const codesign::ProcessHandle> process;
        std::string name;
        std::atomic<bool> ended{false};
    };
    auto guard = std::make_shared<Guard>();
    guard->process = verdict.process;
    guard->name = verdict.name;
    return [self = handles_.handle(), id, guard](std::string_view selector) {
        if (guard->ended.load())
            return false;
        std::string reason;
        if (!guard->process) {
            reason = "the process was not kept at its acceptance";
        } else if (!answersPublicStateOnly(selector)) {
            auto findings = codesign::runtimeFindings(*guard->process);
            if (!findings)
                reason = findings.error().reason;
            else if (!findings->empty())
                reason = findings->front();
            else
                return true;
        } else {
            auto finding = codesign::dumpableFinding(*guard->process);
            if (!finding)
                reason = finding.error().reason;
            else if (*finding)
                reason = **finding;
            else
                return true;
        }
        if (guard->ended.exchange(true))
            return false;
        log::log("Ending the connection of {} (pid {}): {}", log::loggable(guard->name),
                 guard->process ? guard->process->pid() : 0, log::loggable(reason));
        dispatch::mainQueue().async([self, id] {
            HelperTool* tool = self.get();
            if (!tool)
                return;
            if (auto found = tool->connections_.find(id); found != tool->connections_.end())
                found->second.connection->invalidate();
        });
        return false;
    };
}

void HelperTool::askIfSatellite(std::uint64_t id)
{
    OV_CHECK_ON_MAIN_QUEUE();
    xpc::Connection& connection = *connections_.at(id).connection;
    const protocols::Caller caller{connection.peer().value_or(xpc::PeerIdentity{})};
    // No time limit: a client that never answers is served but never stored.
    HelperRepliesProxy(connection).determineIfSatellite(
        [self = handles_.handle(), authority = authority_, id,
         caller](Expected<std::tuple<std::optional<Error>, bool>> answer) {
            const auto answered = [self, id](Expected<std::tuple<std::optional<Error>, bool>> answer,
                                             bool mayBeSatellite) {
                dispatch::mainQueue().async([self, id, answer = std::move(answer), mayBeSatellite] {
                    if (HelperTool* tool = self.get())
                        tool->satelliteAnswered(id, answer, mayBeSatellite);
                });
            };
            if (!answer || !std::get<1>(*answer)) {
                answered(std::move(answer), false);
                return;
            }
            // A YES counts only from root or an administrator: the satellite's slot receives the
            // console's work, and any local user can run the command line. polkit may take its
            // time; nothing waits for it.
            authority->checkAdministrator(caller, [answered, answer = std::move(answer)](bool administrator) mutable {
                answered(std::move(answer), administrator);
            });
        });
}

void HelperTool::satelliteAnswered(std::uint64_t id, const Expected<std::tuple<std::optional<Error>, bool>>& answer,
                                   bool mayBeSatellite)
{
    OV_CHECK_ON_MAIN_QUEUE();
    if (!connections_.contains(id))
        return;
    if (!answer) {
        log::log("No answer from the command line tool whether it is the satellite: {}", answer.error().reason);
        return;
    }
    const xpc::PeerIdentity peer = connections_.at(id).connection->peer().value_or(xpc::PeerIdentity{});
    if (std::get<1>(*answer) && !mayBeSatellite)
        log::log("The command line tool of uid {} (pid {}) says it is the satellite tool, but only root or an "
                 "administrator may run it: its connection is the command line's",
                 peer.uid, peer.pid);
    if (std::get<1>(*answer) && mayBeSatellite) {
        log::log("Connection is from the satellite tool");
        store(id, ClientKind::QuarnSatellite);
    } else {
        log::log("Connection is NOT from the satellite tool");
        store(id, ClientKind::CommandLine);
    }
}

void HelperTool::store(std::uint64_t id, ClientKind kind)
{
    OV_CHECK_ON_MAIN_QUEUE();
    ClientConnection& stored = connections_.at(id);
    stored.kind = kind;
    relay_->store(kind, id, *stored.connection);
}

void HelperTool::connectionEnded(std::uint64_t id)
{
    OV_CHECK_ON_MAIN_QUEUE();
    auto found = connections_.find(id);
    if (found == connections_.end())
        return;
    const std::optional<ClientKind> kind = found->second.kind;
    if (kind)
        log::logLine(textsFor(*kind).invalidated);
    // The UI helper agent is gone only when its stored connection is: an older one that a newer
    // connection replaced leaves the newer alone.
    const bool wasStored = relay_->forget(id);
    if (wasStored && kind == ClientKind::MenuItem && hooks_.userLoggedOut)
        hooks_.userLoggedOut(*this, found->second.connection->peer().value_or(xpc::PeerIdentity{}).uid);
    connections_.erase(found);
}

xpc::Connection* HelperTool::storedConnection(ClientKind kind) const
{
    OV_CHECK_ON_MAIN_QUEUE();
    return relay_->storedConnection(kind);
}

// ---- timer, log store, power, definitions ----

void HelperTool::loggerDidSaveDB()
{
    OV_CHECK_ON_MAIN_QUEUE();
    reportsWindowNeedsUpdate_->store(true);
    armReportTimer();
}

void HelperTool::armReportTimer()
{
    OV_CHECK_ON_MAIN_QUEUE();
    if (reportsWindowUpdateTimer_.isActive())
        return;
    // First tick at once, so a save after a quiet spell is announced without waiting; then every
    // 0.2 seconds until a tick finds nothing. The timer runs on a background queue and only takes
    // the shared flag there: many saves within one tick make one message, told on the main queue.
    reportsWindowUpdateTimer_ = dispatch::Timer::repeating(
        dispatch::globalQueue(dispatch::QualityOfService::Background), kReportInterval, kReportLeeway,
        [self = handles_.handle(), needsUpdate = reportsWindowNeedsUpdate_] {
            const bool saved = needsUpdate->exchange(false);
            dispatch::mainQueue().async([self, saved] {
                if (HelperTool* tool = self.get())
                    tool->reportTimerFired(saved);
            });
        },
        std::chrono::nanoseconds(0));
}

void HelperTool::reportTimerFired(bool saved)
{
    OV_CHECK_ON_MAIN_QUEUE();
    if (saved) {
        relay_->send(ClientEventKind::LogStoreSaved,
                     [](HelperRepliesProxy& client) { return client.loggerDidSaveDBCalledFromHelperTool(); });
        return;
    }
    // Nothing to report: the timer stops, unless a save came meanwhile (saves set the flag on the
    // main queue, so this check here cannot miss one; a later save arms the timer again).
    if (!reportsWindowNeedsUpdate_->load())
        reportsWindowUpdateTimer_.cancel();
}

void HelperTool::powerEvent(power::PowerEventKind kind)
{
    OV_CHECK_ON_MAIN_QUEUE();
    if (hooks_.powerEvent) {
        hooks_.powerEvent(*this, kind);
        return;
    }
    if (kind == power::PowerEventKind::WillSleep && powerMonitor_)
        powerMonitor_->allowSleep();
}

void HelperTool::definitionsUpdateEnded(unsigned result)
{
    OV_CHECK_ON_MAIN_QUEUE();
    if (result <= 1) {
        // The continuation reads the ignore lists again itself.
        if (startingUp_)
            continueStartup();
        else
            filterListReloaderOf(services_->detections)();
    }
    if (hooks_.performCustomActionOnDefsUpdateComplete)
        hooks_.performCustomActionOnDefsUpdateComplete(*this, result);
}

void HelperTool::continueStartup()
{
    OV_CHECK_ON_MAIN_QUEUE();
    startingUp_ = false;
    filterListReloaderOf(services_->detections)();
    runHook(hooks_.continueStartup, *this);
}

void HelperTool::startConfiguringVigrel()
{
    OV_CHECK_ON_MAIN_QUEUE();
    runHook(hooks_.configureSchedules, *this);
    runHook(hooks_.configureVigrel, *this);
}

void HelperTool::allowSleep()
{
    if (powerMonitor_)
        powerMonitor_->allowSleep();
}

std::optional<std::string> HelperTool::consoleUserName() const { return consoleUserName_(); }

void HelperTool::quit()
{
    OV_CHECK_ON_MAIN_QUEUE();
    listener_.reset();
    quitRequested_ = true;
    dispatch::stopMainLoop();
}

}  // namespace ov
