// SystemScanService: the daemon's side of the rule-driven system scan (scan ID "System"). It makes
// the daemon's one OVSystemScanner on the main queue when the first request needs it, keeps it for
// the life of the process and is its delegate; it starts scans for the clients and for the daemon
// itself (the "System" schedule, the on-access monitor's tripwire), relays each scan's start,
// progress and results to the clients by the relay's routes, records the found paths through the
// detection service, and removes a family the scan found when a client asks.
//
// One system scan runs at a time, whoever asks: every start goes through the scanner's atomic
// try-start, and a request that finds a scan running is dropped (the on-access monitor is told that
// a system scan runs); its caller hears of the running scan's end. While a scan runs the service
// keeps itself (and so the scanner and its delegate) alive, whoever else lets it go, until the
// scan has delivered its results.
//
// A removal acts within what its caller may do: for a caller that is neither root nor an
// administrator, every trace of the family must lie below the caller's home folder and be the
// caller's own (judged on a descriptor that follows no link at the item), and the removal touches
// nothing else; a family that reaches further needs an administrator, asked only then, and is
// otherwise refused with nothing removed.
//
// Threads: the commands arrive on connection queues and hand their work to the main queue, which
// owns the scanner and the service's state; removals run one at a time on a serial queue of their
// own; the scanner's progress arrives on its background queue and is relayed from the main queue.
// Owned by the daemon object as a main-queue object (DaemonServices.h).
#pragma once

#include "helper-daemon/DaemonServices.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/error/Error.h"
#include "platform/paths/Paths.h"
#include "scanning/OVSystemScanner.h"
#include "scanning/OVSystemScannerDelegate.h"
#include "xpc/ProtocolCoding.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ov {

class CallerAuthority;
class ClientRelay;
class DetectionService;
class ScanRegistry;

class SystemScanService final : public OVSystemScannerDelegate, public std::enable_shared_from_this<SystemScanService> {
public:
    SystemScanService(const ServiceContext& context, std::shared_ptr<ScanRegistry> registry,
                      std::weak_ptr<DetectionService> detections, MalwareReport report, SystemScanSteps steps);
    ~SystemScanService() override;
    SystemScanService(const SystemScanService&) = delete;
    SystemScanService& operator=(const SystemScanService&) = delete;

    // ---- the commands (connection queues) ----
    // runSystemScanFromCallerApp: of a client: the daemon's own entry below, on the main queue.
    void runSystemScanForClient(std::string callerApp);
    void deleteSystemInfectionID(const protocols::Caller& caller, std::int64_t systemInfectionID,
                                 protocols::Reply<std::optional<Error>> reply);

    // ---- the daemon's own entry (main queue) ----
    // runSystemScanFromCallerApp:isVigrel: starts a system scan for `callerApp` (the requesting
    // client's text, a schedule's or the on-access monitor's), unless one runs.
    void runSystemScanFromCallerApp(std::string callerApp, bool isVigrel = false);
    // Whether a system scan runs (main queue).
    bool isScanInProgress() const;

    // ---- OVSystemScannerDelegate ----
    void systemScanFinishedWithResults(const std::optional<Dictionary>& results, bool isVigrel) override;
    void updateProgressForSystemScanWithPercentDone(double percent, const std::string& message) override;
    void logInfectedItemForScanEvent(std::int64_t scanEventID, const std::string& currentPath,
                                     const std::string& originalPath, std::int64_t currentState,
                                     const std::string& displayName, const std::string& infectionName,
                                     const std::string& systemInfectionID, const std::string& infectedItemID) override;
    void performCustomActionOnMalwareDetection(const std::string& malwareName, const std::string& scanID,
                                               const std::string& path, const std::string& currentPath,
                                               bool isVigrelScan, std::int64_t scanType,
                                               std::int64_t currentState) override;

private:
    // The scanner, made on first use (main queue).
    OVSystemScanner& systemScanner();
    // The removal of one request, on the removal queue.
    void removeForCaller(const protocols::Caller& caller, std::int64_t systemInfectionID,
                         protocols::Reply<std::optional<Error>> reply);
    void removeAsAdministrator(const protocols::Caller& caller, std::int64_t systemInfectionID, Error refusal,
                               protocols::Reply<std::optional<Error>> reply);
    void setVigrelSystemScanInProgress(bool inProgress) const;

    const Paths paths_;
    const std::shared_ptr<ClientRelay> relay_;
    const std::shared_ptr<const CallerAuthority> authority_;
    const std::shared_ptr<OVLogger> logger_;
    const std::shared_ptr<ScanRegistry> registry_;
    const std::weak_ptr<DetectionService> detections_;
    const MalwareReport report_;
    const SystemScanSteps steps_;
    std::unique_ptr<dispatch::SerialQueue> removals_;
    // Main queue. The scanner is read by removals on the removal queue once made; it is never
    // replaced, and the tasks that use it hold the service.
    std::unique_ptr<OVSystemScanner> systemScanner_;
    // This service, while a scan it started runs.
    std::shared_ptr<SystemScanService> runningScanKeepsAlive_;
};

}  // namespace ov
