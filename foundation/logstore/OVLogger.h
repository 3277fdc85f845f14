// The scan-log store: the history of scans, detected items and definitions updates, kept in the
// file "Orvanta-logs.orvt" in the product's Logs folder (one SQLite database, see LogStoreFile).
//
// Only the helper daemon writes, through its one read-write instance (sharedInstance), which
// lives as long as the process. Every reader, the daemon's own look-ups included, makes a new
// read-only instance for each use; a read-only instance never creates, moves or changes the file.
//
// Threads: the write operations may be called on any thread. They issue log IDs at once on the
// caller's thread, under the counters' lock (the one lock of the system), and do all their store
// work later on the instance's queue (the main queue unless injected), in call order; every
// write but the two inserts ends with saveLogDB. Changes wait in the instance's pending set until
// a save writes all of them in one transaction. Queries read the file on the caller's thread
// and do not see unsaved changes; a read-only instance belongs to the thread that made it, and
// the read-write instance is queried on its queue only. An on-access scan lives in memory until
// it ends and is stored only when it found malware.
//
// The failures of opening, fetching and saving are logged here with the store's texts; queries
// also return them. Saving never blocks on a bad record: an invalid record is logged and left
// out, and the rest is saved.
#pragma once

#include "foundation/logstore/OVLoggerDefsUpdateEvent.h"
#include "foundation/logstore/OVLoggerDelegate.h"
#include "foundation/logstore/OVLoggerInfectedItem.h"
#include "foundation/logstore/OVLoggerScanEvent.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/error/Error.h"
#include "platform/plist/Value.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

inline constexpr std::string_view kLogStoreFileName = "Orvanta-logs.orvt";
// The keys of an entry of vigrelScansInProgress.
inline constexpr std::string_view kVigrelScannedItemPathKey = "scannedItemPath";
inline constexpr std::string_view kVigrelVersionStringKey = "versionString";
inline constexpr std::string_view kVigrelDateKey = "date";

struct OVLoggerOptions {
    std::filesystem::path storeFile;
    bool readOnly = true;
    // The clock that dates records and pruning; Date::now when empty.
    std::function<Date()> clock;
    // Where the write operations do their store work; the main queue when null.
    dispatch::Queue* queue = nullptr;
};

class OVLogger {
public:
    using PruneReply = std::move_only_function<void(std::optional<Error>)>;

    // The store file in the product's Logs folder.
    static std::filesystem::path defaultStoreFile();
    // The process's read-write instance on the default file, made on first use (thread-safely)
    // and kept until the process ends.
    static OVLogger& sharedInstance();
    // New read-only instances, on the default file or on the given one.
    static std::unique_ptr<OVLogger> sharedInstanceReadOnly();
    static std::unique_ptr<OVLogger> sharedInstanceReadOnlyFromPath(const std::filesystem::path& storeFile);
    // An instance on any file. It always exists; when the file cannot be opened it has no store
    // (storeError says why), its queries fail and its saves fail, and its counters start at 1.
    static std::unique_ptr<OVLogger> create(OVLoggerOptions options);
    ~OVLogger();
    OVLogger(const OVLogger&) = delete;
    OVLogger& operator=(const OVLogger&) = delete;

    bool isReadOnly() const;
    bool hasStore() const;
    const std::optional<Error>& storeError() const;

    // ---- log IDs (read-write instance; any thread)
    std::int64_t nextScanID();
    std::int64_t nextDefsUpdateID();
    // The counters' seeds as read from the store: the stored counter when the metadata vouches
    // for it and it is not below 1 or a stored ID, else the highest existing ID + 1. These read
    // the file: on the read-write instance, call them on its queue.
    std::int64_t nextScanIDFromDB();
    std::int64_t nextDefsUpdateIDFromDB();
    // Highest logID of the records; 0 when there are none or the query fails.
    std::int64_t maxExistingScanID();
    std::int64_t maxExistingDefsUpdateID();

    // ---- saving (instance's queue)
    // Stores the counters with the pending changes in one transaction and tells the delegate;
    // with no pending changes it writes nothing and tells no one.
    void saveLogDB();
    void setDelegate(OVLoggerDelegate* delegate);
    bool hasChanges() const;
    // The failure of the latest save that had changes; empty after one that succeeded.
    const std::optional<Error>& lastSaveError() const;
    // On-access scans not yet stored, by the decimal text of their log ID.
    const Dictionary& vigrelScansInProgress() const;

