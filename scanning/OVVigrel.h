// OVVigrel: the on-access monitor. It watches the file system for files that are created, renamed
// or modified, holds each back until its size has stopped changing and hands the settled files to
// its delegate in batches; it arms a tripwire when a launch folder changes, which asks the delegate
// for a system scan; and it follows external volumes as they are mounted, moved and unmounted.
//
// The helper daemon makes one and keeps it for the life of the process. Main queue only (the queue
// of its environment): construction, watching, the event handlers, the volume reports, the two
// timers and every delegate call run there. vigrelPaused and systemScanInProgress may be read and
// written from any thread. It never changes a watched file and never follows a link to find one.
#pragma once

#include "foundation/exclusions/OVPathClasses.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/Timer.h"
#include "platform/fsevents/EventStream.h"
#include "platform/notifications/NotificationCenter.h"
#include "platform/paths/Paths.h"
#include "platform/plist/Value.h"
#include "platform/regex/Regex.h"
#include "platform/volumes/Volumes.h"
#include "scanning/OVVigrelDelegate.h"
#include "scanning/OVVigrelVolumeSource.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ov {

// The local notification that carries a volume change, and its user-info keys.
inline constexpr std::string_view kDisksChangedNotification = "Disks Changed";
inline constexpr std::string_view kDisksChangedBSDNameKey = "BSDName";
inline constexpr std::string_view kDisksChangedUUIDKey = "UUID";
inline constexpr std::string_view kDisksChangedPathKey = "Path";

// The expressions' limit per match, in ICU's steps: a user's runaway pattern costs at most this
// per event and then counts as no match.
inline constexpr std::int32_t kVigrelExpressionTimeLimit = 20;

// One expression of a watched folder's exclusions, compiled on its own so that a bad one costs
// only itself. It applies to the paths at or below its scope (every path when the scope is
// empty): a user's expressions stay within that user's scan target.
struct VigrelExclusionExpression {
    std::string expression;
    std::string scope;
    std::string user;  // whose settings it came from; empty for the fixed lists

    friend bool operator==(const VigrelExclusionExpression&, const VigrelExclusionExpression&) = default;
};

// The exclusions of one watched folder (the design's exclusion entry), and who made it.
struct VigrelWatchEntry {
    enum class OriginKind {
        Fixed,       // a system folder of the fixed lists: no user's settings remove it
        Volume,      // a mounted volume that some user's settings want watched
        UserFolder,  // a user's scan target outside every other watched folder
    };
    OriginKind origin = OriginKind::Fixed;
    // Never reported by the folder's stream ("Excluded URLs").
    std::vector<fsevents::Exclusion> excludedURLs;
    // Dropped by the event handler when one matches a whole path ("Excluded RegEx").
    std::vector<VigrelExclusionExpression> excludedRegEx;
    // The users whose settings made the entry, want the volume watched, or merged a target into it.
    std::set<std::string> owners;

    friend bool operator==(const VigrelWatchEntry&, const VigrelWatchEntry&) = default;
};

// What the monitor reads and where it sends things; tests replace what they must control.
struct OVVigrelEnvironment {
    // Settings, product folders, and the machine's users (its etc root).
    Paths paths = Paths::system();
    // The queue the monitor lives on; the main queue when null.
    dispatch::Queue* queue = nullptr;
    // The machine's path classes; the shared instance's when null.
    const OVPathClasses* pathClasses = nullptr;
    // Where "Disks Changed" is posted and observed; the default centre when null.
    NotificationCenter* notifications = nullptr;
    // Starts one event stream; fsevents::startEventStream when empty.
    std::function<Expected<std::unique_ptr<fsevents::EventStream>>(dispatch::Queue&, fsevents::StreamOptions,
                                                                   fsevents::Handler)>
        startStream;
    // The volumes; the system's when null.
    std::unique_ptr<OVVigrelVolumeSource> volumeSource;
    // The system folders watched with the fixed exclusions, and those watched without them; the
    // lists of Paths when not given.
    std::optional<std::vector<std::string>> watchedFolders;
    std::optional<std::vector<std::string>> unexcludedFolders;
    // Where scans make their private folders ("Orvanta…"); $TMPDIR when absolute, else /tmp.
    std::filesystem::path temporaryParent;
    std::chrono::milliseconds latency{3000};
    fsevents::Mechanism mechanism = fsevents::Mechanism::Automatic;
    // The 1.0 s waiting-list tick and the 10.0 s tripwire tick; tests call the ticks themselves.
    bool startTimers = true;
};

class OVVigrel {
public:
    using WatchList = std::map<std::string, VigrelWatchEntry>;

    // A monitor with its fixed exclusions, timers and volume tracking in place, not yet watching.
    // When mounts cannot be followed it logs "Failed to create Disk Arbitration session." and has
    // no volume tracking.
    OVVigrel(OVVigrelDelegate& delegate, OVVigrelEnvironment environment = {});
    ~OVVigrel();
    OVVigrel(const OVVigrel&) = delete;
    OVVigrel& operator=(const OVVigrel&) = delete;

    // Rebuilds the watch list from the volumes, the fixed folders and every user's scan targets and
    // starts one stream per watched folder. False (nothing watches) when the global VigrelEnabled
    // setting is off.
    bool startWatching();
    // Pauses, and disposes of every stream.
    void stopWatching();
    // The "Disks Changed" observer: tracks the disk's mount path and tells the delegate about
    // mounts, moves and unmounts.
    void volumesChanged(const Dictionary& userInfo);
    // True when the volume mounted at the path must not get a stream of its own.
    bool shouldAvoidMonitoringVolumeAtURL(std::string_view volumePath);

