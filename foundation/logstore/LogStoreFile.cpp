/*
 * Keeps scan events, infected items and definition updates in one SQLite database in WAL mode,
 * with the ID counters in a metadata table. Opening for writing creates the file if needed,
 * inspects it, moves an unreadable one aside and tries once more; opening for reading only
 * inspects it and never creates or moves anything. Three table structs hold the SQL and the row
 * mapping, and the query and change templates work on them, so the public methods are thin. The
 * order of columns in the SQL and the positions used when binding and reading must stay in step.
 * Writing goes through save, which puts all changes and counters into one transaction.
 */
#include "foundation/logstore/LogStoreFile.h"

#include "platform/log/Log.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace ov {
namespace {

// Readable by everyone, writable by the owner. It is applied to the database and to its companion
// files, since a reader in WAL mode needs those too.
constexpr mode_t kStoreFileMode = 0644;
// How long SQLite keeps retrying when another connection holds a lock before it reports busy. Both
// ways of opening set it.
constexpr std::chrono::milliseconds kBusyTimeout{5000};
// The WAL file is cut back to this size after a checkpoint resets it (it is kept, not deleted).
constexpr std::string_view kJournalSizeLimitPragma = "PRAGMA journal_size_limit = 8388608";
// SQLite forms these names by adding the suffix to the database's file name, so whatever is done
// to the store's mode or place has to be done to these files as well.
constexpr std::array<std::string_view, 2> kCompanionSuffixes = {"-wal", "-shm"};

constexpr std::string_view kMetadataNextUnusedScanID = "NextUnusedScanID";
constexpr std::string_view kMetadataNextUnusedDefsUpdateID = "NextUnusedDefsUpdateID";
// save writes 1 under this key each time; counters reports false when the key is absent or holds
// 0.
constexpr std::string_view kMetadataIntegrityCheck = "IntegrityCheckPreventDuplicateIDs";

// Runs once, in the transaction that turns an empty file into a store. STRICT makes SQLite refuse
// values of the wrong type, while ANY in metadata keeps a value's own type, which
// readMetadataInteger relies on. The -32768 to 32767 checks match the 16-bit fields that the read
// functions narrow to. A change to the columns must also be made in the SELECT, INSERT and UPDATE
// texts, since inspect calls a file unreadable when a listed column is missing.
constexpr std::string_view kSchemaSql = R"sql(
CREATE TABLE metadata (
    key TEXT PRIMARY KEY NOT NULL,
    value ANY
) STRICT, WITHOUT ROWID;

CREATE TABLE ScanEvent (
    id INTEGER PRIMARY KEY,
    scanDate REAL NOT NULL,
    logID INTEGER NOT NULL CHECK (logID > 0),
    pathToScanLog TEXT,
    scanResult INTEGER NOT NULL DEFAULT 32767 CHECK (scanResult BETWEEN -32768 AND 32767),
    scanDuration INTEGER,
    scannedItemPath TEXT NOT NULL,
    versionOfOrvanta TEXT NOT NULL,
    isVigrel INTEGER NOT NULL CHECK (isVigrel IN (0, 1))
) STRICT;
CREATE INDEX ScanEvent_logID ON ScanEvent (logID);
CREATE INDEX ScanEvent_scanDate ON ScanEvent (scanDate);
CREATE INDEX ScanEvent_scannedItemPath_scanDate ON ScanEvent (scannedItemPath, scanDate);

CREATE TABLE InfectedItem (
    id INTEGER PRIMARY KEY,
    infectedItemID TEXT NOT NULL,
    detectionDate REAL NOT NULL,
    currentPath TEXT NOT NULL,
    originalPath TEXT NOT NULL,
    currentState INTEGER NOT NULL DEFAULT 0 CHECK (currentState BETWEEN -32768 AND 32767),
    displayName TEXT NOT NULL,
    infectionName TEXT NOT NULL,
    infectionSeverity INTEGER NOT NULL DEFAULT 0 CHECK (infectionSeverity BETWEEN -32768 AND 32767),
    scanEventID INTEGER NOT NULL DEFAULT 0,
    systemInfectionID TEXT
) STRICT;
CREATE INDEX InfectedItem_infectedItemID ON InfectedItem (infectedItemID);
CREATE INDEX InfectedItem_scanEventID_detectionDate ON InfectedItem (scanEventID, detectionDate);
CREATE INDEX InfectedItem_detectionDate ON InfectedItem (detectionDate);
CREATE INDEX InfectedItem_systemInfectionID_detectionDate ON InfectedItem (systemInfectionID, detectionDate)
    WHERE systemInfectionID IS NOT NULL;

CREATE TABLE DefsUpdateEvent (
    id INTEGER PRIMARY KEY,
    logID INTEGER NOT NULL CHECK (logID > 0),
    defsUpdateDate REAL NOT NULL,
    defsUpdateResult INTEGER NOT NULL DEFAULT 32767 CHECK (defsUpdateResult BETWEEN -32768 AND 32767),
    defsUpdateDuration INTEGER,
    dbVersionBefore TEXT,
    dbVersionAfter TEXT,
    notableMessages TEXT
) STRICT;
CREATE INDEX DefsUpdateEvent_logID ON DefsUpdateEvent (logID);
CREATE INDEX DefsUpdateEvent_defsUpdateDate ON DefsUpdateEvent (defsUpdateDate);
CREATE INDEX DefsUpdateEvent_defsUpdateResult_defsUpdateDate ON DefsUpdateEvent (defsUpdateResult, defsUpdateDate);
)sql";

// ---- per-table SQL and row mapping

