// VigrelControlService: the daemon's side of the on-access monitor (OVVigrel). It makes the one
// monitor of the machine and is its delegate: it starts it behind the Full Disk Access probe,
// switches it off and on for the machine (each with its own right), pauses it (for 300 seconds of
// wall-clock time at most) and resumes it, answers its state, keeps the mounted volumes, decides
// about each new volume (a short on-access scan through the engine daemon, or the volume's own full
// scan), runs the monitor's on-access scans and its tripwire's system scan.
//
// Rules of this daemon:
//   - runScanForVigrelOnFiles: and runSystemScanFromVigrel are sent only by the monitor, in this
//     process; a client's call of either is refused by its row.
//   - Only root or the user at the console (platform/session) may pause the monitor: anyone else
//     could keep the machine unprotected.
//   - The Full Disk Access probe asks whether the daemon can open and read the home folder
//     (O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK) in a child process with a time limit, so a named pipe,
//     a dead network home or a hung FUSE mount costs a refusal, never a stalled queue. A caller that
//     is not root is probed for its own home only.
//   - An on-access scan starts only once the engine daemon has answered PING on its socket (asked on
//     a global queue, with a time limit); without an answer the files are logged as not scanned.
//
// Threads: the monitor, the flags' writes, the volume lists and the delegate calls belong to the
// main queue; the commands arrive on connection queues and hand their work there through a weak
// handle. getVigrelStatus reads the two flags, which are atomic, on the connection's queue.
#pragma once

#include "helper-daemon/DaemonServices.h"
#include "platform/dispatch/WallClockTimer.h"
#include "platform/error/Error.h"
#include "platform/plist/Value.h"
#include "scanning/OVVigrelDelegate.h"
#include "xpc/HelperRepliesProtocol.h"
#include "xpc/ProtocolCoding.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ov {

class OVVigrel;
struct OVVigrelEnvironment;

inline constexpr std::string_view kFullDiskAccessErrorDomain = "FDA Error";
inline constexpr std::int64_t kFullDiskAccessErrorCode = 121;
// How long the probe's child may take, and the engine daemon's answer to PING.
inline constexpr std::chrono::milliseconds kFullDiskAccessTimeLimit = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kEngineDaemonPingTimeLimit = std::chrono::seconds(5);
// A pause ends by itself after this much wall-clock time.
inline constexpr std::chrono::seconds kVigrelPauseLength{300};

// The caller text of the monitor's scans: the daemon's version text with every "Orvanta " as
// "Vigrel ". Pure.
std::string vigrelCallerText(std::string versionText);

// The Full Disk Access probe of `homeFolder` (see above): (allowed, nil) or (NO, an error of
// kFullDiskAccessErrorDomain whose text is its localized description). Any thread but the main
// queue: it waits for its child, at most kFullDiskAccessTimeLimit.
std::pair<bool, std::optional<Error>> probeFullDiskAccess(const std::optional<std::string>& homeFolder);

class VigrelControlService final : public OVVigrelDelegate,
                                   public std::enable_shared_from_this<VigrelControlService> {
public:
    VigrelControlService(const ServiceContext& context, VigrelControlOptions options);
    ~VigrelControlService() override;
    VigrelControlService(const VigrelControlService&) = delete;
    VigrelControlService& operator=(const VigrelControlService&) = delete;

    // ---- the commands (connection queues) ----
    void disableVigrelAuthorization(std::optional<Data> authorization, protocols::Reply<std::optional<Error>> reply);
    void enableVigrelAuthorization(std::optional<Data> authorization, protocols::Reply<std::optional<Error>> reply);
    void getVigrelStatus(protocols::Reply<bool, bool> reply);
    void pauseVigrel(const protocols::Caller& caller, protocols::Reply<std::optional<Error>> reply);
    void resumeVigrel(protocols::Reply<std::optional<Error>> reply);
    void checkFullDiskAccessForPath(const protocols::Caller& caller, std::optional<std::string> homeFolder,
                                    protocols::Reply<bool, std::optional<Error>> reply);

    // ---- the daemon's own operations (main queue) ----
    // Stops (or makes) the monitor, probes Full Disk Access for the first user's home, and then
    // starts it and tells the UI helper agent; returns before the probe has answered.
    void configureVigrel();
    // The monitor's mirror of the system scan (set when a scan is asked for while one runs,
    // cleared at every end), when a monitor has been made (main queue).
    void setSystemScanInProgress(bool inProgress);
    void setVigrelEnabledForAllUsers(bool enabled);
    void establishMountedVolumesList();
    void stopAllVigrelMiniScans();
    // A logout's or a sleep's pause: false, and nothing changes, when the monitor is disabled or
    // paused already; else the monitor is paused and ignores its events until resumeAfterWake.
    bool pauseUntilWake();
    void resumeAfterWake();

    // ---- OVVigrelDelegate (main queue) ----
    void runSystemScanFromVigrel() override;
    void runScanForVigrelOnFiles(std::vector<std::string> files) override;
    void volumeMounted(const Dictionary& volume) override;
    void volumeUnmounted(const Dictionary& volume) override;
    std::int64_t numberOfConcurrentVigrelScans() override;

    // ---- state (main queue, the flags any thread) ----
    bool vigrelIsPaused() const { return vigrelIsPaused_.load(); }
    bool vigrelIsDisabled() const { return vigrelIsDisabled_.load(); }
    const std::vector<std::string>& mountedVolumePaths() const { return mountedVolumePaths_; }
    const std::map<std::string, std::string>& pathsForUUID() const { return pathsForUUID_; }

private:
    void onMain(std::move_only_function<void(VigrelControlService&)> work);
    void pauseOnMain();
    void resumeOnMain();
    void probeAnswered(std::uint64_t generation, bool allowed, const std::optional<Error>& error);
    OVVigrelEnvironment monitorEnvironment() const;
    void tellUIHelper(Expected<void> (protocols::HelperRepliesProxy::*message)());

    const Paths paths_;
    const std::shared_ptr<ClientRelay> relay_;
    const VigrelControlOptions options_;

    std::unique_ptr<OVVigrel> vigrel_;
    std::atomic<bool> vigrelIsPaused_{false};
    std::atomic<bool> vigrelIsDisabled_{false};
    std::vector<std::string> mountedVolumePaths_;
    std::map<std::string, std::string> pathsForUUID_;
    // Only the latest configuration's probe decides.
    std::uint64_t configureGeneration_ = 0;
    // The timed resumes of the pauses so far; none is ever cancelled.
    std::vector<dispatch::WallClockTimer> resumeTimers_;
};

}  // namespace ov
