// ReportService: the daemon's reports outward, each one multipart form POST over HTTPS sent in the
// background and never retried (ReportUploads): for every detected item a detection report to the
// maker's detection-analytics endpoint (unless the global SendMalwareAnalytics is present and NO)
// and an e-mail alert request to the maker's alert endpoint (only when the global SendEmailAlert is
// YES); after every definitions update a notice to the management console (when the global
// ManagementConsoleURL names one). The endpoints are build settings; one left empty sends nothing
// and says so in the log.
//
// Threads: the two hooks run on the main queue and return at once. What they need of the daemon's
// tables (whether a schedule started the scan) is given to them there; settings, machine facts and
// the detected file's digest are read on a global queue of background priority, so the main queue
// never reads a file for a report. The detected file is opened O_NOFOLLOW | O_NONBLOCK and read
// only when it is a regular file, so a link or a named pipe in its place sends nothing and holds
// nothing. The object lives as long as the daemon's hooks.
#pragma once

#include "helper-daemon/ReportUploads.h"
#include "platform/error/Error.h"
#include "platform/paths/Paths.h"
#include "platform/plist/Value.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ov {

struct HelperToolHooks;

// The routing of the reports, a property list in the settings folder with the keys of the
// definitions download routing ("ConnectTo", "CAFile"), read when the daemon starts.
inline constexpr std::string_view kReportRoutingFileName = "ReportUploads.plist";

struct ReportEndpoints {
    // https://<host>/index.php of the maker's detection analytics; empty: none is sent.
    std::string detectionAnalytics;
    // https://<host>/emailAlertOnDetection.php of the maker's alert service; empty: none is sent.
    std::string emailAlert;
};

struct ReportServiceOptions {
    Paths paths = Paths::system();
    // OrvantaVersionAndBuild of the daemon: "3.5(9317)".
    std::string versionAndBuild;
    ReportEndpoints endpoints;
    // Where the endpoints' names are connected and whom TLS trusts; forRoot fills it from
    // kReportRoutingFileName.
    UploadRouting routing;
    // The installed definitions' version text (any thread); the definitions updater's, with the
    // community definitions when the global settings want them, when empty.
    std::function<std::string()> definitionsVersion;

    // The options of the daemon under `paths`, with the routing of its settings folder.
    static ReportServiceOptions forRoot(const Paths& paths, std::string versionAndBuild, ReportEndpoints endpoints);
};

// One detection as the hook is told it.
struct DetectedItemReport {
    std::string infectionName;
    std::string scanID;
    std::string path;         // where the item was detected
    std::string currentPath;  // where it is now (the quarantine, or the same path)
    bool isVigrelScan = false;
    std::int64_t scanType = 1;  // 0 the system scan, 1 an engine scan
    bool startedBySchedule = false;
};

class ReportService : public std::enable_shared_from_this<ReportService> {
public:
    static std::shared_ptr<ReportService> create(ReportServiceOptions options);
    ReportService(const ReportService&) = delete;
    ReportService& operator=(const ReportService&) = delete;

    // performCustomActionOnMalwareDetection:forScan:infectedItemWithPath:infectedItemCurrentPath:
    // isVigrelScan:scanType:currentState: (main queue; the state is not used).
    void performCustomActionOnMalwareDetection(DetectedItemReport detection);
    // performCustomActionOnDefsUpdateCompleteWithStatus: (main queue).
    void performCustomActionOnDefsUpdateCompleteWithStatus(unsigned status);

    // Plugs both into the daemon's hooks; the detection hook asks the daemon whether a schedule
    // started the scan.
    static void installHooks(HelperToolHooks& hooks, std::shared_ptr<ReportService> reports);

    // How many hook calls have done their background work, and how many uploads they started.
    std::size_t handledForTesting() const { return handled_.load(); }
    std::size_t uploadsStartedForTesting() const { return uploadsStarted_.load(); }

private:
    explicit ReportService(ReportServiceOptions options);

    // Both uploads of one detection, and the update notice (background queue).
    void submitDetection(const DetectedItemReport& detection);
    void submitUpdateNotice(unsigned status);
    // The form of one detection upload, to the e-mail alert endpoint when `emailAlert`, else the
    // detection report, with the detected file's digest; fails at the first field that cannot be
    // filled.
    [[nodiscard]] Expected<OVMultipartForm> detectionForm(const DetectedItemReport& detection, bool emailAlert,
                                                          const Expected<std::string>& md5) const;
    [[nodiscard]] Expected<OVMultipartForm> updateNoticeForm(unsigned status) const;
    [[nodiscard]] Expected<void> addVersionFields(OVMultipartForm& form) const;
    std::string definitionsVersion() const;
    // The item's path with the home folder of the first user of the machine whose home holds it,
    // as a whole-component prefix, replaced by "~"; the path as it is when no home holds it.
    std::string abbreviatedPath(std::string_view path) const;
    enum class UploadKind { DetectionReport, EmailAlert, UpdateNotice };
    void post(std::string url, OVMultipartForm form, UploadKind kind);

    const ReportServiceOptions options_;
    ReportUploads uploads_;
    std::atomic<std::size_t> handled_{0};
    std::atomic<std::size_t> uploadsStarted_{0};
};

}  // namespace ov
