// ScanService: the daemon's scans of files, folders and volumes. It starts one engine scanner
// (OVScanner) per scan ID, counts the scan's items with OVFileCounter on the background queue,
// stops, suspends and resumes scans and counts, and follows every scan through the scanner's
// delegate calls, relaying them to the connected clients by kind:
//   progress message and progress bar     -> main application
//   percent done                          -> main application, UI helper agent, command-line program
//   scan finished / crashed (not on-access) -> the same three, once every detection of the scan
//                                             has been handled and told; then, when no main
//                                             application is connected and the scan's settings
//                                             have ScheduleAutoOpenResults,
//                                             openReportsForScan:forUser: to the UI helper agent
//   count of a scan's items               -> main application (filesFound:forScanID:)
//   a scan's start (not on-access)        -> UI helper agent (scanStarted:withPath:)
//
// Before anything is registered a client's scan request is checked, in this order: its exclusion
// elements ("--exclude=..." or "--exclude-dir=..." with an expression only) and its additional
// arguments (long options from the allowlist below only, a value always joined to its option),
// then its rights (OrvantaHelperTool.ScanFiles) and its user (an empty user is the caller; another
// user only for an administrator: root, the admin group, or polkit's administration action) -
// these by the command's row - and, for a caller that is not root scanning as itself, its targets:
// each must be readable by the caller's user (checked as that user), unless the caller is an
// administrator. The engine reads as root, so without this a user would learn from the detections
// what a file it may not read holds. A count for a client is checked the same way after its rights
// (OrvantaHelperTool.CountFiles): a caller that is not root or an administrator counts only
// targets its user may read (kScanTargetUnreadable otherwise), since the counter walks as root.
// Every refusal is an error of kScanServiceErrorDomain. Scans without a caller are not checked
// here: on-access scans need none, and the schedules run the same checks before they hand a scan
// over (ScheduleService.h).
//
// The scan log of a scan is opened in a child process that has taken the scan user's identity,
// with O_NOFOLLOW | O_CREAT | O_APPEND | O_NONBLOCK (the user's ~/.local/state/orvanta made as that
// user when missing), kept only when it is a regular file, and the descriptor is handed back; so
// the daemon never writes a file that user could not write, never follows a link to one, and a
// named pipe or device at the path holds nothing. On-access scans keep a log opened by the daemon.
//
// Threads: the tables (the scanners, the counters and the scan registry the service owns) belong
// to the main queue, and every member that touches them checks it. The commands arrive on
// connection queues; what a scan reads before it is registered (its scan log, its settings) is
// read there, or on a global queue for a scan started on the main queue, and the table work is
// then handed to the main queue through a weak handle of the service; a reply is sent after that
// work has run. Counting runs on the background queue. The percentage relayed to the clients is
// never above 100. Owned by the daemon object as a main-queue object (DaemonServices.h).
#pragma once

#include "helper-daemon/DaemonServices.h"
#include "helper-daemon/OVFileCounter.h"
#include "platform/error/Error.h"
#include "platform/fd/UniqueFd.h"
#include "platform/paths/Paths.h"
#include "platform/plist/Value.h"
#include "platform/xpc/WireValue.h"
#include "scanning/OVScannerDelegate.h"
#include "xpc/ProtocolCoding.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

class CallerAuthority;
class ClientRelay;
class OVLogger;
class OVScanner;
class ScanRegistry;
struct OVScanRequest;

inline constexpr std::string_view kScanServiceErrorDomain = "OrvantaHelperTool.ScanService";
enum ScanServiceErrorCode : int {
    kScanForOtherUserRefused = 1,    // a caller that is not an administrator asked for another user's scan
    kExclusionElementRefused = 2,    // an excludingPatterns element is not --exclude= / --exclude-dir=
    kAdditionalArgumentRefused = 3,  // an additional argument is not an allowed long option
    kUnknownScanUser = 4,            // the scan user is not in the user database
    kScanTargetUnreadable = 5,       // a target the caller's user may not read, from a non-administrator
    kScanAlreadyRunning = 6,         // the internal form was asked for a scan ID that is running
};