    // ---- writes (read-write instance; any thread; the work runs on the instance's queue)
    // A result below 0 or a duration of 0 or below leaves the field unchanged; a 16-bit field
    // given a value outside its range keeps its value, with a log line.
    std::int64_t insertScanEventForItem(std::optional<std::string> scannedItemPath,
                                        std::optional<std::string> versionString, bool isVigrel);
    void updateScanEvent(std::int64_t logID, std::int32_t scanResult, std::int64_t scanDuration);
    void insertInfectedItemForScanEvent(std::int64_t scanEventID, std::optional<std::string> currentPath,
                                        std::optional<std::string> originalPath, std::int64_t currentState,
                                        std::optional<std::string> displayName,
                                        std::optional<std::string> infectionName,
                                        std::optional<std::string> systemInfectionID,
                                        std::optional<std::string> infectedItemID);
    void updateInfectedItemWithID(std::string infectedItemID, std::optional<std::string> currentPath,
                                  std::int64_t currentState);
    std::int64_t insertDefsUpdateEventWithExistingDBVersionString(std::optional<std::string> versionBefore);
    // Absent or empty texts leave their fields unchanged.
    void updateDefsUpdateEvent(std::int64_t logID, std::int32_t result, std::int64_t duration,
                               std::optional<std::string> versionAfter, std::optional<std::string> notableMessages);
    // Deletes every record dated at or before now - days x 86400 s, each type by its own date;
    // the reply runs on the instance's queue when done, with the failure to read or write the store.
    void pruneLogEntriesOlderThan(std::uint64_t days, PruneReply reply);

    // ---- queries (any instance)
    [[nodiscard]] Expected<std::vector<OVLoggerScanEvent>> getAllScanEvents();
    [[nodiscard]] Expected<std::vector<OVLoggerScanEvent>> getAllScanEventsAscending(bool ascending,
                                                                                     std::optional<Date> fromDate,
                                                                                     std::optional<Date> toDate);
    // Both bounds inclusive; with limit > 0 only the last `limit` records of the sorted list.
    [[nodiscard]] Expected<std::vector<OVLoggerScanEvent>> getScanEventsAscending(bool ascending,
                                                                                  std::optional<Date> fromDate,
                                                                                  std::optional<Date> toDate,
                                                                                  std::uint64_t limit);
    // The newest scan of exactly this path, or none.
    [[nodiscard]] Expected<std::optional<OVLoggerScanEvent>> getLastScanForPath(std::string_view path);
    [[nodiscard]] Expected<std::vector<OVLoggerInfectedItem>> getInfectedItemsForScanEventID(std::int64_t scanEventID);
    [[nodiscard]] Expected<std::vector<OVLoggerInfectedItem>> getInfectedItemsForSystemInfectionID(
        std::string_view systemInfectionID);
    [[nodiscard]] Expected<std::optional<OVLoggerInfectedItem>> getInfectedItemWithID(std::string_view infectedItemID);
    // Every item whose current state is `state`, oldest detection first.
    [[nodiscard]] Expected<std::vector<OVLoggerInfectedItem>> getInfectedItemsInState(std::int16_t state);
    [[nodiscard]] Expected<std::vector<OVLoggerDefsUpdateEvent>> getAllDefsUpdateEvents();
    [[nodiscard]] Expected<std::vector<OVLoggerDefsUpdateEvent>> getAllDefsUpdateEventsAscending(
        bool ascending, std::optional<Date> fromDate, std::optional<Date> toDate);
    [[nodiscard]] Expected<std::vector<OVLoggerDefsUpdateEvent>> getAllDefsUpdateEventsAscending(
        bool ascending, std::optional<Date> fromDate, std::optional<Date> toDate, std::uint64_t limit);
    // The date of the newest update whose result is 1 (definitions updated), or none.
    [[nodiscard]] Expected<std::optional<Date>> getDateOfLatestDefsUpdateEvent();

    // The instance's state; defined in OVLogger.cpp.
    struct Core;

private:
    explicit OVLogger(std::shared_ptr<Core> core);

    // Shared with the queued work, which holds it weakly and does nothing once the logger is gone.
    std::shared_ptr<Core> core_;
};

}  // namespace ov
