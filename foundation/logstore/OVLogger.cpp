/*
 * Collects changes to scan, infected-item and definitions-update records in memory and writes them
 * to the store in batches. The public write methods run on the caller's thread: they issue an ID
 * where one is needed, then post the work to one queue, where Core finds or creates the record in
 * a pending set and save() hands the pending sets to LogStoreFile. Queries bypass the pending sets
 * and read the file alone, so a new record shows up in them only after a save. The two ID counters
 * are shared between threads under a lock; the pending sets, the delegate and the last save error
 * belong to the queue. A logger whose store failed to open still works, but its queries and saves
 * return errors and its changes stay pending.
 */
#include "foundation/logstore/OVLogger.h"

#include "foundation/data/DateDescription.h"
#include "foundation/logstore/LogStoreFile.h"
#include "platform/log/Log.h"
#include "platform/paths/Paths.h"

#include <algorithm>
#include <cassert>
#include <fmt/format.h>
#include <limits>
#include <mutex>

namespace ov {
namespace {

constexpr std::string_view kUnknownError = "Unknown Error";

// These share the error domain of LogStoreErrorCode, whose values are 1 to 3, so the numbers here
// must stay clear of those.
enum class LoggerErrorCode : std::int64_t {
    Validation = 10,  // records left out of a save
    NoStore = 11,     // the instance has no store file attached
};

std::string describe(const Error& error)
{
    return error.reason.empty() ? std::string(kUnknownError) : error.reason;
}

void logFetchError(const Error& error)
{
    log::log("Error while fetching\n{}", describe(error));
}

// A record waiting in the pending set: inserted (no row yet) or read from the file for a change.
template <class Record>
struct Tracked {
    // Empty for a record that is not in the file yet; save() then inserts it instead of updating a
    // row.
    std::optional<std::int64_t> row;
    Record record;
    // Matters only for a record with a row: without it the record was merely read, and a save
    // drops it unwritten.
    bool dirty = false;
    // Set only on records that have a row, because the file still holds them. A record without a
    // row is erased from the list instead, and collect() relies on this when it dereferences the
    // row.
    bool deleted = false;
};

// The unsaved changes of one record type. Pointers handed out by findForWrite() and insert() point
// into the vector, so they are invalid after the next insertion or erasure.
template <class Record>
struct PendingEntity {
    std::vector<Tracked<Record>> objects;
    // Cutoff of a prune that the next successful save carries out in the file; records dated
    // exactly at it go too.
    std::optional<Date> pruneOnOrBefore;

    bool hasChanges() const
    {
        // A record that was fetched and then left unchanged does not count, so looking one up does
        // not by itself cause a write.
        return pruneOnOrBefore || std::ranges::any_of(objects, [](const Tracked<Record>& t) {
                   return !t.row || t.dirty || t.deleted;
               });
    }
};

// One overloaded name for the three differently named date fields, so that the templates below can
// compare any record with a prune cutoff.
Date dateOf(const OVLoggerScanEvent& r) { return r.scanDate; }
Date dateOf(const OVLoggerInfectedItem& r) { return r.detectionDate; }
Date dateOf(const OVLoggerDefsUpdateEvent& r) { return r.defsUpdateDate; }

// Sets a field and marks the record dirty only if the value differs, so repeating an update with
// the same values causes no write for a stored record.
template <class T, class Field, class V>
void assign(Tracked<T>& tracked, Field T::*field, V value)
{
    if (tracked.record.*field == value)
        return;
    tracked.record.*field = std::move(value);
    tracked.dirty = true;
}

// A 16-bit field takes the value only when it fits; otherwise it keeps its value.
std::optional<std::int16_t> narrow16(std::int64_t value, std::string_view field, std::string_view owner)
{
    // Both ends are inclusive: 32767 is accepted, while 32768 is logged and gives an empty result
    // that callers take as "do not assign".
    if (value >= std::numeric_limits<std::int16_t>::min() && value <= std::numeric_limits<std::int16_t>::max())
        return static_cast<std::int16_t>(value);
    log::log("{} {} of {} does not fit in 16 bits; the field is left unchanged", field, value, owner);
    return std::nullopt;
}

}  // namespace

// The state behind an OVLogger. It is held by a shared_ptr so that queued work can keep a weak
// reference and notice that the logger is gone. The file, mode, clock, queue, store and open error
// are set in create() before the logger is handed out and are not reassigned afterwards.
struct OVLogger::Core {
    std::filesystem::path file;
    bool readOnly = true;
    // Called on the queue and, for on-access scans, on the caller's thread as well, so a supplied
    // clock must allow both.
    std::function<Date()> clock;
    // Not owned; it must outlive the logger and the work posted to it.
    dispatch::Queue* queue = nullptr;
    std::unique_ptr<LogStoreFile> store;
    std::optional<Error> storeError;

