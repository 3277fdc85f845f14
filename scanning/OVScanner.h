// OVScanner runs one scan of files and folders with the scanning engine and reports its course to
// its delegate: it builds the engine's command line (the command-line scanner, or the engine
// daemon's client for on-access scans), hands the targets over in a list file, can add a
// temporary database with file-type rules that skip images or PDF documents, turns the engine's
// output into progress, detections and the scan's duration, keeps the plain-text scan log,
// records the scan event in the scan-log store and turns the engine's end into the scan's status.
//
// Every file of a target is scanned and reported under its own name. The engine prints names one
// per line as they are, so a name with a control character (a line break above all) is kept out
// of its walk and of the list file; the runner's own walk (ScanTargetWalk.h), run beside the
// engine, finds those files and the runner scans them by descriptor (DescriptorScanner.h),
// attributing each verdict to the path it opened itself. The walk also finds the files whose paths
// are too long for the engine to open: the scan names them in its logs and never reads as clean.
//
// Owned by the helper daemon, one per running scan; it runs one scan. Main queue only, except
// setTotalFilesToScan() and the counters' getters, which any thread may call. runScan() never
// blocks on the engine; everything after the launch reaches the delegate on the main queue.
//
// The list file and the temporary database live in a private temporary folder (mode 0700) that
// is removed when the scan ends; the engine runs in an empty folder inside it. The status is
// decided once the engine has exited, both of its output pipes have reached their end, the walk
// has ended and every file left to descriptors (and every detection that needs confirming) has its
// verdict, so a detection still on its way is never lost to a status of "nothing found".
#pragma once

#include "platform/dispatch/Timer.h"
#include "platform/error/Error.h"
#include "platform/fd/UniqueFd.h"
#include "platform/paths/Paths.h"
#include "platform/process/LineSplitter.h"
#include "scanning/DescriptorScanner.h"
#include "scanning/EngineInstallation.h"
#include "scanning/OVScanRequest.h"
#include "scanning/OVScannerDelegate.h"
#include "scanning/ScanTargetWalk.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace ov {

class OVLogger;

namespace process {
class Process;
struct Termination;
}

// Opens the scan log for appending and returns the descriptor, which the scanner then owns. The
// scan service opens it with the rights of the user the scan runs for.
using ScanLogOpener = std::function<Expected<UniqueFd>(const std::filesystem::path&)>;

// Opens (creating with mode 0644 when absent) for appending, never through a symbolic link.
[[nodiscard]] Expected<UniqueFd> openScanLogAsThisProcess(const std::filesystem::path& path);

struct OVScannerEnvironment {
    Paths paths = Paths::system();  // the engine installation and /proc, /sys
    OVLogger* logger = nullptr;     // the scan-log store; the shared read-write instance when null
    ScanLogOpener openScanLog;      // openScanLogAsThisProcess when empty
    // The global setting "VerboseScanLogging", read by the owner before the scan: progress lines
    // go to the scan log too.
    bool verboseScanLogging = false;
    std::filesystem::path temporaryParent;  // parent of the private folder; $TMPDIR or /tmp when empty
    std::chrono::milliseconds progressInterval = std::chrono::milliseconds(200);
    // After stop(): how long the engine has to end after its interrupt before it is killed.
    std::chrono::milliseconds stopGracePeriod = std::chrono::seconds(10);
    // The engine daemon that scans the files left to descriptors; the installation's socket when unset.
    std::optional<std::filesystem::path> clamdSocket;
};

class OVScanner {
public:
    // The total that stands for "not known".
    static constexpr std::uint64_t kNoTotal = UINT64_MAX;

    explicit OVScanner(OVScannerDelegate& delegate, OVScannerEnvironment environment = {});
    ~OVScanner();
    OVScanner(const OVScanner&) = delete;
    OVScanner& operator=(const OVScanner&) = delete;

    // Starts the scan; call once. A refused target or a failed launch ends in scanCrashed (code
    // 999) before this returns.
    void runScan(OVScanRequest request);

