#include "helper-daemon/HelperTool.h"

#include "foundation/OVLogger.h"
#include "foundation/OVUtils.h"
#include "helper-daemon/VersionText.h"
#include "platform/bundle/InfoList.h"
#include "platform/log/Log.h"
#include "platform/security/codesign/ProcessHandle.h"
#include "platform/security/codesign/RuntimeIntegrity.h"

#include <systemd/sd-daemon.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <string_view>

namespace ov {
namespace {

using protocols::HelperRepliesProxy;

// Set once by create(); the power call-back and later parts reach the object through it.
std::atomic<HelperTool*>& sharedTool()
{
    static std::atomic<HelperTool*> tool{nullptr};
    return tool;
}

constexpr auto kReportInterval = std::chrono::milliseconds(200);
constexpr auto kReportLeeway = std::chrono::seconds(1);

std::size_t slot(StoredClientKind kind)
{
    return static_cast<std::size_t>(kind);
}

struct KindTexts {
    std::string_view interrupted;
    std::string_view invalidated;
    std::string_view sendFailure;
};

KindTexts textsFor(StoredClientKind kind)
{
    switch (kind) {
    case StoredClientKind::MainApp:
        return {"Main App connection interrupted", "Main App connection invalidated", "Error calling out to main app {}"};
    case StoredClientKind::MenuItem:
        return {"Menu item connection interrupted", "Menu item connection invalidated",
                "Error calling out to menu item {}"};
    case StoredClientKind::CommandLine:
        return {"Quarn connection interrupted", "Quarn connection invalidated", "Error calling out to command line {}"};
    case StoredClientKind::QuarnSatellite:
        return {"Quarn satellite connection interrupted", "Quarn satellite connection invalidated",
                "Error calling out to satellite {}"};
    }
    return {};
}

// Makes `folder` (its parent must exist) and sets owner root, `group` and mode 0755 on it through a
// descriptor opened without following links, so a link planted at the name is never followed.
void makeProductFolder(const std::filesystem::path& folder, gid_t group)
{
    (void)::mkdir(folder.c_str(), 0755);  // an existing folder is brought back below
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)::fchown(fd, 0, group);
    (void)::fchmod(fd, 0755);
    ::close(fd);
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

xpc::Exports HelperTool::guardedExports(const xpc::Exports& exports, std::uint64_t id, const AcceptanceVerdict& verdict)
{
    // What the acceptance saw of the peer must still hold when each request arrives: a process
    // that has since become traced or dumpable may have been made to send anything. The check
    // runs on the connection's queue, before the command's handler; a refused request is dropped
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
    // This object lives as long as the process.
    auto stillTrusted = [this, id, guard](bool untracedToo) {
        if (guard->ended.load())
            return false;
        std::string reason;
        if (!guard->process) {
            reason = "the process was not kept at its acceptance";
        } else if (untracedToo) {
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
        dispatch::mainQueue().async([this, id] {
            if (auto found = connections_.find(id); found != connections_.end())
                found->second.connection->invalidate();
        });
        return false;
    };
    xpc::Exports guarded;
    for (const xpc::MethodSpec& method : protocols::helper_tool::kAllMethods) {
        const xpc::Exports::Entry* entry = exports.find(method.selector);
        if (!entry)
            continue;
        const bool untracedToo = !answersPublicStateOnly(method.selector);
        guarded.on(method, [handler = entry->handler, stillTrusted, untracedToo](xpc::IncomingCall call) {
            if (stillTrusted(untracedToo))
                handler(std::move(call));
        });
    }
    return guarded;
}

HelperTool* HelperTool::shared()
{
    return sharedTool().load();
}

std::unique_ptr<HelperTool> HelperTool::create(HelperToolOptions options)
{
    auto tool = std::unique_ptr<HelperTool>(new HelperTool(std::move(options)));
    sharedTool().store(tool.get());
    return tool;
}

HelperTool::HelperTool(HelperToolOptions options)
    : acceptance_(std::move(options.acceptance)), hooks_(std::move(options.hooks)), options_(std::move(options))
{
    if (!acceptance_)
        acceptance_ = std::make_unique<SignedClientAcceptance>(mainInfoList().stringFor("CFBundleVersion").value_or("(null)"));
    scans_->setDetectionHandler([this](const std::string& line, const std::string& scanID, std::int64_t scanLogID) {
        detections_->infectionFound(line, scanID, scanLogID);
    });
    scans_->setDetectionsHandledGate([this](const std::string& scanID, std::move_only_function<void()> then) {
        detections_->whenDetectionsHandled(scanID, std::move(then));
    });
}

HelperTool::~HelperTool()
{
    OVLogger::sharedInstance().setDelegate(nullptr);
    listener_.reset();
    HelperTool* self = this;
    sharedTool().compare_exchange_strong(self, nullptr);
}

int HelperTool::run()
{
    sipEnabled_ = OVUtils::isSIPEnabled();
    log::log("SIP is {}", sipEnabled_ ? "enabled" : "disabled");
    makeProductFolders();
    OVLogger::sharedInstance().setDelegate(this);
    // What a killed daemon left half done is settled before anything is served.
    defsUpdates_->removeAbandonedWorkFolders();
    detections_->reconcileQuarantine();
    if (auto resumed = resumeListener(); !resumed) {
        log::log("Cannot listen for clients: {}", resumed.error().reason);
        return 1;
    }
    if (std::error_code error; std::filesystem::is_directory(options_.paths.engine(), error)) {
        for (auto* hook : {&hooks_.migrateSettings, &hooks_.writeEngineExclusions, &hooks_.continueStartup}) {
            if (*hook)
                (*hook)(*this);
        }
    }
    auto monitor = power::PowerMonitor::create([this](power::PowerEventKind kind) { powerEvent(kind); },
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
    return quitRequested_.load() ? 0 : 1;
}

void HelperTool::makeProductFolders()
{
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
    const std::filesystem::path socket = options_.paths.serviceSocket(kServiceName);
    xpc::ListenerOptions options;
    options.queue = &dispatch::mainQueue();
    // This object outlives the listener (the listener is one of its members).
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
    const std::uint64_t id = nextConnectionID_++;
    xpc::Connection& accepted = *connection;
    const xpc::PeerIdentity peer = accepted.peer().value_or(xpc::PeerIdentity{});
    connections_.emplace(id, ClientConnection{std::move(connection), std::nullopt});
    // The connection stays in connections_ until the verdict or its end.
    acceptance_->decide(peer, accepted, [this, id](AcceptanceVerdict verdict) { serve(id, verdict); });
}

void HelperTool::serve(std::uint64_t id, const AcceptanceVerdict& verdict)
{
    auto found = connections_.find(id);
    if (found == connections_.end())
        return;
    xpc::Connection& connection = *found->second.connection;
    if (!verdict.accepted) {
        connection.invalidate();
        connections_.erase(found);
        return;
    }
    connection.setExports(guardedExports(
        protocols::exportHelperToolProtocol(*this, protocols::Caller{connection.peer().value_or(xpc::PeerIdentity{})}),
        id, verdict));
    // The handlers run on the connection's queue and hand over to the main queue, where the
    // connection is looked up by its id: it may be gone by then.
    connection.setInterruptionHandler([this, id] {
        dispatch::mainQueue().async([this, id] { connectionEnded(id, true); });
    });
    connection.setInvalidationHandler([this, id] {
        dispatch::mainQueue().async([this, id] { connectionEnded(id, false); });
    });
    switch (verdict.kind) {
    case ClientKind::MainApp:
        log::log("Received connection from main app");
        store(id, StoredClientKind::MainApp);
        break;
    case ClientKind::MenuItem:
        log::log("Received connection from menu item");
        store(id, StoredClientKind::MenuItem);
        if (hooks_.userLoggedIn)
            hooks_.userLoggedIn(*this);
        break;
    case ClientKind::CommandLine:
        log::log("Received connection from command line tool");
        break;
    case ClientKind::Diagnostics:
        log::log("Received connection from Orvanta Diagnostics");
        break;
    case ClientKind::Unknown:
        log::log("Received connection from unknown app {}", verdict.name);
        break;
    }
    connection.resume();
    if (verdict.kind == ClientKind::CommandLine)
        askIfSatellite(id);
}

void HelperTool::askIfSatellite(std::uint64_t id)
{
    xpc::Connection& connection = *connections_.at(id).connection;
    const protocols::Caller caller{connection.peer().value_or(xpc::PeerIdentity{})};
    // No time limit: a client that never answers is served but never stored.
    HelperRepliesProxy(connection).determineIfSatellite(
        [this, id, caller](Expected<std::tuple<std::optional<Error>, bool>> answer) {
            // A YES counts only from root or an administrator: the satellite's slot receives the
            // console's work, and any local user can run the command line. The check may wait for
            // polkit, so it runs on a global queue, never the main queue.
            if (!answer || !std::get<1>(*answer)) {
                dispatch::mainQueue().async(
                    [this, id, answer = std::move(answer)] { satelliteAnswered(id, answer, false); });
                return;
            }
            dispatch::globalQueue().async([this, id, caller, answer = std::move(answer)]() mutable {
                const bool administrator = isAdministrator(caller);
                dispatch::mainQueue().async([this, id, caller, administrator, answer = std::move(answer)] {
                    if (!administrator && connections_.contains(id))
                        log::log("The command line tool of uid {} (pid {}) says it is the satellite tool, but only "
                                 "root or an administrator may run it: its connection is the command line's",
                                 caller.peer.uid, caller.peer.pid);
                    satelliteAnswered(id, answer, administrator);
                });
            });
        });
}

void HelperTool::satelliteAnswered(std::uint64_t id, const Expected<std::tuple<std::optional<Error>, bool>>& answer,
                                   bool mayBeSatellite)
{
    if (!connections_.contains(id))
        return;
    if (!answer) {
        log::log("No answer from the command line tool whether it is the satellite: {}", answer.error().reason);
        return;
    }
    if (std::get<1>(*answer) && mayBeSatellite) {
        log::log("Connection is from the satellite tool");
        store(id, StoredClientKind::QuarnSatellite);
    } else {
        log::log("Connection is NOT from the satellite tool");
        store(id, StoredClientKind::CommandLine);
    }
}

void HelperTool::store(std::uint64_t id, StoredClientKind kind)
{
    // A newer connection of a kind replaces the older one without ending it.
    stored_[slot(kind)] = id;
    connections_.at(id).kind = kind;
}

void HelperTool::connectionEnded(std::uint64_t id, bool interrupted)
{
    auto found = connections_.find(id);
    if (found == connections_.end())
        return;
    const std::optional<StoredClientKind> kind = found->second.kind;
    const bool isStored = kind && stored_[slot(*kind)] == id;
    if (kind)
        log::logLine(interrupted ? textsFor(*kind).interrupted : textsFor(*kind).invalidated);
    if (isStored) {
        if (!interrupted && *kind == StoredClientKind::MenuItem && hooks_.userLoggedOut)
            hooks_.userLoggedOut(*this);
        stored_[slot(*kind)].reset();
    }
    if (interrupted) {
        // Ends in the invalidation handler, which removes the connection.
        found->second.kind.reset();
        found->second.connection->invalidate();
        return;
    }
    connections_.erase(found);
}

xpc::Connection* HelperTool::storedConnection(StoredClientKind kind) const
{
    const auto& id = stored_[slot(kind)];
    if (!id)
        return nullptr;
    auto found = connections_.find(*id);
    return found == connections_.end() ? nullptr : found->second.connection.get();
}

void HelperTool::sendToClients(std::initializer_list<StoredClientKind> kinds,
                               const std::function<Expected<void>(HelperRepliesProxy&)>& send)
{
    for (StoredClientKind kind : kinds) {
        xpc::Connection* connection = storedConnection(kind);
        // One that has ended is forgotten by its invalidation handler, which may still be queued.
        if (!connection || connection->isInvalidated())
            continue;
        HelperRepliesProxy proxy(*connection);
        // Each client on its own: one that is gone or stuck fails only its own send.
        if (auto sent = send(proxy); !sent) {
            switch (kind) {
            case StoredClientKind::MainApp:
                log::log("Error calling out to main app {}", sent.error().reason);
                break;
            case StoredClientKind::MenuItem:
                log::log("Error calling out to menu item {}", sent.error().reason);
                break;
            case StoredClientKind::CommandLine:
                log::log("Error calling out to command line {}", sent.error().reason);
                break;
            case StoredClientKind::QuarnSatellite:
                log::log("Error calling out to satellite {}", sent.error().reason);
                break;
            }
        }
    }
}

// ---- timer, log store, power ----

void HelperTool::loggerDidSaveDB()
{
    reportsWindowNeedsUpdate_.store(true);
    if (dispatch::mainQueue().isCurrent())
        armReportTimer();
    else
        dispatch::mainQueue().async([this] { armReportTimer(); });
}

void HelperTool::armReportTimer()
{
    if (reportsWindowUpdateTimer_.isActive())
        return;
    // First tick at once, so a save after a quiet spell is announced without waiting; then every
    // 0.2 seconds until a tick finds nothing. The timer runs on a background queue and only reads
    // an atomic flag there; `this` lives as long as the process.
    reportsWindowUpdateTimer_ = dispatch::Timer::repeating(dispatch::globalQueue(dispatch::QualityOfService::Background),
                                                           kReportInterval, kReportLeeway,
                                                           [this] { reportTimerFired(); }, std::chrono::nanoseconds(0));
}

void HelperTool::reportTimerFired()
{
    // Background queue: many saves within one tick make one message.
    if (reportsWindowNeedsUpdate_.exchange(false)) {
        dispatch::mainQueue().async([this] {
            sendToClients({StoredClientKind::MainApp},
                          [](HelperRepliesProxy& client) { return client.loggerDidSaveDBCalledFromHelperTool(); });
        });
        return;
    }
    // Nothing to report: the timer stops, unless a save came meanwhile (saves set the flag on the
    // main queue, so this check there cannot miss one; a later save arms the timer again).
    dispatch::mainQueue().async([this] {
        if (!reportsWindowNeedsUpdate_.load())
            reportsWindowUpdateTimer_.cancel();
    });
}

void HelperTool::powerEvent(power::PowerEventKind kind)
{
    if (hooks_.powerEvent) {
        hooks_.powerEvent(*this, kind);
        return;
    }
    if (kind == power::PowerEventKind::WillSleep && powerMonitor_)
        powerMonitor_->allowSleep();
}

void HelperTool::quit()
{
    listener_.reset();
    quitRequested_.store(true);
    dispatch::stopMainLoop();
}

}  // namespace ov