    // The one lock: it guards the two counters only.
    std::mutex counterLock;
    // Holds the last ID issued, or the seed before the first one: nextScanID() increments first
    // and returns the new value.
    std::int64_t theNextScanID = 0;
    std::int64_t theNextUpdateID = 0;

    // Everything below belongs to `queue`.
    PendingEntity<OVLoggerScanEvent> scanEvents;
    PendingEntity<OVLoggerInfectedItem> infectedItems;
    PendingEntity<OVLoggerDefsUpdateEvent> defsUpdateEvents;
    // On-access scans that have started but not finished, keyed by log ID in decimal. They live
    // only in memory, so a scan still running when the process ends leaves no trace in the file.
    Dictionary vigrelScansInProgress;
    // Not owned; it must be cleared or replaced on the queue before the delegate is destroyed.
    OVLoggerDelegate* delegate = nullptr;
    std::optional<Error> lastSaveError;

    bool onQueue() const { return queue->isCurrent(); }
    Date now() const { return clock(); }

    Error noStoreError() const
    {
        // The reason the open failed is more useful than the generic error, so it is returned on
        // each later attempt to use the store.
        if (storeError)
            return *storeError;
        return Error{std::string(kLogStoreErrorDomain), static_cast<std::int64_t>(LoggerErrorCode::NoStore),
                     "no store is attached"};
    }

    // The query result of `run` on the store, or the store's absence; failures are logged.
    template <class Run>
    auto query(Run run) -> decltype(run(*store))
    {
        if (!store) {
            auto error = noStoreError();
            logFetchError(error);
            return fail(std::move(error));
        }
        auto result = run(*store);
        if (!result)
            logFetchError(result.error());
        return result;
    }

    // A failed query counts as 0, the same as an empty table, so a caller that must tell the two
    // apart cannot use this.
    std::int64_t maxExisting(LogStoreEntityKind kind)
    {
        auto max = query([&](LogStoreFile& s) { return s.maxLogID(kind); });
        return max ? *max : 0;
    }

    // Works out where ID numbering starts, from the counter saved in the metadata and the highest
    // log ID in the table. The result is a value to increment, not the first ID to be issued: with
    // an empty store and no usable counter it is 1, and the first ID is 2.
    std::int64_t seed(LogStoreEntityKind kind)
    {
        auto maxID = maxExisting(kind);
        if (store) {
            auto counters = store->counters();
            if (!counters)
                logFetchError(counters.error());
            // Infected items have no counter, and any kind other than ScanEvent reads the
            // definitions-update one, so this is called for those two kinds only.
            auto stored = !counters ? std::nullopt
                          : kind == LogStoreEntityKind::ScanEvent ? counters->nextUnusedScanID
                                                                  : counters->nextUnusedDefsUpdateID;
            // The saved counter is used only if the metadata flag vouches for it; otherwise
            // numbering follows the highest stored ID.
            if (stored && counters->integrityCheckPreventDuplicateIDs) {
                // A counter below 1 or below an ID already stored would issue that ID again.
                if (*stored >= 1 && *stored >= maxID)
                    return *stored;
                log::log("The stored log ID counter {} is below the highest stored log ID {}; numbering "
                         "continues after the highest stored ID",
                         *stored, maxID);
            }
        }
        return maxID + 1;
    }

    // Finds the record a write changes: first among the pending records, then in the file
    // (skipping rows already pending, and rows a pending prune removes).
    template <class Record, class Matches, class Fetch>
    Tracked<Record>* findForWrite(PendingEntity<Record>& pending, Matches matches, Fetch fetch)
    {
        // Pending records come first because they are newer than their rows in the file. Ones
        // marked deleted are passed over, so an update cannot bring them back.
        for (auto& tracked : pending.objects) {
            if (!tracked.deleted && matches(tracked.record))
                return &tracked;
        }
        auto stored = query(fetch);
        if (!stored)
            return nullptr;
        for (auto& candidate : *stored) {
            // The file still shows the old version of a pending row. Taking it again would track
            // one row twice, or revive a record whose deletion has not been written yet.
            bool alreadyPending = std::ranges::any_of(
                pending.objects, [&](const Tracked<Record>& t) { return t.row == candidate.row; });
            if (alreadyPending)
                continue;
            // The prune has been accepted but not yet written, so this row is already gone as far
            // as later updates are concerned.
            if (pending.pruneOnOrBefore && dateOf(candidate.record) <= *pending.pruneOnOrBefore)
                continue;
            // The fetched record joins the pending set clean; it is written only if assign()
            // changes something or remove() marks it.
            pending.objects.push_back({candidate.row, std::move(candidate.record)});
            return &pending.objects.back();
        }
        return nullptr;
    }

