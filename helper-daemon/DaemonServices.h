// The services the daemon object is made of, and what it hands them. The daemon object makes each
// service through the functions below and holds it as a main-queue object that other queues reach
// through weak handles (platform/dispatch/MainQueueObject.h); it includes none of the services'
// headers, so a change to one service rebuilds that service and the daemon's link, nothing else.
// Each make function binds the service's commands into the command table with their policies.
//
// Main queue only (the services are made when the daemon object is).
#pragma once

#include "platform/paths/Paths.h"
#include "platform/security/codesign/ClientRequirement.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ov {

class CallerAuthority;
class ClientRelay;
class DaemonCommandTable;
class DefsUpdateService;
class DetectionService;
class DiagnosticsService;
class HelperToolService;
class InstallerService;
class OVLogger;
class ScanRegistry;
class ScanService;
class ScheduleService;
class SettingsService;
class SystemScanService;
class UninstallService;
class VigrelControlService;

// What every service is handed: the daemon's locations, its relay to the clients, who may do what,
// and its read-write scan-log store.
struct ServiceContext {
    Paths paths;
    std::shared_ptr<ClientRelay> relay;
    std::shared_ptr<const CallerAuthority> authority;
    std::shared_ptr<OVLogger> logger;
};

// The services of one daemon object.
struct DaemonServices {
    std::shared_ptr<HelperToolService> helperTool;
    std::shared_ptr<SettingsService> settings;
    std::shared_ptr<ScanService> scans;
    std::shared_ptr<DetectionService> detections;
    std::shared_ptr<DefsUpdateService> defsUpdates;
    std::shared_ptr<SystemScanService> systemScans;
    std::shared_ptr<VigrelControlService> vigrelControl;
    std::shared_ptr<InstallerService> installers;
    std::shared_ptr<UninstallService> uninstall;
    std::shared_ptr<DiagnosticsService> diagnostics;
    std::shared_ptr<ScheduleService> schedules;
};

// ---- HelperToolService: the small commands (version, endpoint, file probe, low port, quit)
struct HelperToolServiceOptions {
    std::uint16_t lowNumberPort = 80;
    // The version text of getVersionWithReply: (any thread).
    std::function<std::string()> versionText;
    // Ends the daemon (any thread).
    std::function<void()> quit;
};
std::shared_ptr<HelperToolService> makeHelperToolService(const ServiceContext& context, DaemonCommandTable& table,
                                                         HelperToolServiceOptions options);

// ---- SettingsService
// The steps a settings write runs on the main queue after the file (SettingsService.h).
struct SettingsSteps {
    std::function<void()> writeEngineExclusions;
    std::function<void()> configureSchedules;
    std::function<void()> configureVigrel;
};
std::shared_ptr<SettingsService> makeSettingsService(const ServiceContext& context, DaemonCommandTable& table,
                                                     SettingsSteps steps);

// ---- ScanService and the scan registry it owns
std::shared_ptr<ScanService> makeScanService(const ServiceContext& context, DaemonCommandTable& table);
std::shared_ptr<ScanRegistry> scanRegistryOf(const ScanService& scans);
// Whether a schedule started the scan (main queue).
bool isScheduledScanOf(const ScanService& scans, const std::string& scanID);
// A detection of a running scan (main queue): its engine line, scan ID and scan-log ID.
using DetectionHandler = std::function<void(const std::string& line, const std::string& scanID, std::int64_t scanLogID)>;
void setDetectionHandler(ScanService& scans, DetectionHandler handler);
// Runs `then` once every detection of the scan handed to the detection handler so far has been
// handled to its end (at once when none is outstanding); main queue. A scan's end waits for it.
using DetectionsHandledGate = std::function<void(const std::string& scanID, std::move_only_function<void()> then)>;
void setDetectionsHandledGate(ScanService& scans, DetectionsHandledGate gate);

// ---- DetectionService
// The detection reports of one recorded item (HelperToolHooks::performCustomActionOnMalwareDetection
// without the daemon object): infection name, scan ID, original path, current path, on-access scan,
// scan type, state. Main queue.
using MalwareReport = std::function<void(const std::string&, const std::string&, const std::string&,
                                         const std::string&, bool, std::int64_t, std::int64_t)>;
std::shared_ptr<DetectionService> makeDetectionService(const ServiceContext& context, DaemonCommandTable& table,
                                                       std::shared_ptr<ScanRegistry> registry, MalwareReport report);
// The detection handler that hands a scan's detections to `detections`, which it holds weakly.
DetectionHandler detectionHandlerOf(const std::shared_ptr<DetectionService>& detections);
// The gate that waits for the detections `detections` is handling, which it holds weakly.
DetectionsHandledGate detectionsHandledGateOf(const std::shared_ptr<DetectionService>& detections);
// Reloads the ignored signatures and trusted team IDs of `detections` (any queue).
std::function<void()> filterListReloaderOf(const std::shared_ptr<DetectionService>& detections);
// Settles what a crash left of quarantine moves (the daemon's start, before anything is served).
void reconcileQuarantineOf(DetectionService& detections);

// ---- DefsUpdateService
// After the relays of a definitions update's end, on the main queue, with its result.
using DefsUpdateEnded = std::function<void(unsigned result)>;
std::shared_ptr<DefsUpdateService> makeDefsUpdateService(const ServiceContext& context, DaemonCommandTable& table,
                                                         DefsUpdateEnded ended);