struct ScanEventTable {
    using Record = OVLoggerScanEvent;
    // The column order is a contract: storedQuery takes the row id from column 0, and read takes
    // the fields from column 1 on. Inspection also prepares this text to test that the table has
    // the expected columns.
    static constexpr std::string_view kSelect =
        "SELECT id, scanDate, logID, pathToScanLog, scanResult, scanDuration, scannedItemPath, versionOfOrvanta, "
        "isVigrel FROM ScanEvent";
    static constexpr std::string_view kDateColumn = "scanDate";
    // The id is not listed, so SQLite assigns it. The parameters follow the order of bind.
    static constexpr std::string_view kInsert =
        "INSERT INTO ScanEvent (scanDate, logID, pathToScanLog, scanResult, scanDuration, scannedItemPath, "
        "versionOfOrvanta, isVigrel) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
    // Numbers its parameters exactly as the INSERT does, so that one bind serves both; the row id
    // takes the next free number.
    static constexpr std::string_view kUpdate =
        "UPDATE ScanEvent SET scanDate = ?1, logID = ?2, pathToScanLog = ?3, scanResult = ?4, scanDuration = ?5, "
        "scannedItemPath = ?6, versionOfOrvanta = ?7, isVigrel = ?8 WHERE id = ?9";
    // One past the last parameter set by bind: eight fields, so the row id is ?9. Adding a field
    // moves it.
    static constexpr int kRowParameter = 9;
    static constexpr std::string_view kDeleteRow = "DELETE FROM ScanEvent WHERE id = ?1";
    // The cutoff is inclusive, as in the EXISTS query below, so a record dated exactly at the
    // cutoff counts as old in both.
    static constexpr std::string_view kPrune = "DELETE FROM ScanEvent WHERE scanDate <= ?1";
    // EXISTS gives one row holding 0 or 1 and stops at the first match, so nothing is counted.
    static constexpr std::string_view kExistsOnOrBefore =
        "SELECT EXISTS (SELECT 1 FROM ScanEvent WHERE scanDate <= ?1)";

    static void bind(SqliteStatement& s, const Record& r)
    {
        s.bindAll(r.scanDate.sinceReferenceDate, r.logID, r.pathToScanLog, static_cast<std::int64_t>(r.scanResult),
                  r.scanDuration, r.scannedItemPath, r.versionOfOrvanta, r.isVigrel);
    }
    static Record read(const SqliteStatement& s)
    {
        Record r;
        r.scanDate = Date{s.doubleAt(1)};
        r.logID = s.int64At(2);
        r.pathToScanLog = s.optionalTextAt(3);
        // The narrowing loses nothing, because the table's CHECK keeps the column within 16 bits.
        r.scanResult = static_cast<std::int16_t>(s.int64At(4));
        r.scanDuration = s.optionalInt64At(5);
        r.scannedItemPath = s.optionalTextAt(6);
        r.versionOfOrvanta = s.optionalTextAt(7);
        r.isVigrel = s.int64At(8) != 0;
        return r;
    }
};

// Same layout as the scan-event mapping, with ten fields, so the row id is bound as ?11. The
// scanEventID column is a plain number without a foreign key: pruning or deleting scan events
// leaves the items that refer to them in place.
struct InfectedItemTable {
    using Record = OVLoggerInfectedItem;
    static constexpr std::string_view kSelect =
        "SELECT id, infectedItemID, detectionDate, currentPath, originalPath, currentState, displayName, "
        "infectionName, infectionSeverity, scanEventID, systemInfectionID FROM InfectedItem";
    static constexpr std::string_view kDateColumn = "detectionDate";
    static constexpr std::string_view kInsert =
        "INSERT INTO InfectedItem (infectedItemID, detectionDate, currentPath, originalPath, currentState, "
        "displayName, infectionName, infectionSeverity, scanEventID, systemInfectionID) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
    static constexpr std::string_view kUpdate =
        "UPDATE InfectedItem SET infectedItemID = ?1, detectionDate = ?2, currentPath = ?3, originalPath = ?4, "
        "currentState = ?5, displayName = ?6, infectionName = ?7, infectionSeverity = ?8, scanEventID = ?9, "
        "systemInfectionID = ?10 WHERE id = ?11";
    static constexpr int kRowParameter = 11;
    static constexpr std::string_view kDeleteRow = "DELETE FROM InfectedItem WHERE id = ?1";
    static constexpr std::string_view kPrune = "DELETE FROM InfectedItem WHERE detectionDate <= ?1";
    static constexpr std::string_view kExistsOnOrBefore =
        "SELECT EXISTS (SELECT 1 FROM InfectedItem WHERE detectionDate <= ?1)";

    // The order here must match ?1 to ?10 in both the INSERT and the UPDATE. Several neighbouring
    // fields are text, so swapping two of them would raise no error and store values under the
    // wrong columns.
    static void bind(SqliteStatement& s, const Record& r)
    {
        s.bindAll(r.infectedItemID, r.detectionDate.sinceReferenceDate, r.currentPath, r.originalPath,
                  static_cast<std::int64_t>(r.currentState), r.displayName, r.infectionName,
                  static_cast<std::int64_t>(r.infectionSeverity), r.scanEventID, r.systemInfectionID);
    }
    static Record read(const SqliteStatement& s)
    {
        Record r;
        r.infectedItemID = s.optionalTextAt(1);
        r.detectionDate = Date{s.doubleAt(2)};
        r.currentPath = s.optionalTextAt(3);
        r.originalPath = s.optionalTextAt(4);
        r.currentState = static_cast<std::int16_t>(s.int64At(5));
        r.displayName = s.optionalTextAt(6);
        r.infectionName = s.optionalTextAt(7);
        r.infectionSeverity = static_cast<std::int16_t>(s.int64At(8));
        r.scanEventID = s.int64At(9);
        r.systemInfectionID = s.optionalTextAt(10);
        return r;
    }
};

// Here logID comes before the date, the reverse of ScanEvent, so positions cannot be copied from
// one mapping to the other. Seven fields put the row id at ?8.
struct DefsUpdateEventTable {
    using Record = OVLoggerDefsUpdateEvent;
    static constexpr std::string_view kSelect =
        "SELECT id, logID, defsUpdateDate, defsUpdateResult, defsUpdateDuration, dbVersionBefore, dbVersionAfter, "
        "notableMessages FROM DefsUpdateEvent";
    static constexpr std::string_view kDateColumn = "defsUpdateDate";
    static constexpr std::string_view kInsert =
        "INSERT INTO DefsUpdateEvent (logID, defsUpdateDate, defsUpdateResult, defsUpdateDuration, dbVersionBefore, "
        "dbVersionAfter, notableMessages) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
    static constexpr std::string_view kUpdate =
        "UPDATE DefsUpdateEvent SET logID = ?1, defsUpdateDate = ?2, defsUpdateResult = ?3, defsUpdateDuration = ?4, "
        "dbVersionBefore = ?5, dbVersionAfter = ?6, notableMessages = ?7 WHERE id = ?8";
    static constexpr int kRowParameter = 8;
    static constexpr std::string_view kDeleteRow = "DELETE FROM DefsUpdateEvent WHERE id = ?1";
    static constexpr std::string_view kPrune = "DELETE FROM DefsUpdateEvent WHERE defsUpdateDate <= ?1";
    static constexpr std::string_view kExistsOnOrBefore =
        "SELECT EXISTS (SELECT 1 FROM DefsUpdateEvent WHERE defsUpdateDate <= ?1)";

