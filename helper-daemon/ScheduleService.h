// ScheduleService: the daemon's scheduled scans and scheduled definitions updates, run without any
// client open. It turns the users' settings into timers: one one-shot wall-clock timer per
// scheduled scan ID and user (re-armed after each run), and at most one repeating timer for the
// definitions updates.
//
// configureSchedules rebuilds everything (the daemon's start-up and every settings write run it):
//   - the update timer: the smallest positive ScheduleUpdateFrequency among the users' stored
//     settings selects it (ScheduleCalendar.h); the one already running is kept with its phase when
//     the selection is unchanged, else replaced or cancelled;
//   - the scan timers: every one is cancelled, the scan IDs' paths and settings in force are rebuilt
//     in the scan registry, and the scans are armed from the forced settings (override.plist, for
//     no user; they replace every user's) or else from each user's stored settings in the order of
//     the user list. A user's scan IDs are "System", the folders of SourceListContents ("~"
//     expanded for that user) and the mounted volumes; the paths of users handled earlier count for
//     the later ones, whose settings therefore decide a shared ID's scan settings.
// A scan ID is armed when its own ScanSettings entry has a scheduled ScheduleDay; a ScheduleTime
// that is absent or no date is the fallback 00:01 UTC (ScheduleCalendar.h).
//
// When a scan timer fires, its start runs on the main queue and the same ID and user are re-armed
// from the settings stored then, strictly after the fired slot. A fire from before the last rebuild
// is dropped. "System" starts the system scan (the main application is sent scanStarted:, the scan
// is marked as a scheduled one); any other ID runs determineAndRunScanScheduleForScanID, and a fire
// for an ID that has no path any more (a volume gone) logs and starts nothing.
//
// A scheduled folder or volume scan goes through the scan service's own checks, off the main queue:
// every AdditionalCmdLineArgs entry must be an allowed engine argument and the scan user must be
// able to read the target, else the run is skipped with "scheduled/vigrel scan error: ..." in the
// log; the scan log "Orvanta-scan.log" in the user's log folder is opened with the user's rights.
// A scan ID that is already running starts nothing, is sent to no client and is not marked; the
// refusal is logged. The forced settings run as the daemon's own user, with the run's keys
// (ScanEmail, LogCleanFiles, SuppressSummary, AdditionalCmdLineArgs, exclusions) read from the forced
// settings themselves.
//
// Threads: main queue only, but for the timers' own ticks, which only hand their work to it.
// Owned by the daemon object as a main-queue object (DaemonServices.h); the services it drives are
// held weakly.
#pragma once

#include "helper-daemon/DaemonServices.h"
#include "helper-daemon/OVGCDDispatch_source_t.h"
#include "helper-daemon/ScheduleCalendar.h"
#include "platform/dispatch/Timer.h"
#include "platform/paths/Paths.h"
#include "platform/plist/Value.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ov {

class ClientRelay;
class ScanRegistry;

class ScheduleService final : public std::enable_shared_from_this<ScheduleService> {
public:
    // One armed scan timer, as the tests see it.
    struct ArmedScan {
        std::string scanID;
        std::optional<std::string> user;  // none for the forced settings
        std::chrono::system_clock::time_point start;
        friend bool operator==(const ArmedScan&, const ArmedScan&) = default;
    };
    // The running update timer: which one, and when it fires first.
    struct ArmedDefsUpdate {
        DefsUpdateTimer timer;
        std::chrono::steady_clock::time_point firstFire;
        friend bool operator==(const ArmedDefsUpdate&, const ArmedDefsUpdate&) = default;
    };

    ScheduleService(const ServiceContext& context, ScheduleServiceParts parts);
    ~ScheduleService();
    ScheduleService(const ScheduleService&) = delete;
    ScheduleService& operator=(const ScheduleService&) = delete;

    // configureDefsUpdateSchedules, then configureScanSchedules (main queue).
    void configureSchedules();
    void configureDefsUpdateSchedules();
    void configureScanSchedules();

    // Starts the scan of the folder or volume `scanID` with the settings of `user` (none: the
    // forced settings): the on-access monitor's full scan of a new volume, and the scan timers.
    void determineAndRunScanScheduleForScanID(const std::string& scanID, const std::optional<std::string>& user);

    // ---- state, read by tests (main queue) ----
    std::vector<ArmedScan> armedScans() const;
    std::optional<ArmedDefsUpdate> armedDefsUpdate() const;

private:
    struct ScanTimer {
        std::string scanID;
        std::optional<std::string> user;
        std::chrono::system_clock::time_point start;
        OVGCDDispatch_source_t holder;
    };

    std::optional<Dictionary> settingsFor(const std::optional<std::string>& user) const;
    void configureScanScheduleForUser(const std::optional<std::string>& user, const Dictionary& settings,
                                      const std::vector<std::pair<std::string, std::string>>& volumes,
                                      Dictionary& paths, Dictionary& scanSettings);
    void determineAndSetScanSchedule(const std::string& scanID, const Dictionary& scanSettings,
                                     const std::optional<std::string>& user,
                                     std::optional<std::chrono::system_clock::time_point> firedSlot);
    void setScheduleForScanID(const std::string& scanID, std::chrono::system_clock::time_point start,
                              const std::optional<std::string>& user);
    void scanTimerFired(std::uint64_t timerID, std::uint64_t generation);
    void startScheduledScan(const std::string& scanID, const std::optional<std::string>& user);
    void runScan(const std::string& scanID, const std::optional<std::string>& user, bool scheduled);
    std::optional<std::string> pathOf(const std::string& scanID) const;

    const Paths paths_;
    const std::shared_ptr<ClientRelay> relay_;
    const ScheduleServiceParts parts_;
    const std::shared_ptr<ScanRegistry> registry_;

    // scheduledScanTimers, by a number of their own; the generation counts the rebuilds.
    std::map<std::uint64_t, ScanTimer> scanTimers_;
    std::uint64_t nextTimerID_ = 1;
    std::uint64_t generation_ = 0;
    // defsUpdateDailyTimerSource / 6hourly / 12hourly: the one that exists.
    std::optional<DefsUpdateTimer> defsUpdateTimerKind_;
    std::chrono::steady_clock::time_point defsUpdateFirstFire_;
    dispatch::Timer defsUpdateTimer_;
};

}  // namespace ov
