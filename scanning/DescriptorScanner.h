// Scans files that the runner opens itself and hands to the engine as descriptors, in batches, and
// tells for each file what the engine found in it. The runner uses it for the files whose names
// the engine's line output cannot carry (found by its own walk, ScanTargetWalk.h) and, where the
// engine's output can still show such a name, to confirm a detection for exactly the file a line
// names.
//
// A file is opened below its scan target one component at a time without following a symbolic link
// (the target itself is followed, as the engine follows a target), with O_NONBLOCK, and must be a
// regular file by fstat: a folder swapped for a link, or a named pipe put in a file's place, is
// never read and never holds the scan. The verdict is about exactly the file opened:
//   - while the engine daemon answers on its socket, every file of a batch goes over one session
//     ("zIDSESSION", "zFILDES" with the descriptor for each file, "zEND"), a few in flight, replies
//     matched by their request numbers;
//   - otherwise one command-line scanner run takes up to descriptorsPerRun() files of the batch,
//     which it inherits as descriptors 3, 4, … and reads through the "/dev/fd/N" entries of its list
//     file, with the scan's own detection settings, for as long as the daemon may take for each of
//     its files (the files it has not judged by then are not scanned). The engine follows such an entry to the very
//     file that was opened (also when that file has since been renamed or removed) and names it
//     "/dev/fd/N" in its output, which is matched back to the file.
// Files that arrive while a batch runs wait for the next one, so a scan pays one database load per
// batch, never one per file.
//
// Owned by one OVScanner; main queue only. Outcomes arrive on the main queue, never inside scan().
// Opening the files and the engine daemon's session run on a global queue and own the descriptors
// they use; a scanner run is a child process owned here. Destroying the scanner kills a running
// child and drops the outcomes still due.
#pragma once

#include "platform/error/Error.h"
#include "platform/fd/UniqueFd.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ov {

namespace process {
class Process;
struct Termination;
}

// Opens `path`, which is `target` or lies below it, as described above: O_RDONLY | O_NONBLOCK,
// every component below the target without following a link (ELOOP for one), a regular file only
// (EINVAL otherwise). Any thread.
// Whether the engine daemon answers "zPING" with "PONG" on `socket`, each step (the connect, the
// send, the reply) within `timeLimit`. Any thread but the main queue: it waits on the socket.
[[nodiscard]] bool engineDaemonAnswersPing(const std::filesystem::path& socket, std::chrono::milliseconds timeLimit);

[[nodiscard]] Expected<UniqueFd> openRegularFileBelowTarget(const std::string& target, const std::string& path);

class DescriptorScanner {
public:
    struct Settings {
        std::filesystem::path clamscan;               // the command-line scanner
        std::vector<std::string> detectionArguments;  // the scan's detection settings (detectionAffectingArguments)
        std::optional<std::filesystem::path> clamdSocket;  // the engine daemon to ask first; none to skip it
        std::filesystem::path workFolder;             // private folder for the scanner runs' list files
        std::filesystem::path workingDirectory = "/"; // the scanner's: a private, empty folder
        std::vector<std::string> environment;         // of the scanner process
    };
    struct File {
        std::string path;    // bytes, absolute
        std::string target;  // the scan target it is or lies in
    };
    enum class OutcomeKind {
        Clean,
        Detected,    // `signature` holds the name, without ".UNOFFICIAL"
        Gone,        // nothing by that name any more
        NotScanned,  // not opened or not judged; `reason` says why
    };
    struct Outcome {
        OutcomeKind kind = OutcomeKind::NotScanned;
        std::string signature;
        std::string reason;
    };
    using Done = std::move_only_function<void(const Outcome&)>;

    explicit DescriptorScanner(Settings settings);
    ~DescriptorScanner();
    DescriptorScanner(const DescriptorScanner&) = delete;
    DescriptorScanner& operator=(const DescriptorScanner&) = delete;

    void scan(File file, Done done);
    bool isIdle() const { return !running_ && queued_.empty(); }
    // Stop and continue a running scanner run; false when none runs.
    bool suspend();
    bool resume();

    // How many files one scanner run takes: a quarter of the process's descriptor limit, at least
    // 16 and at most 512.
    static std::size_t descriptorsPerRun();

    // How many batches ran, and how many command-line scanner runs they took.
    std::size_t batchesForTesting() const { return batches_; }
    std::size_t scannerRunsForTesting() const { return scannerRuns_; }

    // The parts of a batch, exchanged between the main queue and the global queue.
    struct Opened;

private:
    struct Pending {
        File file;
        Done done;
    };
    void startBatch();
    void opened(std::shared_ptr<Opened> batch);
    void startScannerRun();
    void scannerRunEnded(const process::Termination& termination);
    void finishBatch();

    Settings settings_;
    std::vector<Pending> queued_;
    std::vector<Pending> inFlight_;
    std::shared_ptr<Opened> batch_;      // the batch in flight, once its files are opened
    std::vector<std::size_t> runFiles_;  // indices (into inFlight_) of the running scanner run
    std::string runOutput_;
    std::unique_ptr<process::Process> run_;
    bool running_ = false;
    std::size_t batches_ = 0;
    std::size_t scannerRuns_ = 0;
    std::size_t listFiles_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ov
