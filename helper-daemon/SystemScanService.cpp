#include "helper-daemon/SystemScanService.h"

#include "foundation/logstore/OVLogger.h"
#include "helper-daemon/CallerAuthority.h"
#include "helper-daemon/ClientRelay.h"
#include "helper-daemon/DaemonCommandTable.h"
#include "helper-daemon/DetectionService.h"
#include "helper-daemon/ScanRegistry.h"
#include "platform/dispatch/MainQueueObject.h"
#include "platform/dispatch/SequenceCheck.h"
#include "platform/log/Log.h"
#include "platform/session/Users.h"
#include "xpc/HelperRepliesProtocol.h"
#include "xpc/HelperToolProtocol.h"

#include <cerrno>

namespace ov {

namespace {

namespace commands = protocols::helper_tool;
using protocols::HelperRepliesProxy;

constexpr std::string_view kAutoOpenResultsKey = "ScheduleAutoOpenResults";

void replyRemoval(const Expected<void>& removed, protocols::ErrorReply& reply)
{
    if (!removed) {
        log::log("error moving file: {}", log::loggable(removed.error().description()));
        reply.send(removed.error());
        return;
    }
    reply.send(std::nullopt);
}

}  // namespace

std::shared_ptr<SystemScanService> makeSystemScanService(const ServiceContext& context, DaemonCommandTable& table,
                                                         std::shared_ptr<ScanRegistry> registry,
                                                         const std::shared_ptr<DetectionService>& detections,
                                                         MalwareReport report, SystemScanSteps steps)
{
    auto service = dispatch::makeMainQueueObject<SystemScanService>(context, std::move(registry), detections,
                                                                    std::move(report), std::move(steps));
    using Service = SystemScanService;
    // Neither command asks for a right: a scan changes nothing, and a removal keeps to what its
    // caller may do unless the caller is an administrator (asked inside, only when it matters).
    table.bind<commands::kRunSystemScanFromCallerApp, &Service::runSystemScanForClient>(
        service, CommandPolicy::codeRequirement());
    table.bind<commands::kDeleteSystemInfectionID, &Service::deleteSystemInfectionID>(service,
                                                                                     CommandPolicy::codeRequirement());
    return service;
}

std::function<bool()> systemScanProbeOf(const std::shared_ptr<SystemScanService>& systemScans)
{
    return [weak = std::weak_ptr<SystemScanService>(systemScans)] {
        const auto service = weak.lock();
        return service && service->isScanInProgress();
    };
}

void runSystemScanOf(SystemScanService& systemScans, std::string callerApp, bool isVigrel)
{
    systemScans.runSystemScanFromCallerApp(std::move(callerApp), isVigrel);
}

SystemScanService::SystemScanService(const ServiceContext& context, std::shared_ptr<ScanRegistry> registry,
                                     std::weak_ptr<DetectionService> detections, MalwareReport report,
                                     SystemScanSteps steps)
    : paths_(context.paths),
      relay_(context.relay),
      authority_(context.authority),
      logger_(context.logger),
      registry_(std::move(registry)),
      detections_(std::move(detections)),
      report_(std::move(report)),
      steps_(std::move(steps)),
      removals_(dispatch::SerialQueue::create("OrvantaHelperTool.SystemInfectionRemoval"))
{
}

SystemScanService::~SystemScanService()
{
    OV_CHECK_ON_MAIN_QUEUE();
}

OVSystemScanner& SystemScanService::systemScanner()
{
    OV_CHECK_ON_MAIN_QUEUE();
    if (!systemScanner_) {
        OVSystemScannerEnvironment environment;
        environment.paths = paths_;
        environment.logger = logger_.get();
        systemScanner_ = std::make_unique<OVSystemScanner>(std::move(environment));
        systemScanner_->setDelegate(this);
    }
    return *systemScanner_;
}

bool SystemScanService::isScanInProgress() const
{
    OV_CHECK_ON_MAIN_QUEUE();
    return systemScanner_ && systemScanner_->scanInProgress();
}

void SystemScanService::setVigrelSystemScanInProgress(bool inProgress) const
{
    if (steps_.setVigrelSystemScanInProgress)
        steps_.setVigrelSystemScanInProgress(inProgress);
}

// ---- starting a scan ----

void SystemScanService::runSystemScanForClient(std::string callerApp)
{
    dispatch::mainQueue().async([weak = weak_from_this(), callerApp = std::move(callerApp)]() mutable {
        if (const auto service = weak.lock())
            service->runSystemScanFromCallerApp(std::move(callerApp));
    });
}

void SystemScanService::runSystemScanFromCallerApp(std::string callerApp, bool isVigrel)
{
    OV_CHECK_ON_MAIN_QUEUE();
    const std::string caller = log::loggable(callerApp);
    // The scanner's try-start decides, so a request, a schedule and the tripwire arriving together
    // start one scan between them; the others are dropped and hear of that scan's end.
    if (!systemScanner().scanSystemForInfectionsFromCallerApp(std::move(callerApp), isVigrel)) {
        log::log("System scan requested by {} while one is in progress: the request is dropped", caller);
        setVigrelSystemScanInProgress(true);
        return;
    }
    runningScanKeepsAlive_ = shared_from_this();
    // Told in this unit of the main queue, before anything of the scan (its progress and its end
    // come through the main queue after it).
    relay_->send(ClientEventKind::SystemScanStarted,
                 [](HelperRepliesProxy& client) { return client.scanStarted(std::string(kSystemScanID)); });
    relay_->send(ClientEventKind::SystemScanStartedWithPath, [](HelperRepliesProxy& client) {
        return client.scanStartedWithPath(std::string(kSystemScanID), std::nullopt);
    });
}

// ---- the scanner's reports ----

void SystemScanService::updateProgressForSystemScanWithPercentDone(double percent, const std::string& message)
{
    // The scan's background queue: relayed from the main queue, after the start.
    dispatch::mainQueue().async([weak = weak_from_this(), percent, message] {
        const auto service = weak.lock();
        if (!service)
            return;
        service->relay_->send(ClientEventKind::SystemScanProgress, [&](HelperRepliesProxy& client) {
            return client.updateProgressForSystemScanWithPercentDone(percent, message);
        });
    });
}

void SystemScanService::logInfectedItemForScanEvent(std::int64_t scanEventID, const std::string& currentPath,
                                                    const std::string& originalPath, std::int64_t currentState,
                                                    const std::string& displayName, const std::string& infectionName,
                                                    const std::string& systemInfectionID,
                                                    const std::string& infectedItemID)
{
    OV_CHECK_ON_MAIN_QUEUE();
    if (const auto detections = detections_.lock())
        detections->logInfectedItemForScanEvent(scanEventID, currentPath, originalPath, currentState, displayName,
                                                infectionName, systemInfectionID, infectedItemID);
}

void SystemScanService::performCustomActionOnMalwareDetection(const std::string& malwareName,
                                                              const std::string& scanID, const std::string& path,
                                                              const std::string& currentPath, bool isVigrelScan,
                                                              std::int64_t scanType, std::int64_t currentState)
{
    OV_CHECK_ON_MAIN_QUEUE();
    if (report_)
        report_(malwareName, scanID, path, currentPath, isVigrelScan, scanType, currentState);
}

void SystemScanService::systemScanFinishedWithResults(const std::optional<Dictionary>& results, bool isVigrel)
{
    OV_CHECK_ON_MAIN_QUEUE();
    const std::string scanID(kSystemScanID);
    relay_->send(ClientEventKind::SystemScanEnded,
                 [&](HelperRepliesProxy& client) { return client.systemScanFinishedWithResults(results); });
    registry_->leaveScheduledScans(scanID);
    setVigrelSystemScanInProgress(false);
    // Unreadable definitions count as no findings.
    const std::size_t entries = results ? results->size() : 0;
    if (steps_.scanCompleted)
        steps_.scanCompleted(scanID, isVigrel, static_cast<std::int32_t>(entries));
    // A main application whose connection has ended (its invalidation may still be queued) is no
    // longer connected.
    const xpc::Connection* mainApp = relay_->storedConnection(ClientKind::MainApp);
    if (!mainApp || mainApp->isInvalidated()) {
        log::logLine("self.mainAppConnection == nil");
        if (registry_->isSettingOn(scanID, kAutoOpenResultsKey) && entries > 0) {
            log::logLine("prefs set to open reports");
            relay_->send(ClientEventKind::OpenScanReport,
                         [&](HelperRepliesProxy& client) { return client.openReportsForScan(scanID, std::nullopt); });
        } else {
            log::logLine("prefs NOT set to open reports");
        }
    }
    // The scanner clears its flag after this call returns: the service, and with it the scanner,
    // is let go only in a later unit.
    dispatch::mainQueue().async([keep = std::move(runningScanKeepsAlive_)] {});
}

// ---- removing a family ----

void SystemScanService::deleteSystemInfectionID(const protocols::Caller& caller, std::int64_t systemInfectionID,
                                                protocols::ErrorReply reply)
{
    dispatch::mainQueue().async([weak = weak_from_this(), caller, systemInfectionID, reply = std::move(reply)]() mutable {
        const auto service = weak.lock();
        if (!service)
            return;  // the reply, dropped, tells the caller
        // Made here if no scan has made it yet; the removal runs off the main queue.
        (void)service->systemScanner();
        service->removals_->async([service, caller, systemInfectionID, reply = std::move(reply)]() mutable {
            service->removeForCaller(caller, systemInfectionID, std::move(reply));
        });
    });
}

void SystemScanService::removeForCaller(const protocols::Caller& caller, std::int64_t systemInfectionID,
                                        protocols::ErrorReply reply)
{
    OVSystemScanner& scanner = *systemScanner_;
    const uid_t uid = caller.peer.uid;
    if (uid == 0) {
        replyRemoval(scanner.deleteInfectionWithID(systemInfectionID), reply);
        return;
    }
    // What the family leaves now decides whether the caller could remove it all itself.
    auto traces = scanner.tracesOfInfectionWithID(systemInfectionID);
    if (!traces) {
        replyRemoval(std::unexpected(traces.error()), reply);
        return;
    }
    if (traces->empty()) {
        reply.send(std::nullopt);
        return;
    }
    const std::optional<std::filesystem::path> home = session::homeFolderOfUid(paths_.etcRoot(), uid);
    std::optional<std::string> outside;
    for (const OVSystemScanner::Run::Trace& trace : *traces) {
        const std::string file = trace.file();
        if (!home || !isWithinRemovalScope(file, RemovalScope{*home, uid})) {
            outside = file;
            break;
        }
    }
    if (!outside) {
        replyRemoval(scanner.deleteInfectionWithID(systemInfectionID, RemovalScope{*home, uid}), reply);
        return;
    }
    removeAsAdministrator(caller, systemInfectionID,
                          Error::posix(EPERM, "remove " + *outside + " (outside the caller's home, or not its own)"),
                          std::move(reply));
}

void SystemScanService::removeAsAdministrator(const protocols::Caller& caller, std::int64_t systemInfectionID,
                                              Error refusal, protocols::ErrorReply reply)
{
    // Only now is it asked whether the caller is an administrator: the answer may take a person's
    // authentication, and no thread waits for it. The removal then goes on on the removal queue.
    authority_->checkAdministrator(caller, [self = shared_from_this(), systemInfectionID, refusal = std::move(refusal),
                                            reply = std::move(reply)](bool administrator) mutable {
        SystemScanService* service = self.get();
        service->removals_->async([self = std::move(self), administrator, systemInfectionID,
                                   refusal = std::move(refusal), reply = std::move(reply)]() mutable {
            if (!administrator) {
                replyRemoval(std::unexpected(std::move(refusal)), reply);
                return;
            }
            replyRemoval(self->systemScanner_->deleteInfectionWithID(systemInfectionID), reply);
        });
    });
}

}  // namespace ov
