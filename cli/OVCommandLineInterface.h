// OVCommandLineInterface: Quarn's one controller. It makes the authorization form and registers
// the daemon's rights at start, walks the command line and dispatches each option, sends the
// daemon's commands over the one connection (client::HelperToolConnection), prints the answers
// and the daemon's call-backs on the terminal, and decides the exit status. The same object is
// the daemon's call-back target on the connection and the satellite client's delegate.
//
// One instance lives for the whole run; it is never destroyed (work on other queues may still
// reach it while the process ends). Start-up, the walk and the commands run on the main queue;
// replies and call-backs arrive on the connection's queue and print from there. The process ends
// when an exit status is decided: exits are posted to the main queue and the first one wins; the
// walk's own exits take effect at once. In satellite mode replies and call-backs end nothing.
#pragma once

#include "cli/satellite/OVSatelliteServerDelegate.h"
#include "cli/PolkitTextAgent.h"
#include "cli/SatelliteLink.h"
#include "client/HelperToolConnection.h"
#include "platform/security/authorization/ExternalForm.h"
#include "xpc/HelperRepliesProtocol.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ov::cli {

// The caller text the daemon records for a system scan started here.
inline constexpr std::string_view kCommandLineCallerApp = "Command Line Tool";
// The day count of --prune-logs without one.
inline constexpr std::uint64_t kDefaultPruneDays = 120;

class OVCommandLineInterface final : public protocols::HelperRepliesProtocol, public OVSatelliteServerDelegate {
public:
    struct Options {
        std::filesystem::path socket = client::helperToolSocket();
        // polkit's text agent, run for the commands an administrator may have to authenticate.
        std::filesystem::path textAgent;
    };

    explicit OVCommandLineInterface(Options options);
    OVCommandLineInterface(const OVCommandLineInterface&) = delete;
    OVCommandLineInterface& operator=(const OVCommandLineInterface&) = delete;

    // Start-up, then the main loop until an exit status is decided; returns that status. Main
    // thread. `arguments` holds the program path at index 0.
    int runWithArgCount(std::size_t count, std::vector<std::string> arguments);
    // The walk over the arguments (main queue, once connected).
    void continueProcessingArgc(std::size_t count, const std::vector<std::string>& arguments);

    // ---- the commands (main queue) ----
    void doGetVersion();
    void doUpdateDefsShouldRemoveExistingDB(bool removeExistingDB) override;
    void installDatabaseManually(std::string containerPath);
    void doQuickScan();
    void doQuickScanWithReply(QuickScanReply reply) override;
    void pruneLogEntriesOlderThan(std::uint64_t days);
    void removeOldLoginItems();

    // ---- HelperRepliesProtocol (the connection's queue) ----
    void scanStarted(std::string scanID) override;
    void scanStartedWithPath(std::string scanID, std::optional<std::string> path) override;
    void scanFinishedWithStatus(std::string scanID, protocols::Number status) override;
    void scanCrashed(std::string scanID, Error error) override;
    void updateProgressForSystemScanWithPercentDone(double percentDone, std::string message) override;
    void systemScanFinishedWithResults(std::optional<Dictionary> results) override;
    void updateProgressForDefsUpdateWithPercentDone(protocols::Number percentDone,
                                                    std::optional<std::string> message) override;
    void defsUpdateFinishedWithResult(std::uint64_t result) override;
    void defsUpdateFailed() override;
    void determineIfSatellite(protocols::Reply<std::optional<Error>, bool> reply) override;

private:
    using CommandBlock = client::HelperToolConnection::CommandBlock;

    // Ends the process with `status` (any thread): posted to the main queue, where the first wins.
    void exitWith(int status);
    // The same, decided at once (main queue): a later exit, posted or not, changes nothing.
    void finish(int status);
    // exitWith unless in satellite mode.
    void exitUnlessSatellite(int status);
    // The proxy error of a request: printed; the process ends with 4 when the daemon could not be
    // reached (not in satellite mode), and is left to the connection's handlers when the
    // connection ended under the request.
    void proxyError(const Error& error, bool wasConnected);
    // Runs `block` on the connection, after polkit's text agent has registered when an
    // administrator may have to authenticate for it and a person can answer at this terminal.
    void runCommand(bool mayPrompt, CommandBlock block);
    void printUsage() const;
    void walkLogListing(const std::vector<std::string>& typed, const std::vector<std::string>& lowered);

    Options options_;
    authorization::ExternalForm authorization_{};
    std::unique_ptr<client::HelperToolConnection> channel_;
    // Known from the command line before connecting, since the daemon asks as soon as it accepts.
    std::atomic<bool> isSatellite_{false};
    // Owned on the main queue, read by the call-backs.
    std::unique_ptr<SatelliteClient> satelliteServer_;
    std::atomic<SatelliteClient*> satellite_{nullptr};
    std::unique_ptr<PolkitTextAgent> textAgent_;
    // Main queue.
    std::optional<int> exitStatus_;
    bool dispatchedCommand_ = false;
};

}  // namespace ov::cli