    // Takes a record out of the pending changes. The pointer must point into this set's vector,
    // since its index is computed from it, and it must not be used after the call.
    template <class Record>
    void remove(PendingEntity<Record>& pending, Tracked<Record>* tracked)
    {
        if (tracked->row) {
            tracked->deleted = true;
            return;
        }
        // The file never held this record, so forgetting it is enough and no deletion has to be
        // written.
        pending.objects.erase(pending.objects.begin() + (tracked - pending.objects.data()));
    }

    Tracked<OVLoggerScanEvent>* insert(OVLoggerScanEvent record)
    {
        scanEvents.objects.push_back({std::nullopt, std::move(record)});
        return &scanEvents.objects.back();
    }

    // ---- work on the queue

    void insertScanEvent(std::int64_t logID, std::optional<std::string> path, std::optional<std::string> version)
    {
        // There is no save here: the running scan stays in memory until some later operation
        // saves, usually the update that reports its result.
        insert(OVLoggerScanEvent{.scanDate = now(), .logID = logID, .pathToScanLog = std::string(),
                                 .scanResult = kScanResultRunning, .scanDuration = 0,
                                 .scannedItemPath = std::move(path), .versionOfOrvanta = std::move(version),
                                 .isVigrel = false});
    }

    // Applies the outcome of a scan. An on-access scan becomes a record only here, and only when
    // its result is 1; other scans are looked up by log ID. A negative result or a duration of 0
    // or less means "leave that field alone".
    void updateScanEvent(std::int64_t logID, std::int32_t result, std::int64_t duration)
    {
        Tracked<OVLoggerScanEvent>* event = nullptr;
        auto key = std::to_string(logID);
        if (const auto* entry = vigrelScansInProgress.find(key)) {
            // Copied before the erase below, which destroys the entry that the pointer refers to.
            auto scan = entry->asDictionary() ? *entry->asDictionary() : Dictionary{};
            vigrelScansInProgress.erase(key);
            if (result != 1)
                return;  // a clean on-access scan leaves no record and saves nothing
            // The record gets the time at which the scan started, kept in the entry, rather than
            // the time of this update. It is created as running and receives its result from the
            // common code below.
            event = insert(OVLoggerScanEvent{.scanDate = scan.dateFor(kVigrelDateKey).value_or(now()),
                                             .logID = logID, .pathToScanLog = std::string(),
                                             .scanResult = kScanResultRunning, .scanDuration = 0,
                                             .scannedItemPath = scan.stringFor(kVigrelScannedItemPathKey),
                                             .versionOfOrvanta = scan.stringFor(kVigrelVersionStringKey),
                                             .isVigrel = true});
        } else {
            event = findForWrite(
                scanEvents, [&](const OVLoggerScanEvent& r) { return r.logID == logID; },
                [&](LogStoreFile& s) { return s.scanEventsWithLogID(logID); });
        }
        if (event) {
            if (result >= 0) {
                if (auto value = narrow16(result, "scanResult", "scan " + key))
                    assign(*event, &OVLoggerScanEvent::scanResult, *value);
            }
            if (duration > 0)
                assign(*event, &OVLoggerScanEvent::scanDuration, std::optional<std::int64_t>(duration));
            // Judged by the stored result, so that a call that leaves the result unchanged never
            // deletes an on-access scan that found malware.
            if (event->record.isVigrel && event->record.scanResult != 1)
                remove(scanEvents, event);
        }
        // Runs even when no record was found, which also writes whatever earlier operations left
        // pending.
        save();
    }

    void insertInfectedItem(OVLoggerInfectedItem item, std::int64_t state)
    {
        // The date is taken when the work runs on the queue and replaces the empty one set by the
        // caller.
        item.detectionDate = now();
        // A state that does not fit leaves the 0 with which the item was built, and the item is
        // still inserted.
        if (auto value = narrow16(state, "currentState", "item " + std::string(item.infectedItemID.value_or(""))))
            item.currentState = *value;
        infectedItems.objects.push_back({std::nullopt, std::move(item)});
        save();
    }

    void updateInfectedItem(const std::string& itemID, std::optional<std::string> currentPath, std::int64_t state)
    {
        // An item without an ID never matches, because an empty optional does not equal a string.
        auto* item = findForWrite(
            infectedItems, [&](const OVLoggerInfectedItem& r) { return r.infectedItemID == itemID; },
            [&](LogStoreFile& s) { return s.infectedItemsWithID(itemID, 1); });
        if (!item) {
            log::log("item not found in the DB");
        } else {
            // An absent path is assigned too and clears the stored one, unlike the optional texts
            // of a definitions update, which are skipped when absent.
            assign(*item, &OVLoggerInfectedItem::currentPath, std::move(currentPath));
            if (auto value = narrow16(state, "currentState", "item " + itemID))
                assign(*item, &OVLoggerInfectedItem::currentState, *value);
        }
        save();
    }