// The beginning of the ID of every on-access scan of files: "Vigrel-" and a new UUID.
inline constexpr std::string_view kVigrelScanIDPrefix = "Vigrel-";

inline constexpr std::string_view kCounterErrorDomain = "OrvantaHelperTool.CounterQueue";
inline constexpr std::int64_t kCounterStoppedCode = 3;

// The names (without "--") of the engine options a client may add to its scan: those that only
// change how the engine scans (limits, file kinds, alerts, heuristics, exclusions by expression).
const std::vector<std::string_view>& allowedAdditionalOptions();

// Whether `argument` may be passed to the engine: an allowed option as "--name=value" with a
// value that is not empty, or as "--name" alone when the option needs no value. An option that
// needs a value, given alone or with its value as the next argument, is refused.
bool isAllowedAdditionalArgument(std::string_view argument);

// Opens `log` for appending as the user `user` (see above). Any thread but the main queue.
[[nodiscard]] Expected<UniqueFd> openScanLogAsUser(const std::filesystem::path& log, const std::string& user,
                                                   const Paths& paths);

// The index of the first of `targets` that `user` may not read (a folder: read and enter), checked
// in a child process with that user's identity; none when it may read them all. A target that does
// not exist for the user is not refused. Any thread but the main queue.
[[nodiscard]] Expected<std::optional<std::size_t>> firstTargetUnreadableBy(const std::string& user,
                                                                           const std::vector<std::string>& targets);

class ScanService final : public OVScannerDelegate, public std::enable_shared_from_this<ScanService> {
public:
    // The end of a scan: scan ID, whether it is an on-access scan, the status (-1 for a crash).
    using CompletionHandler = std::function<void(const std::string& scanID, bool isVigrel, std::int32_t status)>;
    // The answer of the internal form, once (main queue): nil when the scan was registered and
    // started, else why not (kScanAlreadyRunning).
    using Started = std::move_only_function<void(std::optional<Error>)>;
    // A count's result: the count and its error (main queue).
    using Counted = std::move_only_function<void(std::uint64_t count, std::optional<Error> error)>;

    explicit ScanService(const ServiceContext& context);
    ~ScanService() override;
    ScanService(const ScanService&) = delete;
    ScanService& operator=(const ScanService&) = delete;

    // ---- the commands (connection queues), once their rows have checked them ----
    void runScanForClient(const protocols::Caller& caller, std::string scanID, std::string user,
                          std::vector<std::string> paths, bool includeEmail, std::vector<std::string> excludingPatterns,
                          Dictionary excludingTypes, bool usingClamd, std::optional<std::string> loggingTo,
                          bool loggingCleanFiles, bool delegateWantsUpdates, bool suppressingSummary,
                          std::optional<std::vector<std::string>> additionalArgs, std::string callerApp,
                          std::optional<Data> authorization, protocols::Reply<std::optional<Error>> reply);
    void countFilesForClient(const protocols::Caller& caller, std::vector<std::string> paths,
                             std::optional<std::string> excluding, std::string scanID,
                             std::optional<Data> authorization,
                             protocols::Reply<std::uint64_t, std::optional<Error>> reply);
    void stopCounting(std::string scanID);
    void stopScanning(std::string scanID);
    void suspendScanning(std::string scanID);
    void resumeScanning(std::string scanID);
    // The registry's tables, read on the main queue.
    void getScansInProgress(protocols::Reply<xpc::WireDictionary, Dictionary, Dictionary, bool> reply);

    // ---- the internal forms (any queue; the table work runs on the main queue) ----
    // Registers and starts the scan; `started` answers on the main queue, exactly once, in the
    // same task as the start. A scan ID that is running starts nothing and answers its refusal.
    void runScan(OVScanRequest request, std::string user, Started started = {});
    void countFiles(std::vector<std::string> paths, std::optional<std::string> excluding, std::string scanID,
                    std::string user, Counted reply);