    static void bind(SqliteStatement& s, const Record& r)
    {
        s.bindAll(r.logID, r.defsUpdateDate.sinceReferenceDate, static_cast<std::int64_t>(r.defsUpdateResult),
                  r.defsUpdateDuration, r.dbVersionBefore, r.dbVersionAfter, r.notableMessages);
    }
    static Record read(const SqliteStatement& s)
    {
        Record r;
        r.logID = s.int64At(1);
        r.defsUpdateDate = Date{s.doubleAt(2)};
        r.defsUpdateResult = static_cast<std::int16_t>(s.int64At(3));
        r.defsUpdateDuration = s.optionalInt64At(4);
        r.dbVersionBefore = s.optionalTextAt(5);
        r.dbVersionAfter = s.optionalTextAt(6);
        r.notableMessages = s.optionalTextAt(7);
        return r;
    }
};

// max over an empty table is NULL; ifnull turns that into 0. The schema demands logID > 0, so 0
// can only mean that there are no records.
constexpr std::string_view kMaxScanLogID = "SELECT ifnull(max(logID), 0) FROM ScanEvent";
constexpr std::string_view kMaxDefsUpdateLogID = "SELECT ifnull(max(logID), 0) FROM DefsUpdateEvent";
// Lists the same columns in the same order as the table's kSelect, because the rows go through the
// same read function. The other full-row queries below follow this rule too.
constexpr std::string_view kScanEventsWithLogID = "SELECT id, scanDate, logID, pathToScanLog, scanResult, "
                                                  "scanDuration, scannedItemPath, versionOfOrvanta, isVigrel "
                                                  "FROM ScanEvent WHERE logID = ?1 ORDER BY id";
constexpr std::string_view kDefsUpdateEventsWithLogID =
    "SELECT id, logID, defsUpdateDate, defsUpdateResult, defsUpdateDuration, dbVersionBefore, dbVersionAfter, "
    "notableMessages FROM DefsUpdateEvent WHERE logID = ?1 ORDER BY id";
// A negative ?2 means no limit to SQLite, and 0 returns nothing. Ordering by id gives the rows
// with the lowest ids first when the limit cuts the list.
constexpr std::string_view kInfectedItemsWithID =
    "SELECT id, infectedItemID, detectionDate, currentPath, originalPath, currentState, displayName, "
    "infectionName, infectionSeverity, scanEventID, systemInfectionID FROM InfectedItem "
    "WHERE infectedItemID = ?1 ORDER BY id LIMIT ?2";
// When two scans of a path have the same date, the higher id wins, so the answer does not depend
// on how SQLite happens to walk the table.
constexpr std::string_view kLastScanForPath =
    "SELECT id, scanDate, logID, pathToScanLog, scanResult, scanDuration, scannedItemPath, versionOfOrvanta, "
    "isVigrel FROM ScanEvent WHERE scannedItemPath = ?1 ORDER BY scanDate DESC, id DESC LIMIT 1";
constexpr std::string_view kInfectedItemsForScanEventID =
    "SELECT id, infectedItemID, detectionDate, currentPath, originalPath, currentState, displayName, "
    "infectionName, infectionSeverity, scanEventID, systemInfectionID FROM InfectedItem "
    "WHERE scanEventID = ?1 ORDER BY detectionDate, id";
// The index on this column holds only rows where it is not NULL. An equality test can never match
// NULL, so SQLite can still use that index here.
constexpr std::string_view kInfectedItemsForSystemInfectionID =
    "SELECT id, infectedItemID, detectionDate, currentPath, originalPath, currentState, displayName, "
    "infectionName, infectionSeverity, scanEventID, systemInfectionID FROM InfectedItem "
    "WHERE systemInfectionID = ?1 ORDER BY detectionDate, id";
constexpr std::string_view kInfectedItemsInState =
    "SELECT id, infectedItemID, detectionDate, currentPath, originalPath, currentState, displayName, "
    "infectionName, infectionSeverity, scanEventID, systemInfectionID FROM InfectedItem "
    "WHERE currentState = ?1 ORDER BY detectionDate, id";
// The index on result and date lets SQLite start at the newest entry for the result and stop after
// one row.
constexpr std::string_view kLatestDefsUpdateDateWithResult =
    "SELECT defsUpdateDate FROM DefsUpdateEvent WHERE defsUpdateResult = ?1 "
    "ORDER BY defsUpdateDate DESC LIMIT 1";
constexpr std::string_view kReadMetadata = "SELECT value FROM metadata WHERE key = ?1";
// Inserts the key or overwrites its value, so the first save and later ones use the same
// statement.
constexpr std::string_view kWriteMetadata =
    "INSERT INTO metadata (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value";

// The text of a date-range query. Only fixed pieces are joined; the dates and the limit are
// bound. A limited query reads in the opposite order and the caller reverses the rows, so that
// "the last n of the sorted records" is one index walk of n steps.
template <class Table>
std::string rangeSql(bool hasFrom, bool hasTo, bool descending)
{
    std::string sql(Table::kSelect);
    auto column = std::string(Table::kDateColumn);
    // Each bound keeps its own number whichever of them are present: ?1 is the start, ?2 the end
    // and ?3 the limit. With only an end date the text has ?2 and ?3 but no ?1, and rangeQuery can
    // bind by fixed position.
    if (hasFrom && hasTo)
        sql += " WHERE " + column + " >= ?1 AND " + column + " <= ?2";
    else if (hasFrom)
        sql += " WHERE " + column + " >= ?1";
    else if (hasTo)
        sql += " WHERE " + column + " <= ?2";
    // The id breaks ties in the same direction as the date. Reversing the rows then gives exactly
    // the opposite order, even among records with equal dates.
    sql += descending ? " ORDER BY " + column + " DESC, id DESC" : " ORDER BY " + column + ", id";
    sql += " LIMIT ?3";
    return sql;
}