    // Like a new scan event, this record waits in memory for a later save.
    void insertDefsUpdateEvent(std::int64_t logID, std::optional<std::string> versionBefore)
    {
        defsUpdateEvents.objects.push_back(
            {std::nullopt, OVLoggerDefsUpdateEvent{.logID = logID, .defsUpdateDate = now(),
                                                   .defsUpdateResult = kDefsUpdateResultRunning,
                                                   .defsUpdateDuration = 0,
                                                   .dbVersionBefore = std::move(versionBefore),
                                                   .dbVersionAfter = std::nullopt,
                                                   .notableMessages = std::nullopt}});
    }

    void updateDefsUpdateEvent(std::int64_t logID, std::int32_t result, std::int64_t duration,
                               std::optional<std::string> versionAfter, std::optional<std::string> messages)
    {
        auto* event = findForWrite(
            defsUpdateEvents, [&](const OVLoggerDefsUpdateEvent& r) { return r.logID == logID; },
            [&](LogStoreFile& s) { return s.defsUpdateEventsWithLogID(logID); });
        if (event) {
            if (result >= 0) {
                if (auto value = narrow16(result, "defsUpdateResult", "update " + std::to_string(logID)))
                    assign(*event, &OVLoggerDefsUpdateEvent::defsUpdateResult, *value);
            }
            if (duration > 0)
                assign(*event, &OVLoggerDefsUpdateEvent::defsUpdateDuration, std::optional<std::int64_t>(duration));
            // An absent or empty text means "not known", so what an earlier update stored is kept.
            if (versionAfter && !versionAfter->empty())
                assign(*event, &OVLoggerDefsUpdateEvent::dbVersionAfter, std::move(versionAfter));
            if (messages && !messages->empty())
                assign(*event, &OVLoggerDefsUpdateEvent::notableMessages, std::move(messages));
        }
        save();
    }

    // The failure to look in the store, if any.
    template <class Record>
    std::optional<Error> prune(PendingEntity<Record>& pending, LogStoreEntityKind kind, Date cutoff,
                               std::string_view noneMessage)
    {
        // The file is asked before anything is changed: if the lookup fails, the pending records
        // and any earlier cutoff stay as they were.
        auto inFile = query([&](LogStoreFile& s) { return s.hasRecordsOnOrBefore(kind, cutoff); });
        if (!inFile) {
            log::log("{} {} found in the DB", noneMessage, dateDescription(cutoff));
            return inFile.error();
        }
        bool pendingOld = false;
        for (auto it = pending.objects.begin(); it != pending.objects.end();) {
            // Records already marked deleted are left alone, and a record dated exactly at the
            // cutoff is removed, matching the "at or before" test used on the file.
            if (it->deleted || dateOf(it->record) > cutoff) {
                ++it;
                continue;
            }
            pendingOld = true;
            // A stored record is only marked, so its row is deleted by the save; a new one is
            // dropped at once.
            if (it->row) {
                it->deleted = true;
                ++it;
            } else {
                it = pending.objects.erase(it);
            }
        }
        if (!*inFile && !pendingOld) {
            log::log("{} {} found in the DB", noneMessage, dateDescription(cutoff));
            return std::nullopt;
        }
        // The cutoff only moves forward. If a prune up to day 10 is still pending and another asks
        // for day 5, day 10 stays, as it covers both.
        if (*inFile && (!pending.pruneOnOrBefore || *pending.pruneOnOrBefore < cutoff))
            pending.pruneOnOrBefore = cutoff;
        return std::nullopt;
    }

    // The first failure: to look in the store, or to write the pruned store.
    std::optional<Error> pruneOlderThan(std::uint64_t days)
    {
        // Dates count in seconds, so 30 days move the cutoff back by 2592000. With 0 days the
        // cutoff is the current time, and everything dated up to now is removed.
        auto cutoff = Date{now().sinceReferenceDate - static_cast<double>(days) * 86400.0};
        log::log("latest date to keep {}", dateDescription(cutoff));
        std::optional<Error> failure =
            prune(defsUpdateEvents, LogStoreEntityKind::DefsUpdateEvent, cutoff, "No defs updates older than");
        // Both calls in the braced list run, in the order written, before the loop body starts, so
        // a failure for one record type does not stop the pruning of the others.
        for (std::optional<Error> next :
             {prune(scanEvents, LogStoreEntityKind::ScanEvent, cutoff, "No Scan events older than"),
              prune(infectedItems, LogStoreEntityKind::InfectedItem, cutoff, "No InfectedItem events older than")})
            if (!failure)
                failure = std::move(next);
        // Saved even after a failed lookup, so the types that could be examined are still pruned.
        // The lookup failure is the one reported, as it came first.
        std::optional<Error> written = save();
        return failure ? failure : written;
    }