    // Set by the daemon object as the services are made (main queue).
    void setDetectionHandler(DetectionHandler handler) { detectionHandler_ = std::move(handler); }
    void setCompletionHandler(CompletionHandler handler) { completionHandler_ = std::move(handler); }
    void setDetectionsHandledGate(DetectionsHandledGate gate) { detectionsHandledGate_ = std::move(gate); }
    // Whether a system scan runs, for getScansInProgress (asked on the main queue).
    void setSystemScanProbe(std::function<bool()> probe) { systemScanProbe_ = std::move(probe); }
    // The completion hook, for the end of a scan another service ran (main queue).
    void runCompletionHandler(const std::string& scanID, bool isVigrel, std::int32_t status) const;

    // The scan tables, for the detection handling (any queue; the registry is main-queue only).
    const std::shared_ptr<ScanRegistry>& registry() const { return registry_; }

    // Main queue.
    bool isScanning(const std::string& scanID) const;
    // The number of running on-access scans of files (IDs beginning with "Vigrel-").
    std::size_t numberOfRunningVigrelScans() const;
    // Stops every scan, and its count, whose ID begins with "Vigrel": the on-access scans end,
    // the scans of whole volumes (volume IDs) go on.
    void stopAllVigrelScans();
    // Stops every scan and every count: the engine is about to be replaced.
    void stopAllScans();
    // Suspends / resumes every running scan, on-access and others alike (sleep and wake).
    void suspendAllScans();
    void resumeAllScans();

    // ---- OVScannerDelegate (main queue) ----
    void scanStarted(const std::string& scanID) override;
    void scanFinishedWithStatus(const std::string& scanID, std::int32_t status) override;
    void scanCrashed(const std::string& scanID, const Error& error) override;
    void infectionFound(const std::string& line, const std::string& scanID, std::int64_t scanLogID) override;
    void updateProgressWithMessage(const std::string& message, const std::string& scanID) override;
    void updateProgressBarForScan(const std::string& scanID) override;
    void updateProgressWithPercentDone(std::int64_t percent, const std::string& scanID) override;

private:
    // What a scan reads before it is registered; read off the main queue.
    struct Preparation {
        std::optional<Expected<UniqueFd>> scanLog;  // when the request names a log
        std::optional<Dictionary> settings;         // the scan ID's settings for the user
        std::optional<std::string> expression;      // the exclusion expression of those settings
        bool verboseScanLogging = false;            // the global VerboseScanLogging
    };
    static Preparation prepare(const OVScanRequest& request, const std::string& user, const Paths& paths);
    // Stops the scans and counts of these IDs (main queue).
    void stopScans(const std::vector<std::string>& scanIDs);
    // Runs `work` on the main queue while the service is still there.
    void onMain(std::move_only_function<void(ScanService&)> work);
    // False when the scan ID is running already, and nothing was started.
    bool startOnMain(OVScanRequest request, const std::string& user, Preparation prepared);
    void countEnded(const std::string& scanID, const std::shared_ptr<OVFileCounter>& counter, std::uint64_t count);
    // The scanner's end: waits for the scan's detections, then endScan.
    void scanEnded(const std::string& scanID, std::int32_t status, const std::optional<Error>& crash);
    // The tables dropped, the completion hook, the relays.
    void endScan(const std::string& scanID, std::int32_t status, const std::optional<Error>& crash);

    const Paths paths_;
    const std::shared_ptr<ClientRelay> relay_;
    const std::shared_ptr<const CallerAuthority> authority_;
    const std::shared_ptr<OVLogger> logger_;
    const std::shared_ptr<ScanRegistry> registry_;
    DetectionHandler detectionHandler_;
    CompletionHandler completionHandler_;
    DetectionsHandledGate detectionsHandledGate_;
    std::function<bool()> systemScanProbe_;
    std::map<std::string, std::unique_ptr<OVScanner>> fileScanners_;
    std::map<std::string, std::shared_ptr<OVFileCounter>> fileCounters_;
};

}  // namespace ov
