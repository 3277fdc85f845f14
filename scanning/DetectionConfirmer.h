// Confirms the engine's detections before anything acts on them. A file name may hold a line
// break, and the engine prints names as they are, so a crafted name can make the scanner's output
// show a line that looks like the detection of another, clean file. A detection is believed only
// when the engine, asked about that one file, reports the same signature for it.
//
// The engine daemon is asked first when its socket answers: the file is opened here (never
// following a symbolic link), checked to be a regular file and handed to the daemon as a
// descriptor, so the verdict is about exactly the file that was opened. Without a daemon the
// command-line scanner is run once over a list of the files waiting, with the scan's own
// detection settings; files that arrive while it runs wait for the next run, so a scan with many
// detections pays one database load per batch, not per file.
//
// Owned by one OVScanner; main queue only. Verdicts are delivered on the main queue in the order
// the files were submitted. The engine work runs on a global queue and touches nothing here;
// destroying the confirmer drops the verdicts still due.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ov {

class DetectionConfirmer {
public:
    struct Settings {
        std::filesystem::path clamscan;              // the command-line scanner
        std::vector<std::string> detectionArguments; // the scan's detection settings (detectionAffectingArguments)
        std::optional<std::filesystem::path> clamdSocket;  // the engine daemon to ask first; none to skip it
        std::filesystem::path workFolder;            // private folder for the list files
        std::filesystem::path workingDirectory = "/";  // the scanner's: a private, empty folder
        std::vector<std::string> environment;        // of the scanner process
    };
    struct Candidate {
        std::string path;       // bytes, absolute
        std::string signature;  // without ".UNOFFICIAL"
    };
    using Verdict = std::move_only_function<void(bool confirmed)>;

    explicit DetectionConfirmer(Settings settings);
    ~DetectionConfirmer();
    DetectionConfirmer(const DetectionConfirmer&) = delete;
    DetectionConfirmer& operator=(const DetectionConfirmer&) = delete;

    void confirm(Candidate candidate, Verdict verdict);
    bool isIdle() const { return !running_ && queued_.empty(); }

    // How many batches ran, and how many of them needed the command-line scanner.
    std::size_t batchesForTesting() const { return batches_; }
    std::size_t scannerRunsForTesting() const { return scannerRuns_; }

private:
    struct Pending {
        Candidate candidate;
        Verdict verdict;
    };
    void startBatch();
    void batchFinished(std::vector<bool> confirmed, bool usedScanner);

    Settings settings_;
    std::vector<Pending> queued_;
    std::vector<Pending> inFlight_;
    bool running_ = false;
    std::size_t batches_ = 0;
    std::size_t scannerRuns_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace ov