template <class Table>
Expected<std::vector<typename Table::Record>> rangeQuery(SqliteDatabase& database, DateOrder order,
                                                         std::optional<Date> from, std::optional<Date> to,
                                                         std::uint64_t limit)
{
    bool limited = limit > 0;
    // A limit flips the reading direction. Take dates 1 to 5 and a limit of 3: ascending order
    // reads 5, 4, 3 and reverses them to 3, 4, 5; descending order reads 1, 2, 3 and returns 3, 2,
    // 1. Both are the last three of the list sorted as asked. Without a limit the rows are read
    // directly in the requested order.
    bool descending = (order == DateOrder::Descending) != limited;
    OV_TRY_ASSIGN(query, database.prepare(rangeSql<Table>(from.has_value(), to.has_value(), descending)));
    // A date is bound only when it is given, matching the conditions that rangeSql put into the
    // text. Both ends of the range are inclusive.
    if (from)
        query->bind(1, from->sinceReferenceDate);
    if (to)
        query->bind(2, to->sinceReferenceDate);
    // A limit of 0 means all records and becomes -1, which SQLite takes as no limit. Larger values
    // are capped at INT64_MAX, because a number such as 2^63 would turn negative in the signed
    // type.
    auto sqlLimit = limited ? static_cast<std::int64_t>(std::min<std::uint64_t>(limit, INT64_MAX)) : std::int64_t{-1};
    query->bind(3, sqlLimit);
    std::vector<typename Table::Record> records;
    for (;;) {
        // A failure part-way returns the error and drops the rows read so far; callers never get a
        // partial list.
        OV_TRY_ASSIGN(hasRow, query->step());
        if (!hasRow)
            break;
        records.push_back(Table::read(*query));
    }
    if (limited)
        std::reverse(records.begin(), records.end());
    return records;
}

// Runs a fixed query whose parameters are given in order from ?1, and keeps each row's id beside
// its record. The ids are what save needs in order to update or delete those rows later. The SQL
// must select the id first and then the columns in the table's order.
template <class Table, class... Values>
Expected<std::vector<StoredRecord<typename Table::Record>>> storedQuery(SqliteDatabase& database, std::string_view sql,
                                                                        const Values&... values)
{
    OV_TRY_ASSIGN(query, database.prepare(sql));
    query->bindAll(values...);
    std::vector<StoredRecord<typename Table::Record>> records;
    for (;;) {
        OV_TRY_ASSIGN(hasRow, query->step());
        if (!hasRow)
            return records;
        records.push_back({query->int64At(0), Table::read(*query)});
    }
}

// The same as storedQuery for callers that only want the records: it runs that query and moves the
// records out, dropping the row ids.
template <class Table, class... Values>
Expected<std::vector<typename Table::Record>> recordQuery(SqliteDatabase& database, std::string_view sql,
                                                          const Values&... values)
{
    OV_TRY_ASSIGN(stored, (storedQuery<Table>(database, sql, values...)));
    std::vector<typename Table::Record> records;
    records.reserve(stored.size());
    for (auto& entry : stored)
        records.push_back(std::move(entry.record));
    return records;
}

// Applies one table's changes in a fixed order: prune, delete, update, insert. It opens no
// transaction itself and stops at the first error, so it relies on save to make the steps all or
// nothing.
template <class Table>
Expected<void> applyChanges(SqliteDatabase& database, const LogStoreEntityChanges<typename Table::Record>& changes)
{
    // Pruning comes first and so judges the dates already stored. With a cutoff of 100, a row
    // dated 90 is gone even if this same save would update it to 120, and that update then changes
    // nothing. A new record dated 90 is inserted afterwards and stays.
    if (changes.pruneOnOrBefore) {
        OV_TRY_ASSIGN(query, database.prepare(Table::kPrune));
        query->bind(1, changes.pruneOnOrBefore->sinceReferenceDate);
        OV_TRY(query->run());
    }
    // A row that no longer exists is not an error; the DELETE simply matches nothing.
    for (auto row : changes.deletedRows) {
        OV_TRY_ASSIGN(query, database.prepare(Table::kDeleteRow));
        query->bind(1, row);
        OV_TRY(query->run());
    }
    for (const auto& stored : changes.updated) {
        OV_TRY_ASSIGN(query, database.prepare(Table::kUpdate));
        Table::bind(*query, stored.record);
        // Must use the number that follows the record's own fields; the WHERE clause compares it
        // with the row id.
        query->bind(Table::kRowParameter, stored.row);
        OV_TRY(query->run());
    }
    // The ids that SQLite assigns to new rows are not passed back; a caller that needs them has to
    // query for the records.
    for (const auto& record : changes.inserted) {
        OV_TRY_ASSIGN(query, database.prepare(Table::kInsert));
        Table::bind(*query, record);
        OV_TRY(query->run());
    }
    return {};
}

Expected<void> writeMetadata(SqliteDatabase& database, std::string_view key, std::int64_t value)
{
    OV_TRY_ASSIGN(query, database.prepare(kWriteMetadata));
    query->bindAll(key, value);
    return query->run();
}

Expected<std::optional<std::int64_t>> readMetadataInteger(SqliteDatabase& database, std::string_view key)
{
    OV_TRY_ASSIGN(query, database.prepare(kReadMetadata));
    query->bind(1, key);
    OV_TRY_ASSIGN(hasRow, query->step());
    // A counter stored as anything but an integer counts as absent.
    if (!hasRow || !query->isInteger(0))
        return std::optional<std::int64_t>{};
    // The stored type is tested before this, since SQLite would otherwise convert text to a number
    // and a damaged counter would look like a real one.
    return std::optional<std::int64_t>{query->int64At(0)};
}

// ---- opening