    // ---- saving

    bool hasChanges() const
    {
        return scanEvents.hasChanges() || infectedItems.hasChanges() || defsUpdateEvents.hasChanges();
    }

    // Moves the valid changes of one type into `out` and drops the invalid records, whose
    // messages go to `failures`; a bad record must not hold back every later save.
    template <class Record>
    static void collect(PendingEntity<Record>& pending, LogStoreEntityChanges<Record>& out,
                        std::vector<std::string>& failures)
    {
        out.pruneOnOrBefore = pending.pruneOnOrBefore;
        // Valid records are set aside here and put back at the end, which keeps the vector
        // unchanged while it is being walked.
        std::vector<Tracked<Record>> kept;
        for (auto& tracked : pending.objects) {
            // Tested before the dirty flag and the validation: a record about to be deleted needs
            // neither an update nor valid fields.
            if (tracked.deleted) {
                out.deletedRows.push_back(*tracked.row);
                continue;
            }
            // Read from the file but not changed, so it is neither written nor kept.
            if (tracked.row && !tracked.dirty)
                continue;
            auto problems = validationFailures(tracked.record);
            if (!problems.empty()) {
                failures.insert(failures.end(), problems.begin(), problems.end());
                continue;
            }
            // The record is copied, not moved, because the pending set needs it again if the write
            // fails.
            if (tracked.row)
                out.updated.push_back({*tracked.row, tracked.record});
            else
                out.inserted.push_back(tracked.record);
            kept.push_back(std::move(tracked));
        }
        // What stays pending (until the write succeeds) is exactly what is being written.
        std::erase_if(pending.objects, [](const Tracked<Record>& t) { return !t.deleted; });
        for (auto& tracked : kept)
            pending.objects.push_back(std::move(tracked));
    }

    // Called only after a successful write; doing it earlier would lose the changes that a failed
    // save must retry.
    template <class Record>
    static void clear(PendingEntity<Record>& pending)
    {
        pending.objects.clear();
        pending.pruneOnOrBefore.reset();
    }

