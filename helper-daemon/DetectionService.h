// DetectionService: what becomes of every detection of a scan that runs in the daemon (filtered,
// turned into an item, quarantined or left, recorded in the log store and told to the clients),
// the file services the clients use on detected items (trash, move, emptying the quarantine
// folder), the item-record commands and the store's pruning, and the ignored signatures and
// trusted developer lists that the filters use. A running scan's detections are listed in the scan
// registry that the scan service owns and hands it. Owned by the daemon object as a main-queue
// object (DaemonServices.h).
//
// Threads: the handling of detections and the lists belong to the main queue. What a detection's
// handling learns from the file system and the stores (the package around the file, its
// signature, its state, the restored-item test, the on-access setting) is gathered first on the
// serial queue "OrvantaHelperTool.DetectionFacts", in arrival order: the detected file belongs to
// a user who may have replaced it since the engine read it, by a named pipe, a link or a huge
// file, and none of that may hold the main queue. The detected file is opened there once, never
// through a link and without blocking, and its signature read from that descriptor; a file that
// is no longer a regular file is recorded as gone and never moved. A quarantine move begins only
// once the item's record, state "moving", is saved, and ends by updating it, so that a crash at any
// step is settled at the next start (reconcileQuarantine, QuarantineReconciliation.h). Quarantine
// moves to another file system run on one serial queue of their own, in arrival order; each part
// hands the rest of the handling back to the main queue, through a weak handle of the service. The
// commands arrive on connection queues and touch only the file system and the log store (whose
// work runs on the main queue). Each scan's detections are counted until their handling has
// ended, so that the scan's end waits for them (whenDetectionsHandled).
// The daemon's own quarantine moves are its own act; the commands act only within what their
// caller may do (its own files and its own items in the quarantine folder, unless it is root or
// an administrator). No file operation follows a symbolic link to a folder (FileServices.h).
#pragma once

#include "foundation/exclusions/OVPathClasses.h"
#include "helper-daemon/DaemonServices.h"
#include "helper-daemon/DetectionFilterLists.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/error/Error.h"
#include "platform/paths/Paths.h"
#include "platform/plist/Value.h"
#include "scanning/OVInfectedItem.h"
#include "xpc/ProtocolCoding.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace ov {

class CallerAuthority;
class ClientRelay;
class OVLogger;
class ScanRegistry;

class DetectionService final : public std::enable_shared_from_this<DetectionService> {
public:
    // The attribute (after "user.") that holds the item ID on every item the daemon quarantined:
    // the build's vendor prefix followed by ".orvanta.iiid".
    static std::string itemIDAttributeName();

    // Loads the filter lists once, at once: nothing is served yet while the daemon object is
    // being made.
    DetectionService(const ServiceContext& context, std::shared_ptr<ScanRegistry> registry, MalwareReport report);
    ~DetectionService();
    DetectionService(const DetectionService&) = delete;
    DetectionService& operator=(const DetectionService&) = delete;

    // A detection of a running scan (any queue): the handling runs on the main queue.
    void infectionFound(const std::string& line, const std::string& scanID, std::int64_t scanLogID);
    // Runs `then` once every detection of `scanID` handed in so far has been handled to its end:
    // filtered, or listed, moved or left, its record saved, reported and told. At once when none
    // is outstanding, else on the main queue after the last. Main queue.
    void whenDetectionsHandled(const std::string& scanID, std::move_only_function<void()> then);

    // Settles what a crash left of quarantine moves (QuarantineReconciliation.h). The daemon's
    // start, before anything is served.
    void reconcileQuarantine();

    // Reloads the ignored signatures and trusted developer IDs from the definitions (any queue):
    // the definitions are read off the main queue and the lists swapped on it
    // (DetectionFilterLists.h).
    void updateIgnoredSigsAndFPList();