    // The waiting list and the tripwire.
    void addToWaitingList(const std::string& path);
    void removeFromWaitingList(const std::string& path);
    // One tick of the waiting list (every 1.0 s).
    void updateSizesInWaitingList();
    // One tick of the tripwire (every 10.0 s).
    void checkIfTripWireTriggeredAndRunSystemScan();

    bool vigrelPaused() const { return vigrelPaused_.load(); }
    void setVigrelPaused(bool paused) { vigrelPaused_.store(paused); }
    bool systemScanInProgress() const { return systemScanInProgress_.load(); }
    // Cleared by the daemon's system scan service when the scan has reported its results.
    void setSystemScanInProgress(bool inProgress) { systemScanInProgress_.store(inProgress); }
    bool vigrelScanVolumes() const { return vigrelScanVolumes_; }
    bool systemScanTripwireTriggered() const { return systemScanTripwireTriggered_; }
    const std::string& systemScanTripwireTriggeredByPath() const { return systemScanTripwireTriggeredByPath_; }

    // Whether streams exist (the design's eventsMonitor is not nil), and their number.
    bool isWatching() const { return eventsMonitor_.has_value(); }
    std::size_t numberOfEventStreams() const { return eventsMonitor_ ? eventsMonitor_->size() : 0; }
    // Tests: every stream has its watches in place.
    bool streamsAreWatchingForTesting() const;
    const WatchList& theWatchList() const { return theWatchList_; }
    const std::vector<fsevents::Exclusion>& rootExcludeList() const { return rootExcludeList_; }
    const std::string& rootExcludeRegEx() const { return rootExcludeRegEx_; }
    const std::vector<std::string>& rootAddBackIn() const { return rootAddBackIn_; }
    const std::unordered_map<std::string, std::uint64_t>& waitingList() const { return waitingList_; }
    const std::vector<std::string>& readyList() const { return readyList_; }
    const std::map<std::string, std::string>& mountedVolumePathsFromBSDName() const
    {
        return mountedVolumePathsFromBSDName_;
    }
    // What every stream leaves out whatever the settings: the product's own folders and the
    // engine's and scans' temporary files.
    const std::vector<fsevents::Exclusion>& productExclusions() const { return productExclusions_; }

    // Whether a change at `path` arms the tripwire: inside a launch folder (the system's, or one
    // below a user's home) and not one of the product's own jobs, recognised by exact file name.
    bool isTripwirePath(std::string_view path) const;

private:
    struct CompiledTest {
        std::shared_ptr<const regex::IcuRegex> regex;
        std::string scope;
        std::shared_ptr<bool> timeoutLogged;
    };
    struct StreamTests {
        std::vector<CompiledTest> tests;
    };

    void buildFixedExclusions();
    std::vector<std::filesystem::path> homesOfMachine() const;
    void handleEvents(const StreamTests& tests, std::vector<fsevents::Event> batch);
    void handleEvent(const StreamTests& tests, const fsevents::Event& event);
    void addUsersTargets(WatchList& watchList);
    // The users whose settings want the volume watched; `avoid` when it must get no stream (not
    // tracked, not mounted, refused by the disk filter, or nobody wants it).
    std::set<std::string> usersWantingVolume(std::string_view volumePath, const std::vector<volumes::Volume>& volumes,
                                             bool& avoid);
    void diskArbitrationCallback(const volumes::MountEvent& event);
    void postToDelegate(std::function<void(OVVigrelDelegate&)> call);
    dispatch::Queue& queue() const { return *queue_; }

    OVVigrelDelegate& delegate_;
    OVVigrelEnvironment environment_;
    dispatch::Queue* queue_;
    NotificationCenter* notifications_;
    const OVPathClasses* pathClasses_;
    std::unique_ptr<OVVigrelVolumeSource> volumeSource_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    std::atomic<bool> vigrelPaused_{false};
    std::atomic<bool> systemScanInProgress_{false};
    bool vigrelScanVolumes_ = false;
    bool systemScanTripwireTriggered_ = false;
    std::string systemScanTripwireTriggeredByPath_;

    std::optional<std::vector<std::unique_ptr<fsevents::EventStream>>> eventsMonitor_;
    WatchList theWatchList_;
    std::vector<fsevents::Exclusion> rootExcludeList_;
    std::string rootExcludeRegEx_;
    std::shared_ptr<const regex::IcuRegex> rootExcludeTest_;
    std::vector<std::string> rootAddBackIn_;
    std::vector<fsevents::Exclusion> productExclusions_;
    std::vector<std::string> launchFolders_;
    std::set<std::string> productJobNames_;
    std::string engineTemporaryFolder_;

    std::unordered_map<std::string, std::uint64_t> waitingList_;
    std::vector<std::string> readyList_;
    dispatch::Timer dispatchTimer_;
    dispatch::Timer systemScanTimer_;

    bool volumeTracking_ = false;
    std::map<std::string, std::string> mountedVolumePathsFromBSDName_;
    NotificationCenter::Observation disksChangedObservation_;
};

// The disk filter: whether a volume's disk may be reported at all. Every failing test logs its
// line; an internal disk (neither removable nor an image), a system folder, a network volume, a
// snapshot, a Preboot volume (but on an image), an audio CD, a disk without a device name, and a
// volume that is neither a whole disk nor a partition are refused.
bool isDiskAcceptableForMonitoring(const volumes::Volume& volume);

// The device name of a volume's disk ("sdb1" for /dev/sdb1); empty without a /dev source.
std::string bsdNameOfVolume(const volumes::Volume& volume);

}  // namespace ov
