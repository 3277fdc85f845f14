// The scan-log store's file: one SQLite database with a table per record type and a metadata
// table, marked with an application id and a schema version. This class opens it (checking that
// it is a readable store, and moving an unreadable one aside when opened read-write), runs the
// queries and writes a whole change set in one transaction. OVLogger owns one per instance.
//
// Read-write: the file is created with mode 0644, runs in WAL mode with a persistent WAL file
// (readers without write access to the folder can open it whether or not the writer runs),
// synchronous=NORMAL and a busy timeout; the database, -wal and -shm files get mode 0644
// explicitly, whatever the process's umask. Read-only: SQLITE_OPEN_READONLY; never creates,
// moves, deletes or changes the file. Not thread-safe: one thread uses an instance at a time.
#pragma once

#include "foundation/logstore/OVLoggerDefsUpdateEvent.h"
#include "foundation/logstore/OVLoggerInfectedItem.h"
#include "foundation/logstore/OVLoggerScanEvent.h"
#include "foundation/data/SqliteDatabase.h"
#include "platform/error/Error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

inline constexpr std::string_view kLogStoreErrorDomain = "ov.logstore";
// "OVLG": marks a database as this product's scan-log store.
inline constexpr std::int32_t kLogStoreApplicationID = 0x4F564C47;
inline constexpr std::int64_t kLogStoreSchemaVersion = 1;

enum class LogStoreErrorCode : std::int64_t {
    NotAStore = 1,    // not a database of this layout (the read-write open moves it aside)
    NewerSchema = 2,  // a store of this product with a newer schema: left alone
    Unremovable = 3,  // an unreadable file that could be neither moved aside nor deleted
};

// A record as it is in the file, with the row that holds it.
template <class Record>
struct StoredRecord {
    std::int64_t row = 0;
    Record record;
};

// Everything one save writes. Prunes run first (they were asked for before anything still
// pending could have been made), then row deletions, updates and inserts.
template <class Record>
struct LogStoreEntityChanges {
    std::optional<Date> pruneOnOrBefore;  // delete every record dated at or before this
    std::vector<std::int64_t> deletedRows;
    std::vector<StoredRecord<Record>> updated;
    std::vector<Record> inserted;

    bool empty() const { return !pruneOnOrBefore && deletedRows.empty() && updated.empty() && inserted.empty(); }
};

struct LogStoreChanges {
    LogStoreEntityChanges<OVLoggerScanEvent> scanEvents;
    LogStoreEntityChanges<OVLoggerInfectedItem> infectedItems;
    LogStoreEntityChanges<OVLoggerDefsUpdateEvent> defsUpdateEvents;
    std::int64_t nextUnusedScanID = 0;
    std::int64_t nextUnusedDefsUpdateID = 0;
};

// The counters kept in the metadata table.
struct LogStoreCounters {
    std::optional<std::int64_t> nextUnusedScanID;
    std::optional<std::int64_t> nextUnusedDefsUpdateID;
    bool integrityCheckPreventDuplicateIDs = false;
};

enum class DateOrder { Ascending, Descending };

// The three record types, for the operations that apply to each.
enum class LogStoreEntityKind { ScanEvent, InfectedItem, DefsUpdateEvent };

class LogStoreFile {
public:
    // Opens (and creates when absent) the store for writing. An unreadable file is moved aside
    // to "<name>.BAD" with its -wal and -shm files, or deleted when that name is taken, and a new
    // store is made; a store with a newer schema fails with NewerSchema and is left alone.
    [[nodiscard]] static Expected<std::unique_ptr<LogStoreFile>> openReadWrite(const std::filesystem::path& file);
    // Opens an existing store for reading only.
    [[nodiscard]] static Expected<std::unique_ptr<LogStoreFile>> openReadOnly(const std::filesystem::path& file);
    ~LogStoreFile();

    bool isReadOnly() const { return readOnly_; }
    const std::filesystem::path& file() const { return database_->file(); }

    [[nodiscard]] Expected<LogStoreCounters> counters();
    // Highest logID of the scan events or definitions updates; 0 when there are none.
    [[nodiscard]] Expected<std::int64_t> maxLogID(LogStoreEntityKind kind);
    // True when some record of the kind is dated at or before `date`.
    [[nodiscard]] Expected<bool> hasRecordsOnOrBefore(LogStoreEntityKind kind, Date date);

    [[nodiscard]] Expected<std::vector<StoredRecord<OVLoggerScanEvent>>> scanEventsWithLogID(std::int64_t logID);
    [[nodiscard]] Expected<std::vector<StoredRecord<OVLoggerDefsUpdateEvent>>> defsUpdateEventsWithLogID(
        std::int64_t logID);
    [[nodiscard]] Expected<std::vector<StoredRecord<OVLoggerInfectedItem>>> infectedItemsWithID(
        std::string_view infectedItemID, std::int64_t limit);

    // Records dated within the inclusive bounds, in date order; with limit > 0 only the last
    // `limit` records of that order.
    [[nodiscard]] Expected<std::vector<OVLoggerScanEvent>> scanEvents(DateOrder order, std::optional<Date> from,
                                                                      std::optional<Date> to, std::uint64_t limit);
    [[nodiscard]] Expected<std::vector<OVLoggerDefsUpdateEvent>> defsUpdateEvents(DateOrder order,
                                                                                  std::optional<Date> from,
                                                                                  std::optional<Date> to,
                                                                                  std::uint64_t limit);
    [[nodiscard]] Expected<std::optional<OVLoggerScanEvent>> lastScanForPath(std::string_view path);
    [[nodiscard]] Expected<std::vector<OVLoggerInfectedItem>> infectedItemsForScanEventID(std::int64_t scanEventID);
    [[nodiscard]] Expected<std::vector<OVLoggerInfectedItem>> infectedItemsForSystemInfectionID(
        std::string_view systemInfectionID);
    [[nodiscard]] Expected<std::vector<OVLoggerInfectedItem>> infectedItemsInState(std::int16_t state);
    [[nodiscard]] Expected<std::optional<Date>> dateOfLatestDefsUpdateWithResult(std::int16_t result);

    // Writes every change and the counters in one transaction: all of it or none.
    [[nodiscard]] Expected<void> save(const LogStoreChanges& changes);

    // The SQL of the queries above, for the benchmark's query plans.
    static std::vector<std::string> querySqlForTesting();
    SqliteDatabase& databaseForTesting() { return *database_; }

private:
    LogStoreFile(std::unique_ptr<SqliteDatabase> database, bool readOnly);

    std::unique_ptr<SqliteDatabase> database_;
    bool readOnly_;
};

}  // namespace ov