    // ---- the commands (connection queues) ----
    void trashFile(const protocols::Caller& caller, std::filesystem::path file,
                   protocols::Reply<std::optional<std::filesystem::path>, std::optional<Error>> reply);
    // The caller's own item only, out of and into folders it may write or the quarantine folder,
    // unless it is root or an administrator (asked only when the rest fails).
    void moveFile(const protocols::Caller& caller, std::filesystem::path source, std::filesystem::path destination,
                  protocols::Reply<std::optional<Error>> reply);
    void emptyQuarantineDir(const protocols::Caller& caller, std::filesystem::path folder,
                            protocols::Reply<std::optional<Error>> reply);
    void logInfectedItemForScanEvent(std::int64_t scanLogID, std::string currentPath, std::string originalPath,
                                     std::int64_t currentState, std::string displayName, std::string infectionName,
                                     std::optional<std::string> systemInfectionID, std::string infectedItemID);
    void logUpdateInfectedItemWithID(std::string infectedItemID, std::string currentPath, std::int64_t currentState,
                                     protocols::Reply<std::optional<Error>> reply);
    // Removes the records older than `days` days from the log store (root or an administrator
    // only, by the command's row); replies the store's failure.
    void pruneLogEntriesOlderThan(std::uint64_t days, protocols::Reply<std::optional<Error>> reply);

    // ---- state, read by tests (main queue) ----
    const DetectionFilterLists& filterListsForTesting() const { return filterLists_; }

private:
    // What the facts queue learned about one detection.
    struct Facts {
        std::filesystem::path path;  // the detected file, or the package around it
        std::string signature;
        bool virtualMachineImage = false;
        bool looksLikeEmail = false;
        // The detected file (not a package) is no longer a regular file at its path.
        bool replaced = false;
        // The device and inode of the detected file as it was looked at (not for a package).
        std::optional<std::pair<dev_t, ino_t>> identity;
        OVInfectedItemState state = OVInfectedItemState::NotActioned;
        bool restored = false;
        bool vigrelQuarantineDisabled = false;
    };
    // The values one detection carries through its handling.
    struct Detection {
        std::string line;
        std::string scanID;
        std::int64_t scanLogID = 0;
        std::string signature;
        bool onAccess = false;
        bool restored = false;
        bool vigrelQuarantineDisabled = false;
        std::shared_ptr<OVInfectedItem> item;
        std::optional<std::pair<dev_t, ino_t>> identity;
    };
    enum class TellKind { MovedRouting, UIHelper, Nobody, MainApp };

    // The detections of a scan whose handling has not ended, and what waits for them.
    struct Outstanding {
        std::size_t count = 0;
        std::vector<std::move_only_function<void()>> waiting;
    };

    void gatherFacts(const std::string& line, const std::string& scanID, std::int64_t scanLogID);
    // One detection of `scanID` has been handled to its end (any queue): a unit queued on the main
    // queue counts it, and when it was the scan's last runs what waits for them.
    void detectionEnded(const std::string& scanID);
    // Facts queue: nullopt when the detection ends there (filtered, with its log line).
    std::optional<Facts> factsOf(const std::string& line, const std::string& scanID,
                                 const std::vector<std::string>& ignoredSigs,
                                 const std::vector<std::string>& trustedIDs);
    void handleDetection(const std::string& line, const std::string& scanID, std::int64_t scanLogID, Facts facts);
    void quarantine(Detection detection);
    void moveIntoQuarantine(Detection detection, const std::filesystem::path& source);
    void afterMove(Detection detection, Expected<std::filesystem::path> moved);
    // Records (unless the record exists already), reports and tells.
    void finish(const Detection& detection, TellKind tell, bool recorded = false);
    void updateListedItem(const Detection& detection);
    bool isRestoredItem(const std::filesystem::path& path, const std::string& pathText) const;
    // Facts queue.
    const OVPathClasses& pathClasses();
    // Why the caller may not move `source` to `destination` by what it may do itself; nullopt
    // when it may.
    std::optional<Error> refusalOfMove(const protocols::Caller& caller, const std::filesystem::path& source,
                                       const std::filesystem::path& destination) const;

    const Paths paths_;
    const std::shared_ptr<ClientRelay> relay_;
    const std::shared_ptr<const CallerAuthority> authority_;
    const std::shared_ptr<OVLogger> logger_;
    const std::shared_ptr<ScanRegistry> registry_;
    const MalwareReport report_;
    std::unique_ptr<dispatch::SerialQueue> factsQueue_;
    std::unique_ptr<dispatch::SerialQueue> moveQueue_;
    DetectionFilterLists filterLists_;
    // Facts queue.
    std::optional<OVPathClasses> pathClasses_;
    // Main queue: by scan ID.
    std::map<std::string, Outstanding> outstanding_;
};

}  // namespace ov