    // The failure to write the store, if there was something to write; the records that failed
    // their validation are only logged (lastSaveError).
    std::optional<Error> save()
    {
        assert(onQueue() && "saveLogDB runs on the logger's queue");
        // This path leaves the last save error as it is and does not call the delegate.
        if (!hasChanges())
            return std::nullopt;  // the new counters wait for the next save that has changes
        LogStoreChanges changes;
        std::vector<std::string> failures;
        collect(scanEvents, changes.scanEvents, failures);
        collect(infectedItems, changes.infectedItems, failures);
        collect(defsUpdateEvents, changes.defsUpdateEvents, failures);
        {
            // Held only for the copy, so other threads can issue IDs while the file is written.
            // Log IDs are issued before their inserts are queued, so the saved counter is not
            // below the ID of a new record in this batch.
            std::lock_guard lock(counterLock);
            changes.nextUnusedScanID = theNextScanID;
            changes.nextUnusedDefsUpdateID = theNextUpdateID;
        }
        // Without a store the save fails like any other, and the changes remain pending.
        Expected<void> written = store ? store->save(changes) : Expected<void>(fail(noStoreError()));
        if (written) {
            clear(scanEvents);
            clear(infectedItems);
            clear(defsUpdateEvents);
        }

        std::vector<std::string> messages = failures;
        if (!written)
            messages.push_back(describe(written.error()));
        if (messages.empty()) {
            lastSaveError.reset();
        } else {
            std::string text = fmt::format("{}", fmt::join(messages, "\n"));
            log::log("Error while saving\n{}", text);
            // A write failure takes precedence over invalid records, whose messages are then found
            // only in the log.
            lastSaveError = !written ? written.error()
                                     : Error{std::string(kLogStoreErrorDomain),
                                             static_cast<std::int64_t>(LoggerErrorCode::Validation), text};
        }
        // Called after failures as well as successes, and last, so the delegate can already read
        // the new lastSaveError() and hasChanges().
        if (delegate)
            delegate->loggerDidSaveDB();
        if (!written)
            return written.error();
        return std::nullopt;
    }
};

// ---- OVLogger

OVLogger::OVLogger(std::shared_ptr<Core> core) : core_(std::move(core)) {}

OVLogger::~OVLogger() = default;

std::filesystem::path OVLogger::defaultStoreFile()
{
    return Paths::system().logs() / kLogStoreFileName;
}

OVLogger& OVLogger::sharedInstance()
{
    // Made once and never destroyed: queued work and other statics may use it until the process ends.
    static OVLogger* instance = [] {
        OVLoggerOptions options;
        options.storeFile = defaultStoreFile();
        options.readOnly = false;
        return create(std::move(options)).release();
    }();
    return *instance;
}

// Each call opens the file anew and gives the caller its own instance, unlike sharedInstance().
std::unique_ptr<OVLogger> OVLogger::sharedInstanceReadOnly()
{
    return sharedInstanceReadOnlyFromPath(defaultStoreFile());
}

std::unique_ptr<OVLogger> OVLogger::sharedInstanceReadOnlyFromPath(const std::filesystem::path& storeFile)
{
    OVLoggerOptions options;
    options.storeFile = storeFile;
    options.readOnly = true;
    return create(std::move(options));
}

// Builds a logger and always returns one: if the store cannot be opened, the error is logged and
// kept, and callers find out through hasStore() or storeError().
std::unique_ptr<OVLogger> OVLogger::create(OVLoggerOptions options)
{
    auto core = std::make_shared<Core>();
    core->file = std::move(options.storeFile);
    core->readOnly = options.readOnly;
    core->clock = options.clock ? std::move(options.clock) : std::function<Date()>([] { return Date::now(); });
    core->queue = options.queue ? options.queue : &dispatch::mainQueue();

    auto store = core->readOnly ? LogStoreFile::openReadOnly(core->file) : LogStoreFile::openReadWrite(core->file);
    if (store) {
        core->store = std::move(*store);
    } else {
        log::log("Store Configuration Failure\n{}", describe(store.error()));
        core->storeError = store.error();
    }
    // A read-only logger issues no IDs, so its counters stay at 0 and the store is not queried for
    // them.
    if (!core->readOnly) {
        auto scanSeed = core->seed(LogStoreEntityKind::ScanEvent);
        auto defsSeed = core->seed(LogStoreEntityKind::DefsUpdateEvent);
        std::lock_guard lock(core->counterLock);
        core->theNextScanID = scanSeed;
        core->theNextUpdateID = defsSeed;
    }
    return std::unique_ptr<OVLogger>(new OVLogger(std::move(core)));
}

// These three need no lock or queue, because what they return is fixed once create() has finished.
bool OVLogger::isReadOnly() const { return core_->readOnly; }
bool OVLogger::hasStore() const { return core_->store != nullptr; }
const std::optional<Error>& OVLogger::storeError() const { return core_->storeError; }

// Can be called from any thread. The ID is used up at once, whether or not a record with it is
// ever saved.
std::int64_t OVLogger::nextScanID()
{
    std::lock_guard lock(core_->counterLock);
    return ++core_->theNextScanID;
}

std::int64_t OVLogger::nextDefsUpdateID()
{
    std::lock_guard lock(core_->counterLock);
    return ++core_->theNextUpdateID;
}

// Computes the seed again from the file without changing the running counter. It reads the store,
// so it follows the same one-thread-at-a-time rule as the queries.
std::int64_t OVLogger::nextScanIDFromDB() { return core_->seed(LogStoreEntityKind::ScanEvent); }
std::int64_t OVLogger::nextDefsUpdateIDFromDB() { return core_->seed(LogStoreEntityKind::DefsUpdateEvent); }
std::int64_t OVLogger::maxExistingScanID() { return core_->maxExisting(LogStoreEntityKind::ScanEvent); }
std::int64_t OVLogger::maxExistingDefsUpdateID() { return core_->maxExisting(LogStoreEntityKind::DefsUpdateEvent); }

// The write failure is dropped here; callers read it from lastSaveError().
void OVLogger::saveLogDB() { (void)core_->save(); }

void OVLogger::setDelegate(OVLoggerDelegate* delegate)
{
    assert(core_->onQueue());
    core_->delegate = delegate;
}

bool OVLogger::hasChanges() const
{
    assert(core_->onQueue());
    return core_->hasChanges();
}

// The reference is to live state that the next save may change, so copy the value before leaving
// the queue.
const std::optional<Error>& OVLogger::lastSaveError() const
{
    assert(core_->onQueue());
    return core_->lastSaveError;
}

const Dictionary& OVLogger::vigrelScansInProgress() const
{
    assert(core_->onQueue());
    return core_->vigrelScansInProgress;
}

namespace {

// Queues work for the core with a weak hold on it: work still queued when the logger is destroyed
// does nothing.
void post(const std::shared_ptr<OVLogger::Core>& core, std::move_only_function<void(OVLogger::Core&)> work)
{
    core->queue->async([weak = std::weak_ptr<OVLogger::Core>(core), work = std::move(work)]() mutable {
        // The lock also keeps the core alive until the work returns, even if the logger is
        // destroyed meanwhile.
        if (auto alive = weak.lock())
            work(*alive);
    });
}

}  // namespace

// Returns the ID at once, before the record exists. The caller passes it to updateScanEvent(),
// whose work must run after this one, so the queue has to run work in the order posted.
std::int64_t OVLogger::insertScanEventForItem(std::optional<std::string> scannedItemPath,
                                              std::optional<std::string> versionString, bool isVigrel)
{
    assert(!core_->readOnly && "writes need the read-write instance");
    auto logID = nextScanID();
    if (isVigrel) {
        // Dated when the scan starts, on the caller's thread; the table itself belongs to the queue.
        auto started = core_->now();
        // Only the table of running scans is touched: nothing becomes a pending record, so
        // on-access scans that end with a result other than 1 cost no database write.
        post(core_, [logID, started, path = std::move(scannedItemPath),
                     version = std::move(versionString)](Core& core) mutable {
            Dictionary entry;
            entry.set(std::string(kVigrelScannedItemPathKey), path ? Value(*path) : Value());
            entry.set(std::string(kVigrelVersionStringKey), version ? Value(*version) : Value());
            entry.set(std::string(kVigrelDateKey), started);
            core.vigrelScansInProgress.set(std::to_string(logID), std::move(entry));
        });
        return logID;
    }
    post(core_, [logID, path = std::move(scannedItemPath), version = std::move(versionString)](Core& core) mutable {
        core.insertScanEvent(logID, std::move(path), std::move(version));
    });
    return logID;
}

void OVLogger::updateScanEvent(std::int64_t logID, std::int32_t scanResult, std::int64_t scanDuration)
{
    assert(!core_->readOnly && "writes need the read-write instance");
    post(core_, [logID, scanResult, scanDuration](Core& core) mutable {
        core.updateScanEvent(logID, scanResult, scanDuration);
    });
}

// The scan ID is stored as given, without a check that such a scan exists.
void OVLogger::insertInfectedItemForScanEvent(std::int64_t scanEventID, std::optional<std::string> currentPath,
                                              std::optional<std::string> originalPath, std::int64_t currentState,
                                              std::optional<std::string> displayName,
                                              std::optional<std::string> infectionName,
                                              std::optional<std::string> systemInfectionID,
                                              std::optional<std::string> infectedItemID)
{
    assert(!core_->readOnly && "writes need the read-write instance");
    OVLoggerInfectedItem item{.infectedItemID = std::move(infectedItemID), .detectionDate = {},
                              .currentPath = std::move(currentPath), .originalPath = std::move(originalPath),
                              .currentState = 0, .displayName = std::move(displayName),
                              .infectionName = std::move(infectionName), .infectionSeverity = 0,
                              .scanEventID = scanEventID, .systemInfectionID = std::move(systemInfectionID)};
    // The state travels beside the item at its full width, because it is narrowed to 16 bits only
    // on the queue, where a value out of range is logged.
    post(core_, [item = std::move(item), currentState](Core& core) mutable {
        core.insertInfectedItem(std::move(item), currentState);
    });
}

void OVLogger::updateInfectedItemWithID(std::string infectedItemID, std::optional<std::string> currentPath,
                                        std::int64_t currentState)
{
    assert(!core_->readOnly && "writes need the read-write instance");
    post(core_, [id = std::move(infectedItemID), path = std::move(currentPath), currentState](Core& core) mutable {
        core.updateInfectedItem(id, std::move(path), currentState);
    });
}

std::int64_t OVLogger::insertDefsUpdateEventWithExistingDBVersionString(std::optional<std::string> versionBefore)
{
    assert(!core_->readOnly && "writes need the read-write instance");
    auto logID = nextDefsUpdateID();
    post(core_, [logID, before = std::move(versionBefore)](Core& core) mutable {
        core.insertDefsUpdateEvent(logID, std::move(before));
    });
    return logID;
}

void OVLogger::updateDefsUpdateEvent(std::int64_t logID, std::int32_t result, std::int64_t duration,
                                     std::optional<std::string> versionAfter,
                                     std::optional<std::string> notableMessages)
{
    assert(!core_->readOnly && "writes need the read-write instance");
    post(core_, [logID, result, duration, after = std::move(versionAfter),
                 messages = std::move(notableMessages)](Core& core) mutable {
        core.updateDefsUpdateEvent(logID, result, duration, std::move(after), std::move(messages));
    });
}

// The reply runs on the queue after the save and receives the first lookup or write failure, or
// nothing on success. Records left out by validation are not reported to it, and it is not called
// if the logger is destroyed before the work starts.
void OVLogger::pruneLogEntriesOlderThan(std::uint64_t days, PruneReply reply)
{
    assert(!core_->readOnly && "writes need the read-write instance");
    post(core_, [days, reply = std::move(reply)](Core& core) mutable {
        std::optional<Error> failure = core.pruneOlderThan(days);
        if (reply)
            reply(std::move(failure));
    });
}

// ---- queries

namespace {
DateOrder orderFor(bool ascending) { return ascending ? DateOrder::Ascending : DateOrder::Descending; }
}  // namespace

// A read-write logger shares its store with the queued work, so its queries must run on the queue
// too. A read-only one has no queued writes and may be used from another thread, one at a time.
// The check is an assert and disappears when NDEBUG is defined.
#define OV_LOGGER_QUERY_CHECK() \
    assert((core_->readOnly || core_->onQueue()) && "the read-write instance is queried on its queue")

// Newest first, without date bounds.
Expected<std::vector<OVLoggerScanEvent>> OVLogger::getAllScanEvents()
{
    return getAllScanEventsAscending(false, std::nullopt, std::nullopt);
}

Expected<std::vector<OVLoggerScanEvent>> OVLogger::getAllScanEventsAscending(bool ascending,
                                                                             std::optional<Date> fromDate,
                                                                             std::optional<Date> toDate)
{
    // A limit of 0 asks for all records within the bounds.
    return getScanEventsAscending(ascending, fromDate, toDate, 0);
}

Expected<std::vector<OVLoggerScanEvent>> OVLogger::getScanEventsAscending(bool ascending,
                                                                          std::optional<Date> fromDate,
                                                                          std::optional<Date> toDate,
                                                                          std::uint64_t limit)
{
    OV_LOGGER_QUERY_CHECK();
    return core_->query([&](LogStoreFile& s) { return s.scanEvents(orderFor(ascending), fromDate, toDate, limit); });
}

Expected<std::optional<OVLoggerScanEvent>> OVLogger::getLastScanForPath(std::string_view path)
{
    OV_LOGGER_QUERY_CHECK();
    return core_->query([&](LogStoreFile& s) { return s.lastScanForPath(path); });
}

Expected<std::vector<OVLoggerInfectedItem>> OVLogger::getInfectedItemsForScanEventID(std::int64_t scanEventID)
{
    OV_LOGGER_QUERY_CHECK();
    return core_->query([&](LogStoreFile& s) { return s.infectedItemsForScanEventID(scanEventID); });
}

Expected<std::vector<OVLoggerInfectedItem>> OVLogger::getInfectedItemsForSystemInfectionID(
    std::string_view systemInfectionID)
{
    OV_LOGGER_QUERY_CHECK();
    return core_->query([&](LogStoreFile& s) { return s.infectedItemsForSystemInfectionID(systemInfectionID); });
}

// Keeps two outcomes apart: an error when the store could not be read, and an empty optional when
// no item has this ID.
Expected<std::optional<OVLoggerInfectedItem>> OVLogger::getInfectedItemWithID(std::string_view infectedItemID)
{
    OV_LOGGER_QUERY_CHECK();
    auto found = core_->query([&](LogStoreFile& s) { return s.infectedItemsWithID(infectedItemID, 1); });
    if (!found)
        return fail(found.error());
    if (found->empty())
        return std::optional<OVLoggerInfectedItem>{};
    return std::optional<OVLoggerInfectedItem>{std::move(found->front().record)};
}

Expected<std::vector<OVLoggerInfectedItem>> OVLogger::getInfectedItemsInState(std::int16_t state)
{
    OV_LOGGER_QUERY_CHECK();
    return core_->query([&](LogStoreFile& s) { return s.infectedItemsInState(state); });
}

Expected<std::vector<OVLoggerDefsUpdateEvent>> OVLogger::getAllDefsUpdateEvents()
{
    return getAllDefsUpdateEventsAscending(false, std::nullopt, std::nullopt);
}

Expected<std::vector<OVLoggerDefsUpdateEvent>> OVLogger::getAllDefsUpdateEventsAscending(
    bool ascending, std::optional<Date> fromDate, std::optional<Date> toDate)
{
    return getAllDefsUpdateEventsAscending(ascending, fromDate, toDate, 0);
}

Expected<std::vector<OVLoggerDefsUpdateEvent>> OVLogger::getAllDefsUpdateEventsAscending(
    bool ascending, std::optional<Date> fromDate, std::optional<Date> toDate, std::uint64_t limit)
{
    OV_LOGGER_QUERY_CHECK();
    return core_->query(
        [&](LogStoreFile& s) { return s.defsUpdateEvents(orderFor(ascending), fromDate, toDate, limit); });
}

// Only updates with result 1 count, so a later update that is still running or ended with another
// result does not change the date.
Expected<std::optional<Date>> OVLogger::getDateOfLatestDefsUpdateEvent()
{
    OV_LOGGER_QUERY_CHECK();
    return core_->query([&](LogStoreFile& s) { return s.dateOfLatestDefsUpdateWithResult(1); });
}

#undef OV_LOGGER_QUERY_CHECK

}  // namespace ov