bool isUnreadableCode(std::int64_t code)
{
    // SQLite's extended codes carry the primary code in their low byte. For example
    // SQLITE_CORRUPT_VTAB is 267, and 267 & 255 is 11, which is SQLITE_CORRUPT.
    auto primary = code & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// The state decides what opening does. Only Unreadable leads to a file being moved aside; Newer is
// reported as an error and leaves the file where it is.
enum class FileState { Empty, Current, Unreadable, Newer };
// The reason is filled in for Unreadable and Newer, where it ends up in an error; for the other
// two states it stays empty.
struct Inspection {
    FileState state = FileState::Current;
    std::string reason;
};

Error storeError(LogStoreErrorCode code, std::string reason)
{
    return Error{std::string(kLogStoreErrorDomain), static_cast<std::int64_t>(code), std::move(reason)};
}

// Reads what the file is. Failures that say the bytes are not a database become Unreadable;
// other failures (busy, I/O, permissions) are returned as errors and never lead to a move.
Expected<Inspection> inspect(SqliteDatabase& database, bool fullCheck)
{
    auto unreadable = [](std::string reason) { return Inspection{FileState::Unreadable, std::move(reason)}; };
    auto readInteger = [&](std::string_view sql) { return database.queryInteger(sql); };

    // Being the first read of the file, this is where bytes that are no database usually show up.
    // Each of the three reads sorts its failure in the same way: a corrupt or foreign file is a
    // finding, anything else is an error for the caller.
    auto applicationID = readInteger("PRAGMA application_id");
    if (!applicationID && isUnreadableCode(applicationID.error().code))
        return unreadable(applicationID.error().reason);
    if (!applicationID)
        return fail(applicationID.error());
    auto version = readInteger("PRAGMA user_version");
    if (!version && isUnreadableCode(version.error().code))
        return unreadable(version.error().reason);
    if (!version)
        return fail(version.error());
    auto objects = readInteger("SELECT count(*) FROM sqlite_schema");
    if (!objects && isUnreadableCode(objects.error().code))
        return unreadable(objects.error().reason);
    if (!objects)
        return fail(objects.error());

    // All three must be zero. That is what SQLite reports for the zero-length file made by
    // createIfAbsent. A database that has tables but no application id is somebody else's and
    // falls through to the next test.
    if (*applicationID == 0 && *version == 0 && *objects == 0)
        return Inspection{FileState::Empty, {}};
    if (*applicationID != kLogStoreApplicationID)
        return unreadable(fmt::format("the database is not a scan-log store (application id {:#x})", *applicationID));
    // Tested before the columns are probed, because a later schema may differ in ways this code
    // cannot judge.
    if (*version > kLogStoreSchemaVersion)
        return Inspection{FileState::Newer, fmt::format("the store's schema version {} is newer than {}", *version,
                                                        kLogStoreSchemaVersion)};
    if (*version < 1)
        return unreadable(fmt::format("the store has no valid schema version ({})", *version));

    // Preparing a SELECT makes SQLite resolve the table and column names without reading any rows.
    // A missing table or column gives the general SQLITE_ERROR, which here means that the layout
    // is not the expected one, so it counts as unreadable too.
    for (auto select : {ScanEventTable::kSelect, InfectedItemTable::kSelect, DefsUpdateEventTable::kSelect,
                        std::string_view("SELECT key, value FROM metadata")}) {
        auto probe = database.prepare(std::string(select) + " LIMIT 0");
        if (!probe && ((probe.error().code & 0xff) == SQLITE_ERROR || isUnreadableCode(probe.error().code)))
            return unreadable(probe.error().reason);
        if (!probe)
            return fail(probe.error());
    }
    // The check below walks the whole database, so only the read-write path asks for it.
    if (!fullCheck)
        return Inspection{FileState::Current, {}};

    auto check = database.prepare("PRAGMA quick_check");
    if (!check)
        return isUnreadableCode(check.error().code) ? Expected<Inspection>(unreadable(check.error().reason))
                                                    : fail(check.error());
    // One step is enough: a sound database yields the single row "ok", and a damaged one has its
    // first problem in the first row.
    auto hasRow = (*check)->step();
    if (!hasRow && isUnreadableCode(hasRow.error().code))
        return unreadable(hasRow.error().reason);
    if (!hasRow)
        return fail(hasRow.error());
    auto verdict = *hasRow ? (*check)->textAt(0) : std::string("no result");
    if (verdict != "ok")
        return unreadable("integrity check: " + verdict);
    return Inspection{FileState::Current, {}};
}

// Appends to the file name itself: "logs" and "-wal" give "logs-wal". The path operator / would
// make a name inside a folder instead.
std::filesystem::path withSuffix(const std::filesystem::path& file, std::string_view suffix)
{
    auto result = file;
    result += std::string(suffix);
    return result;
}

// Sets the mode of `file` without following a link and without opening the file for reading or
// writing: the descriptor is an O_PATH one, whose close leaves the process's POSIX locks on the
// file alone. (Closing any ordinary descriptor of a file drops every lock the process holds on
// it; SQLite's locks on the open store and its shared-memory file would go, a reader in another
// process would then take the store for unused and reset the shared memory under the writer.)
Expected<void> setModeIfPresent(const std::filesystem::path& file, mode_t mode)
{
    // With O_PATH, O_NOFOLLOW opens a link itself rather than failing. The regular-file test below
    // is therefore what refuses links.
    const int fd = ::open(file.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // An absent file is a success, since the companion files need not exist.
        if (errno == ENOENT)
            return {};
        return failPosix("open " + file.string());
    }
    struct stat info {};
    int rc = ::fstat(fd, &info);
    if (rc == 0 && !S_ISREG(info.st_mode)) {
        ::close(fd);
        return failPosix(EINVAL, "set the mode of " + file.string() + ": not a regular file");
    }
    // The mask removes the file-type bits, so a regular file's 0100644 compares as 0644. The
    // change goes through /proc/self/fd because fchmod does not accept an O_PATH descriptor. A
    // file that already has the right mode is not touched, so a process that does not own it can
    // still pass.
    if (rc == 0 && (info.st_mode & 07777) != mode)
        rc = ::chmod(fmt::format("/proc/self/fd/{}", fd).c_str(), mode);
    // close may overwrite errno, so the value is saved first for the message.
    const int savedErrno = errno;
    ::close(fd);
    if (rc != 0)
        return failPosix(savedErrno, "chmod " + file.string());
    return {};
}

// Makes an empty store file with the store's mode when there is none.
Expected<void> createIfAbsent(const std::filesystem::path& file)
{
    // O_EXCL makes the test for existence and the creation one step: if another process creates
    // the file first, that counts as success and its file is left alone. The mode of a file that
    // already exists is dealt with later, in attemptReadWrite.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStoreFileMode);
    if (fd < 0) {
        if (errno == EEXIST)
            return {};
        return failPosix("create " + file.string());
    }
    // The mode given to open is reduced by the process's umask; under umask 077 the file would
    // come out as 0600. This sets the full mode.
    int rc = ::fchmod(fd, kStoreFileMode);
    int savedErrno = errno;
    ::close(fd);
    if (rc != 0)
        return failPosix(savedErrno, "fchmod " + file.string());
    return {};
}

bool pathExists(const std::filesystem::path& file)
{
    struct stat info {};
    // lstat makes a dangling link count as present, since the name is still taken. Any failure,
    // not just a missing file, reads as absent.
    return ::lstat(file.c_str(), &info) == 0;
}

// Moves the file and its -wal and -shm files to "<name>.BAD" (never replacing one that exists);
// when the move fails, deletes them instead. A new store is made only once none of the three
// is left, since SQLite would replay an old WAL file into a new database of the same name.
Expected<void> moveAside(const std::filesystem::path& file)
{
    auto bad = withSuffix(file, ".BAD");
    // A failure includes the case where the .BAD file already exists. The earlier one is kept, and
    // the file at hand is deleted.
    bool moved = ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, bad.c_str(), RENAME_NOREPLACE) == 0;
    if (!moved)
        ::unlink(file.c_str());
    for (auto suffix : kCompanionSuffixes) {
        auto companion = withSuffix(file, suffix);
        if (!pathExists(companion))
            continue;
        // The suffix goes after .BAD, so "logs-wal" becomes "logs.BAD-wal", the name under which
        // SQLite looks for the WAL file of "logs.BAD".
        auto target = withSuffix(bad, suffix);
        // Companions are moved only along with their database. If the database was deleted they
        // are deleted too, as they would otherwise be paired with an older .BAD file they do not
        // belong to.
        if (moved && ::renameat2(AT_FDCWD, companion.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            continue;
        ::unlink(companion.c_str());
    }
    // The results of the unlink calls are not looked at; what counts is whether any of the three
    // names is still there. The empty suffix stands for the database file itself.
    for (auto suffix : {std::string_view(), kCompanionSuffixes[0], kCompanionSuffixes[1]}) {
        auto left = withSuffix(file, suffix);
        if (pathExists(left))
            return fail(storeError(LogStoreErrorCode::Unremovable,
                                   fmt::format("{} could be neither moved aside nor deleted", left.string())));
    }
    return {};
}

// Carries an unreadable file as a normal result rather than an error, so that openReadWrite can
// tell "move it aside and retry" from failures such as a lock or an I/O error, which must leave
// the file alone.
struct ReadWriteAttempt {
    std::unique_ptr<SqliteDatabase> database;  // null when the file is unreadable
    std::string unreadableReason;
};

// Creates, opens, inspects and sets up the store in one pass. The order matters: nothing that
// changes the contents runs until inspection has shown the file to be empty or a known store.
Expected<ReadWriteAttempt> attemptReadWrite(const std::filesystem::path& file)
{
    OV_TRY(createIfAbsent(file));
    OV_TRY_ASSIGN(database, SqliteDatabase::open(file, SqliteDatabase::OpenMode::ReadWrite, /*noFollow=*/true));
    database->setBusyTimeout(kBusyTimeout);
    // Until the file is known to be a store, closing the connection must leave its WAL file as it
    // is: a file that is moved aside keeps its companions.
    OV_TRY(database->setPersistentWal(true));
    OV_TRY(database->setNoCheckpointOnClose(true));
    OV_TRY_ASSIGN(inspection, inspect(*database, /*fullCheck=*/true));
    switch (inspection.state) {
    case FileState::Unreadable:
        // Returning here destroys the local connection, so the file is closed before the caller
        // moves it.
        return ReadWriteAttempt{nullptr, std::move(inspection.reason)};
    case FileState::Newer:
        return fail(storeError(LogStoreErrorCode::NewerSchema, std::move(inspection.reason)));
    case FileState::Empty:
    case FileState::Current:
        break;
    }

    {
        OV_TRY_ASSIGN(journal, database->prepare("PRAGMA journal_mode = WAL"));
        OV_TRY_ASSIGN(hasRow, journal->step());
        if (!hasRow || journal->textAt(0) != "wal")
            return fail(std::string(kSqliteErrorDomain), SQLITE_ERROR,
                        fmt::format("{}: WAL journal mode is not available", file.string()));
    }
    // The file is now known to be a store, so the last connection to close may copy the WAL into
    // the database again. The WAL file itself still stays, because the persistent setting is left
    // on.
    OV_TRY(database->setNoCheckpointOnClose(false));
    // In WAL mode this syncs at checkpoints rather than at each commit: a power loss can undo the
    // latest commits but does not corrupt the database.
    OV_TRY(database->execute("PRAGMA synchronous = NORMAL"));
    {
        OV_TRY_ASSIGN(limit, database->prepare(kJournalSizeLimitPragma));
        OV_TRY(limit->run());
    }
    if (inspection.state == FileState::Empty) {
        // The tables, the application id and the version are committed together. If the process
        // stops half-way, the file still reads as empty at the next open and not as a foreign
        // database with some tables in it.
        OV_TRY_ASSIGN(transaction, SqliteTransaction::begin(*database));
        OV_TRY(database->execute(kSchemaSql));
        OV_TRY(database->execute(fmt::format("PRAGMA application_id = {}", kLogStoreApplicationID)));
        OV_TRY(database->execute(fmt::format("PRAGMA user_version = {}", kLogStoreSchemaVersion)));
        OV_TRY(transaction.commit());
    }
    // The WAL and shared-memory files exist once the database has been read in WAL mode.
    OV_TRY(database->queryInteger("SELECT count(*) FROM sqlite_schema"));
    OV_TRY(setModeIfPresent(file, kStoreFileMode));
    // The modes are set only now because the companion files may not have existed earlier. A file
    // that is still missing is skipped.
    for (auto suffix : kCompanionSuffixes)
        OV_TRY(setModeIfPresent(withSuffix(file, suffix), kStoreFileMode));
    return ReadWriteAttempt{std::move(database), {}};
}

}  // namespace

// ---- LogStoreFile

LogStoreFile::LogStoreFile(std::unique_ptr<SqliteDatabase> database, bool readOnly)
    : database_(std::move(database)), readOnly_(readOnly)
{
}

// Destroying the database member closes the connection; no unsaved state is held here, since save
// commits before it returns.
LogStoreFile::~LogStoreFile() = default;

// Makes at most two attempts. Only an unreadable file leads to the second, which normally starts
// from a new empty store; any other error ends the open at once with the file left in place.
Expected<std::unique_ptr<LogStoreFile>> LogStoreFile::openReadWrite(const std::filesystem::path& file)
{
    OV_TRY_ASSIGN(attempt, attemptReadWrite(file));
    if (!attempt.database) {
        log::log("Can't open log file - invalid format. Move aside and try again.");
        // No connection from the first attempt is open at this point. If the old file cannot be
        // cleared away, the open fails instead of building a new store next to leftovers.
        OV_TRY(moveAside(file));
        OV_TRY_ASSIGN(retry, attemptReadWrite(file));
        // A second unreadable result is reported and not moved again, so the open cannot loop.
        if (!retry.database)
            return fail(storeError(LogStoreErrorCode::NotAStore, std::move(retry.unreadableReason)));
        attempt = std::move(retry);
    }
    return std::unique_ptr<LogStoreFile>(new LogStoreFile(std::move(attempt.database), false));
}

// Accepts only a file that already is a current store. Unlike the read-write open it follows a
// link, and it neither creates the file nor sets modes, journal settings or schema.
Expected<std::unique_ptr<LogStoreFile>> LogStoreFile::openReadOnly(const std::filesystem::path& file)
{
    OV_TRY_ASSIGN(database, SqliteDatabase::open(file, SqliteDatabase::OpenMode::ReadOnly, /*noFollow=*/false));
    database->setBusyTimeout(kBusyTimeout);
    // A reader must not checkpoint or remove the WAL file when it closes; both are left to the
    // writing side.
    OV_TRY(database->setNoCheckpointOnClose(true));
    OV_TRY(database->setPersistentWal(true));
    OV_TRY_ASSIGN(inspection, inspect(*database, /*fullCheck=*/false));
    switch (inspection.state) {
    case FileState::Current:
        break;
    // An empty file is fine for a writer, which fills it, but a reader has no way to create the
    // tables and so reports that there is no store.
    case FileState::Empty:
        return fail(storeError(LogStoreErrorCode::NotAStore, "the file holds no scan-log store"));
    case FileState::Unreadable:
        return fail(storeError(LogStoreErrorCode::NotAStore, std::move(inspection.reason)));
    case FileState::Newer:
        return fail(storeError(LogStoreErrorCode::NewerSchema, std::move(inspection.reason)));
    }
    return std::unique_ptr<LogStoreFile>(new LogStoreFile(std::move(database), true));
}

// The two ID counters stay nullopt when they are absent or not integers, so the caller can tell
// "never stored" from a real number. The flag needs no such difference, and an absent one is
// false.
Expected<LogStoreCounters> LogStoreFile::counters()
{
    LogStoreCounters counters;
    OV_TRY_ASSIGN(scanID, readMetadataInteger(*database_, kMetadataNextUnusedScanID));
    OV_TRY_ASSIGN(defsID, readMetadataInteger(*database_, kMetadataNextUnusedDefsUpdateID));
    OV_TRY_ASSIGN(flag, readMetadataInteger(*database_, kMetadataIntegrityCheck));
    counters.nextUnusedScanID = scanID;
    counters.nextUnusedDefsUpdateID = defsID;
    counters.integrityCheckPreventDuplicateIDs = flag.value_or(0) != 0;
    return counters;
}

// Returns the highest log ID in use, or 0 when the table is empty. Asking for infected items is an
// error, as that table has no logID column.
Expected<std::int64_t> LogStoreFile::maxLogID(LogStoreEntityKind kind)
{
    switch (kind) {
    case LogStoreEntityKind::ScanEvent:
        return database_->queryInteger(kMaxScanLogID);
    case LogStoreEntityKind::DefsUpdateEvent:
        return database_->queryInteger(kMaxDefsUpdateLogID);
    case LogStoreEntityKind::InfectedItem:
        break;
    }
    return fail(std::string(kLogStoreErrorDomain), 0, "infected items carry no log ID");
}

// Cheap test for whether a prune up to this date would remove anything: it uses the same inclusive
// comparison as the prune statements.
Expected<bool> LogStoreFile::hasRecordsOnOrBefore(LogStoreEntityKind kind, Date date)
{
    std::string_view sql;
    switch (kind) {
    case LogStoreEntityKind::ScanEvent:
        sql = ScanEventTable::kExistsOnOrBefore;
        break;
    case LogStoreEntityKind::InfectedItem:
        sql = InfectedItemTable::kExistsOnOrBefore;
        break;
    case LogStoreEntityKind::DefsUpdateEvent:
        sql = DefsUpdateEventTable::kExistsOnOrBefore;
        break;
    }
    OV_TRY_ASSIGN(query, database_->prepare(sql));
    query->bind(1, date.sinceReferenceDate);
    OV_TRY_ASSIGN(hasRow, query->step());
    return hasRow && query->int64At(0) != 0;
}

// Several rows may come back, since the index on logID is not a unique one. They are in id order
// and carry their row ids, so they can be handed to save as updates or deletions.
Expected<std::vector<StoredRecord<OVLoggerScanEvent>>> LogStoreFile::scanEventsWithLogID(std::int64_t logID)
{
    return storedQuery<ScanEventTable>(*database_, kScanEventsWithLogID, logID);
}

Expected<std::vector<StoredRecord<OVLoggerDefsUpdateEvent>>> LogStoreFile::defsUpdateEventsWithLogID(
    std::int64_t logID)
{
    return storedQuery<DefsUpdateEventTable>(*database_, kDefsUpdateEventsWithLogID, logID);
}

// The limit goes to SQLite as it is, so a negative value asks for all matches and 0 for none.
Expected<std::vector<StoredRecord<OVLoggerInfectedItem>>> LogStoreFile::infectedItemsWithID(
    std::string_view infectedItemID, std::int64_t limit)
{
    return storedQuery<InfectedItemTable>(*database_, kInfectedItemsWithID, infectedItemID, limit);
}

// Both dates are optional and inclusive. A limit of 0 returns everything; any other value keeps
// the last records of the requested order, not the first.
Expected<std::vector<OVLoggerScanEvent>> LogStoreFile::scanEvents(DateOrder order, std::optional<Date> from,
                                                                  std::optional<Date> to, std::uint64_t limit)
{
    return rangeQuery<ScanEventTable>(*database_, order, from, to, limit);
}

Expected<std::vector<OVLoggerDefsUpdateEvent>> LogStoreFile::defsUpdateEvents(DateOrder order,
                                                                              std::optional<Date> from,
                                                                              std::optional<Date> to,
                                                                              std::uint64_t limit)
{
    return rangeQuery<DefsUpdateEventTable>(*database_, order, from, to, limit);
}

// The query returns at most one row, so the first record is the newest scan. The path is compared
// as exact text: "/a" and "/a/" are different paths here. No match is an empty optional, not an
// error.
Expected<std::optional<OVLoggerScanEvent>> LogStoreFile::lastScanForPath(std::string_view path)
{
    OV_TRY_ASSIGN(records, recordQuery<ScanEventTable>(*database_, kLastScanForPath, path));
    if (records.empty())
        return std::optional<OVLoggerScanEvent>{};
    return std::optional<OVLoggerScanEvent>{std::move(records.front())};
}

// Items come oldest first, with the row id deciding between equal dates; the two lookups that
// follow use the same order.
Expected<std::vector<OVLoggerInfectedItem>> LogStoreFile::infectedItemsForScanEventID(std::int64_t scanEventID)
{
    return recordQuery<InfectedItemTable>(*database_, kInfectedItemsForScanEventID, scanEventID);
}

Expected<std::vector<OVLoggerInfectedItem>> LogStoreFile::infectedItemsForSystemInfectionID(
    std::string_view systemInfectionID)
{
    return recordQuery<InfectedItemTable>(*database_, kInfectedItemsForSystemInfectionID, systemInfectionID);
}

Expected<std::vector<OVLoggerInfectedItem>> LogStoreFile::infectedItemsInState(std::int16_t state)
{
    return recordQuery<InfectedItemTable>(*database_, kInfectedItemsInState, static_cast<std::int64_t>(state));
}

// Reads only the date column, so it steps the statement itself instead of using the row mapping.
// An empty optional means that no update ended with this result.
Expected<std::optional<Date>> LogStoreFile::dateOfLatestDefsUpdateWithResult(std::int16_t result)
{
    OV_TRY_ASSIGN(query, database_->prepare(kLatestDefsUpdateDateWithResult));
    query->bind(1, static_cast<std::int64_t>(result));
    OV_TRY_ASSIGN(hasRow, query->step());
    if (!hasRow)
        return std::optional<Date>{};
    return std::optional<Date>{Date{query->doubleAt(0)}};
}

// Writes all changes and counters in one transaction, so a reader sees either the state before or
// the state after. An error in any step returns before commit is reached; for example, one record
// with a logID of 0 breaks the table's CHECK and none of the batch is stored.
Expected<void> LogStoreFile::save(const LogStoreChanges& changes)
{
    // Refused before a transaction is begun, with the code SQLite itself uses for a write to a
    // read-only database.
    if (readOnly_)
        return fail(std::string(kSqliteErrorDomain), SQLITE_READONLY, "the store was opened read-only");
    OV_TRY_ASSIGN(transaction, SqliteTransaction::begin(*database_));
    OV_TRY(applyChanges<ScanEventTable>(*database_, changes.scanEvents));
    OV_TRY(applyChanges<InfectedItemTable>(*database_, changes.infectedItems));
    OV_TRY(applyChanges<DefsUpdateEventTable>(*database_, changes.defsUpdateEvents));
    // The counters are written on each save, even when the record lists are empty, so the caller
    // must fill in both. Being in the same transaction as the records, they cannot fall behind the
    // IDs already stored.
    OV_TRY(writeMetadata(*database_, kMetadataNextUnusedScanID, changes.nextUnusedScanID));
    OV_TRY(writeMetadata(*database_, kMetadataNextUnusedDefsUpdateID, changes.nextUnusedDefsUpdateID));
    OV_TRY(writeMetadata(*database_, kMetadataIntegrityCheck, 1));
    return transaction.commit();
}

// The range texts are built by the same function that real queries use, and the others are copies
// of the constants, so the list follows changes to the SQL by itself. The order of the entries is
// part of the result.
std::vector<std::string> LogStoreFile::querySqlForTesting()
{
    return {rangeSql<ScanEventTable>(false, false, true), rangeSql<ScanEventTable>(true, true, false),
            rangeSql<DefsUpdateEventTable>(true, true, false), rangeSql<DefsUpdateEventTable>(false, false, true),
            std::string(kScanEventsWithLogID), std::string(kDefsUpdateEventsWithLogID),
            std::string(kInfectedItemsWithID), std::string(kLastScanForPath),
            std::string(kInfectedItemsForScanEventID), std::string(kInfectedItemsForSystemInfectionID),
            std::string(kLatestDefsUpdateDateWithResult), std::string(kMaxScanLogID),
            std::string(ScanEventTable::kExistsOnOrBefore), std::string(ScanEventTable::kPrune),
            std::string(InfectedItemTable::kPrune), std::string(DefsUpdateEventTable::kPrune)};
}

}  // namespace ov