// The installed definitions' version text (any thread).
std::string definitionsVersionOf(const DefsUpdateService& defsUpdates);
// Removes the work folders of runs a crash interrupted (the daemon's start).
void removeAbandonedWorkFoldersOf(DefsUpdateService& defsUpdates);
// The daemon's own definitions update (the schedule's): the command's busy claim, keeping the
// installed definitions; its end logs "Defs updating via schedule" (any queue).
void updateDefsViaScheduleOf(DefsUpdateService& defsUpdates);

// ---- SystemScanService
// What the end of a system scan tells the rest of the daemon, on the main queue; an empty one is
// skipped.
struct SystemScanSteps {
    // The on-access monitor's mirror of the system scan (OVVigrel::setSystemScanInProgress): set
    // when a request finds a scan running, cleared at every end.
    std::function<void(bool inProgress)> setVigrelSystemScanInProgress;
    // The scans' completion hook (ScanService::CompletionHandler): "System", whether the on-access
    // monitor started the scan, and the number of entries of its results (0 for none or nil).
    std::function<void(const std::string& scanID, bool isVigrel, std::int32_t status)> scanCompleted;
};
// Records the found paths through `detections` (held weakly) and reports each with `report`.
std::shared_ptr<SystemScanService> makeSystemScanService(const ServiceContext& context, DaemonCommandTable& table,
                                                         std::shared_ptr<ScanRegistry> registry,
                                                         const std::shared_ptr<DetectionService>& detections,
                                                         MalwareReport report, SystemScanSteps steps);
// Whether a system scan runs, asked on the main queue of `systemScans`, which it holds weakly.
std::function<bool()> systemScanProbeOf(const std::shared_ptr<SystemScanService>& systemScans);
// The daemon's own start of a system scan (main queue): SystemScanService::runSystemScanFromCallerApp.
void runSystemScanOf(SystemScanService& systemScans, std::string callerApp, bool isVigrel = false);
// getScansInProgress: tells the probe's answer as its last value (main queue).
void setSystemScanProbe(ScanService& scans, std::function<bool()> probe);
// Stops every scan and count of the scan service (main queue).
void stopAllScansOf(ScanService& scans);
// The completion hook of the scans, for the ends of scans the scan service does not run (main queue).
void runCompletionHandlerOf(ScanService& scans, const std::string& scanID, bool isVigrel, std::int32_t status);

// ---- VigrelControlService: the on-access monitor (VigrelControlService.h)
struct VigrelControlOptions {
    // The services it starts scans with and reads the extra-logging switch of (held weakly).
    std::weak_ptr<ScanService> scans;
    std::weak_ptr<SystemScanService> systemScans;
    std::weak_ptr<SettingsService> settings;
    // The daemon's version text (any thread).
    std::function<std::string()> versionText;
    // The engine daemon's exclusions rewritten (main queue).
    std::function<void()> writeEngineExclusions;
    // The volume's own scan with its scan settings: scan ID, the console user or nil (main queue).
    std::function<void(const std::string& scanID, const std::optional<std::string>& user)> runVolumeScan;
    // The short name of the user at the console, or nullopt (any thread); platform/session's when empty.
    std::function<std::optional<std::string>()> consoleUserName;
};
std::shared_ptr<VigrelControlService> makeVigrelControlService(const ServiceContext& context, DaemonCommandTable& table,
                                                               VigrelControlOptions options);
// Reconfigures the monitor (main queue).
void configureVigrelOf(VigrelControlService& vigrel);
// OVVigrel::setSystemScanInProgress on the daemon's on-access monitor, when there is one (main queue).
void setVigrelSystemScanInProgressOf(VigrelControlService& vigrelControl, bool inProgress);

// ---- the commands of the installers, the uninstaller and the diagnostics
// `codeSigners`: whose signatures the daemon's own code and what it installs may carry (a test
// build adds its test chain); none: the product's built-in anchor and team alone.
// `engine`: what the engine installer runs beside its own steps (EngineInstaller.h).
struct EngineInstallSteps;
std::shared_ptr<InstallerService> makeInstallerService(const ServiceContext& context, DaemonCommandTable& table,
                                                       std::vector<TrustedSigner> codeSigners,
                                                       const EngineInstallSteps& engine);
// What an uninstall quiets first (held weakly, asked on the main queue), and how the daemon ends
// after its reply (any thread).
struct UninstallSteps {
    std::weak_ptr<VigrelControlService> vigrelControl;
    std::weak_ptr<DefsUpdateService> defsUpdates;
    std::weak_ptr<ScanService> scans;
    std::function<void()> quit;
};
std::shared_ptr<UninstallService> makeUninstallService(const ServiceContext& context, DaemonCommandTable& table,
                                                       UninstallSteps steps);
std::shared_ptr<DiagnosticsService> makeDiagnosticsService(const ServiceContext& context, DaemonCommandTable& table);

// ---- ScheduleService: the scan and update schedules (no commands of its own)
// The services it drives, held weakly, and the daemon's version text (any thread).
struct ScheduleServiceParts {
    std::weak_ptr<SettingsService> settings;
    std::weak_ptr<ScanService> scans;
    std::weak_ptr<SystemScanService> systemScans;
    std::weak_ptr<DefsUpdateService> defsUpdates;
    std::function<std::string()> versionText;
};
std::shared_ptr<ScheduleService> makeScheduleService(const ServiceContext& context, ScheduleServiceParts parts);
// Rebuilds the schedules from the stored settings (main queue).
void configureSchedulesOf(ScheduleService& schedules);
// The scan of `scanID` with its own scan settings for `user` (a volume's full scan; main queue).
void determineAndRunScanScheduleOf(ScheduleService& schedules, const std::string& scanID,
                                   const std::optional<std::string>& user);

}  // namespace ov