    // The divisor of the percentage; 0 stands for "not known". Any thread.
    void setTotalFilesToScan(std::uint64_t count);
    // Interrupts the engine (continuing it first if it is suspended) and kills it once the grace
    // period is up. The scan ends with status 2147483647.
    void stop();
    // Stop and continue the engine processes; false when none is running.
    bool suspendScan();
    bool resumeScan();
    // Appends one entry and a line break to the scan log, when the scan has one.
    void writeToLog(std::string_view text);

    // ---- state
    std::uint64_t totalFilesToScan() const { return totalFilesToScan_.load(); }
    std::uint64_t filesScanned() const { return filesScanned_.load(); }
    std::int64_t foundMalwareCount() const { return foundMalwareCount_.load(); }
    bool userPressedStop() const { return userPressedStop_.load(); }
    std::int64_t loggerScanEventId() const { return loggerScanEventId_; }
    bool logScans() const { return logScans_; }
    const std::string& scanID() const { return scanID_; }
    // The engine's last progress line, made displayable.
    std::string progressMessage() const;
    const std::string& username() const { return username_; }
    void setUsername(std::string username) { username_ = std::move(username); }
    // The engine program and its argument vector (empty before runScan).
    const std::filesystem::path& engineProgram() const { return program_; }
    const std::vector<std::string>& engineArguments() const { return arguments_; }

    pid_t enginePidForTesting() const;
    const std::filesystem::path& privateFolderForTesting() const { return privateFolder_; }
    const DescriptorScanner* descriptorScannerForTesting() const { return descriptors_.get(); }

private:
    [[nodiscard]] Expected<void> prepare(std::vector<std::string>& workList);
    // The engine's working folder: an empty folder of the private folder's.
    std::filesystem::path workingFolder() const;
    void estimateFileCount(const std::string& firstTarget);
    void buildTemporaryDatabase();
    void removeRuleFilesFromDatabaseFolder();
    void failLaunch(std::string reason);
    void handleOutput(std::span<const std::uint8_t> chunk);
    void handleError(std::span<const std::uint8_t> chunk);
    void handleLine(std::string_view line);
    void handleDetection(std::string_view line);
    // The target a detected path lies in, when the path is absolute and names a regular file;
    // otherwise null with `why` set.
    const std::string* targetOfDetection(const std::string& path, std::string& why) const;
    void reportDetection(const std::string& path, const std::string& signature);
    void startWalk();
    void walkFinished(ScanTargetFindings findings);
    void descriptorOutcome(const std::string& path, const DescriptorScanner::Outcome& outcome);
    void handleLaunch();
    void handleExit(const process::Termination& termination);
    void finishIfDone();
    void reportProgress();
    void closeScanLog();
    void releaseResources();
    std::string timeStamp() const;

    OVScannerDelegate& delegate_;
    OVScannerEnvironment environment_;
    EngineInstallation installation_;
    OVLogger* logger_;

    std::atomic<std::uint64_t> totalFilesToScan_{kNoTotal};
    std::atomic<std::uint64_t> filesScanned_{0};
    std::atomic<std::int64_t> foundMalwareCount_{0};
    std::atomic<bool> userPressedStop_{false};
    std::int64_t loggerScanEventId_ = 0;
    bool logScans_ = false;
    std::string username_;
    std::string scanID_;
    std::string progressLine_;  // the last progress line as the engine wrote it; made displayable when shown

    OVScanRequest request_;
    std::vector<std::string> walkTargets_;  // the targets and the saved searches' files
    std::filesystem::path program_;
    std::vector<std::string> arguments_;
    std::filesystem::path privateFolder_;
    std::filesystem::path listFile_;
    std::optional<std::filesystem::path> temporaryDatabase_;
    UniqueFd scanLogFd_;

    std::unique_ptr<process::Process> process_;
    process::LineSplitter outputLines_;
    EngineWalkRules walkRules_;
    std::shared_ptr<std::atomic<bool>> walkStop_ = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<DescriptorScanner> descriptors_;
    std::size_t pendingDescriptorScans_ = 0;  // files and confirmations whose verdict is due
    bool confirmDetections_ = false;
    bool walkDone_ = false;
    bool missedFiles_ = false;  // files that neither the engine nor the descriptors reached
    dispatch::Timer progressTimer_;
    dispatch::Timer killTimer_;
    bool started_ = false;
    bool engineEnded_ = false;
    bool finished_ = false;
    int exitCode_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ov
