/*
 * Runs OVLogger on store files in a temporary folder, from opening and numbering through saving to
 * queries and pruning. A test usually calls a writer, settles the main queue so that the queued
 * work and its save run, and then checks the file through a separate reader. Log lines, delegate
 * calls and the last save error show what a query can't. The fixture's clock dates the records, so
 * a test that moves it must first settle the work meant for the earlier time.
 */
#include "foundation/logstore/OVLogger.h"

#include "foundation/logstore/LogStoreFile.h"
#include "foundation/logstore/tests/LogStoreTestSupport.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <functional>
#include <random>
#include <sys/stat.h>

namespace ov {
namespace {

namespace fs = std::filesystem;
using ov::testing::editStore;
using ov::testing::LogCapture;
using ov::testing::settleMainQueue;

// Seconds in a day, the unit in which Date counts from its reference date.
constexpr double kDay = 86400.0;
// Compared with the captured log text, so it has to match the logger's wording exactly.
constexpr std::string_view kMoveAsideLine = "Can't open log file - invalid format. Move aside and try again.";

// Counts the saves the logger reports. The calls come on the main queue, so the count is up to
// date after settleMainQueue().
struct CountingDelegate : OVLoggerDelegate {
    int saves = 0;
    void loggerDidSaveDB() override { ++saves; }
};

// GoogleTest builds a new fixture for each test, so no test sees another's folder, store or clock.
class OVLoggerTest : public ::testing::Test {
protected:
    std::unique_ptr<OVLogger> openWriter(const fs::path& file)
    {
        OVLoggerOptions options;
        options.storeFile = file;
        options.readOnly = false;
        // The clock reads the fixture's member at each call, so setting `now` moves the time of a
        // writer already open. The writer must not outlive the fixture.
        options.clock = [this] { return now; };
        return OVLogger::create(std::move(options));
    }
    std::unique_ptr<OVLogger> openWriter() { return openWriter(store); }
    std::unique_ptr<OVLogger> openReader() { return OVLogger::sharedInstanceReadOnlyFromPath(store); }

    // A finished file scan (saved); returns its log ID.
    std::int64_t saveScan(OVLogger& logger, std::string path = "/home/ann")
    {
        // The ID comes back at once, while the record waits for the main queue. Result 0 and a
        // duration of 1 second finish the scan, and the queue must run before the file holds it.
        auto id = logger.insertScanEventForItem(std::move(path), "3.5", false);
        logger.updateScanEvent(id, 0, 1);
        settleMainQueue();
        return id;
    }

    // Opens a new reader for each call, so the IDs come from the file and not from what a writer
    // still has pending. A failed query marks the test as failed and gives an empty list.
    std::vector<std::int64_t> storedScanIDs()
    {
        std::vector<std::int64_t> ids;
        auto events = openReader()->getAllScanEventsAscending(true, std::nullopt, std::nullopt);
        EXPECT_TRUE(events);
        for (const auto& event : events.value_or(std::vector<OVLoggerScanEvent>{}))
            ids.push_back(event.logID);
        return ids;
    }

    ov::testing::TempDir dir;
    // Built from `dir`, which therefore has to be declared first.
    fs::path store = dir / std::string(kLogStoreFileName);
    Date now = Date::fromUnixTime(1700000000);
};

// ---- opening and numbering

TEST_F(OVLoggerTest, NumberingAcrossRestarts)
{
    // One restart: what the first writer leaves behind, how the metadata is then edited, and the
    // first ID the second writer must issue.
    struct Case {
        const char* name;
        int savedScans;         // finished scans saved before the restart (IDs 2, 3, ...)
        int unsavedIDs;         // IDs issued after the last save
        const char* metadataSql;  // edit of the metadata before the restart
        std::int64_t expectedNext;
    };
    // The stored number is the last one used up, so 40 gives 41. Eleven saved scans have IDs 2 to
    // 12; when the counter is missing, unflagged, too low or of the wrong type, numbering restarts
    // from those records, and the expected 14 is two above the highest. With one saved scan, ID 2,
    // the unsaved IDs 3, 4 and 5 are lost and 3 comes again.
    const Case cases[] = {
        {"new store", 0, 0, nullptr, 2},
        {"saved counter after a restart", 2, 0, nullptr, 4},
        {"IDs issued after the last save are issued again", 1, 3, nullptr, 3},
        {"trusted counter above the records", 11, 0,
         "UPDATE metadata SET value = 40 WHERE key = 'NextUnusedScanID'", 41},
        {"records and no metadata", 11, 0, "DELETE FROM metadata", 14},
        {"counter without the flag", 11, 0,
         "UPDATE metadata SET value = 40 WHERE key = 'NextUnusedScanID';"
         "DELETE FROM metadata WHERE key = 'IntegrityCheckPreventDuplicateIDs'",
         14},
        {"flag false", 11, 0, "UPDATE metadata SET value = 0 WHERE key = 'IntegrityCheckPreventDuplicateIDs'", 14},
        {"counter below the stored IDs", 11, 0, "UPDATE metadata SET value = 5 WHERE key = 'NextUnusedScanID'", 14},
        {"counter below 1", 0, 0,
         "INSERT INTO metadata VALUES ('NextUnusedScanID', -3), ('IntegrityCheckPreventDuplicateIDs', 1)", 2},
        {"counter of the wrong type", 11, 0, "UPDATE metadata SET value = 'x' WHERE key = 'NextUnusedScanID'", 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the folder is emptied to keep a store from reaching the
        // next case.
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        {
            // The block closes the first writer before its metadata is edited and the store is
            // opened again.
            auto writer = openWriter();
            ASSERT_TRUE(writer->hasStore());
            for (int i = 0; i < c.savedScans; ++i)
                saveScan(*writer);
            for (int i = 0; i < c.unsavedIDs; ++i)
                (void)writer->nextScanID();
        }
        if (c.metadataSql)
            editStore(store, c.metadataSql);
        auto writer = openWriter();
        EXPECT_EQ(writer->nextScanID(), c.expectedNext);
        // A second ID shows that counting goes on by one from the restored start.
        EXPECT_EQ(writer->nextScanID(), c.expectedNext + 1);
    }
}

TEST_F(OVLoggerTest, ScanAndUpdateIDsAreCountedApart)
{
    // Both series start at 2, and two scans in between don't move the update series: its next ID
    // is 3.
    auto writer = openWriter();
    EXPECT_EQ(writer->insertDefsUpdateEventWithExistingDBVersionString("27000"), 2);
    EXPECT_EQ(writer->insertScanEventForItem("/a", "3.5", false), 2);
    EXPECT_EQ(writer->insertScanEventForItem("/b", "3.5", false), 3);
    EXPECT_EQ(writer->nextDefsUpdateID(), 3);
    // Lets the queued inserts run while the writer still exists.
    settleMainQueue();
}

TEST_F(OVLoggerTest, NewStoreLayoutAndModes)
{
    // Under this mask a file created with mode 0644 would end up as 0600, which other users could
    // not read.
    auto oldMask = ::umask(077);  // the store's modes must not depend on the daemon's umask
    auto writer = openWriter();
    saveScan(*writer);
    ::umask(oldMask);
    // Checked after the old mask is back, since a failed ASSERT leaves the test at once and would
    // otherwise keep the mask for later tests.
    ASSERT_TRUE(writer->hasStore());
    for (auto suffix : {"", "-wal", "-shm"}) {
        SCOPED_TRACE(suffix);
        struct stat info {};
        ASSERT_EQ(::stat((store.string() + suffix).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0644u);
    }
    // A plain SQLite connection reads the header values, so the check doesn't depend on the
    // logger's own opening code.
    auto raw = SqliteDatabase::open(store, SqliteDatabase::OpenMode::ReadOnly, false);
    ASSERT_TRUE(raw);
    EXPECT_EQ((*raw)->queryInteger("PRAGMA application_id").value_or(0), kLogStoreApplicationID);
    EXPECT_EQ((*raw)->queryInteger("PRAGMA user_version").value_or(0), kLogStoreSchemaVersion);
    auto journal = (*raw)->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(journal && (*journal)->step().value_or(false));
    EXPECT_EQ((*journal)->textAt(0), "wal");
}

// Files that are not a readable store: the read-write open moves them aside (with their WAL and
// shared-memory files) and starts a new store; a read-only open leaves them exactly as they are.
TEST_F(OVLoggerTest, UnreadableFilesAreMovedAsideByTheWriterOnly)
{
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    auto randomBytes = [](std::size_t size) {
        std::mt19937 generator(42);
        std::string bytes(size, '\0');
        for (auto& b : bytes)
            b = static_cast<char>(generator());
        return bytes;
    };
    // Saves 40 scans with 10 items each. Their paths alone come to about 88,000 characters, more
    // than SQLite's largest page of 65,536 bytes, so the store covers several pages and halving it
    // cuts into the database.
    auto makeStoreWithRecords = [this] {
        auto writer = openWriter();
        for (int i = 0; i < 40; ++i) {
            auto id = writer->insertScanEventForItem(std::string(200, 'p'), "3.5", false);
            for (int j = 0; j < 10; ++j)
                writer->insertInfectedItemForScanEvent(id, std::string(100, 'c'), std::string(100, 'o'), 0, "n", "i",
                                                       std::nullopt, fmt::format("{}-{}", id, j));
            writer->updateScanEvent(id, 1, 2);
        }
        settleMainQueue();
    };
    struct Case {
        const char* name;
        // Run inside the loop, after the folder has been emptied; the cases all write to the same
        // store path.
        std::function<void()> make;
        bool wal;  // a -wal file of junk lies beside it
    };
    const Case cases[] = {
        {"random bytes", [&] { dir.writeFile(kLogStoreFileName, randomBytes(8192)); }, true},
        {"truncated database",
         [&] {
             // The writer inside this helper is gone when it returns, so the file is cut while no
             // logger has it open.
             makeStoreWithRecords();
             fs::resize_file(store, fs::file_size(store) / 2);
         },
         false},
        {"database of another layout",
         [&] {
             // SQLite takes an empty file for an empty database, which lets editStore open it and
             // create a foreign layout.
             dir.writeFile(kLogStoreFileName, "");
             editStore(store, "CREATE TABLE ScanEvent (x TEXT); INSERT INTO ScanEvent VALUES ('y')");
         },
         false},
        {"another application's database",
         [&] {
             dir.writeFile(kLogStoreFileName, "");
             editStore(store, "PRAGMA application_id = 1234; CREATE TABLE t (x)");
         },
         false},
        {"store missing a table",
         [&] {
             makeStoreWithRecords();
             // The application ID and schema version stay right here, so the missing table has to
             // be noticed by itself.
             editStore(store, "DROP TABLE InfectedItem");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        c.make();
        if (c.wal)
            dir.writeFile(std::string(kLogStoreFileName) + "-wal", "junk wal");
        // Taken before any logger opens the file; both the untouched store and the later .BAD file
        // are compared with these bytes.
        const auto original = ov::testing::readFile(store);

        // The reader has to come first, because the writer replaces the file it is meant to
        // refuse.
        auto reader = openReader();
        EXPECT_FALSE(reader->hasStore());
        ASSERT_TRUE(reader->storeError());
        EXPECT_EQ(reader->storeError()->domain, kLogStoreErrorDomain);
        EXPECT_EQ(reader->storeError()->code, static_cast<std::int64_t>(LogStoreErrorCode::NotAStore));
        EXPECT_FALSE(reader->getAllScanEvents());
        // Closes the reader before the comparison, so changes made on closing would show too.
        reader.reset();
        EXPECT_EQ(ov::testing::readFile(store), original);
        EXPECT_FALSE(fs::exists(store.string() + ".BAD"));

        LogCapture capture(dir / "log.txt");
        auto writer = openWriter();
        auto log = capture.stop();
        EXPECT_NE(log.find(kMoveAsideLine), std::string::npos) << log;
        ASSERT_TRUE(writer->hasStore()) << writer->storeError()->reason;
        EXPECT_EQ(ov::testing::readFile(store.string() + ".BAD"), original);
        if (c.wal) {
            EXPECT_EQ(ov::testing::readFile(store.string() + ".BAD-wal"), "junk wal");
        }
        // Numbering starts afresh with the new store: even where the old one held scans 2 to 41,
        // the first ID is 2 again.
        EXPECT_EQ(saveScan(*writer), 2);
        EXPECT_EQ(storedScanIDs(), std::vector<std::int64_t>{2});
    }
}

TEST_F(OVLoggerTest, ExistingBadFileIsKeptAndTheNewBadOneDeleted)
{
    // With the .BAD name already taken, the writer must still get a new store, and the earlier
    // file must keep its content.
    dir.writeFile(std::string(kLogStoreFileName) + ".BAD", "the first bad store");
    dir.writeFile(kLogStoreFileName, "not a database, but long enough to be read as one........");
    auto writer = openWriter();
    ASSERT_TRUE(writer->hasStore());
    EXPECT_EQ(ov::testing::readFile(store.string() + ".BAD"), "the first bad store");
    EXPECT_EQ(saveScan(*writer), 2);
}

TEST_F(OVLoggerTest, StoreWithANewerSchemaIsLeftAlone)
{
    {
        auto writer = openWriter();
        saveScan(*writer);
    }
    // 2 is above the schema version this logger knows. Such a file is a valid store, so it is
    // refused but not moved aside, even by the writer.
    editStore(store, "PRAGMA user_version = 2");
    // Read after the edit, so the comparison covers what the two loggers do and not the version
    // change.
    const auto original = ov::testing::readFile(store);
    for (bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "reader" : "writer");
        auto logger = readOnly ? openReader() : openWriter();
        EXPECT_FALSE(logger->hasStore());
        ASSERT_TRUE(logger->storeError());
        EXPECT_EQ(logger->storeError()->code, static_cast<std::int64_t>(LogStoreErrorCode::NewerSchema));
        EXPECT_FALSE(fs::exists(store.string() + ".BAD"));
        EXPECT_EQ(ov::testing::readFile(store), original);
    }
}

TEST_F(OVLoggerTest, WithoutAStoreQueriesAndSavesFail)
{
    // The parent folder doesn't exist, so even a writer can't create its file.
    auto missing = dir / "no-such-folder" / std::string(kLogStoreFileName);
    auto reader = OVLogger::sharedInstanceReadOnlyFromPath(dir / "absent.orvt");
    EXPECT_FALSE(reader->hasStore());
    // A read-only open of an absent store fails without creating anything.
    EXPECT_FALSE(fs::exists(dir / "absent.orvt"));
    EXPECT_FALSE(fs::exists(dir / "absent.orvt-wal"));

    auto writer = openWriter(missing);
    EXPECT_FALSE(writer->hasStore());
    CountingDelegate delegate;
    writer->setDelegate(&delegate);
    // IDs are still issued without a store, and the failed save is reported to the delegate like a
    // successful one; the error tells them apart.
    EXPECT_EQ(saveScan(*writer), 2);
    EXPECT_EQ(delegate.saves, 1);
    ASSERT_TRUE(writer->lastSaveError());
    EXPECT_FALSE(writer->getAllScanEvents());
    EXPECT_FALSE(reader->getDateOfLatestDefsUpdateEvent());
    // A prune that cannot look in the store replies the failure instead of success.
    std::optional<std::optional<Error>> pruned;
    writer->pruneLogEntriesOlderThan(30, [&](std::optional<Error> error) { pruned = std::move(error); });
    settleMainQueue();
    // The outer optional tells whether the callback ran, the inner one holds its reply, which must
    // be the same error as that of the failed save.
    ASSERT_TRUE(pruned);
    ASSERT_TRUE(*pruned);
    EXPECT_EQ((*pruned)->domain, writer->lastSaveError()->domain);
    EXPECT_EQ((*pruned)->code, writer->lastSaveError()->code);
    // The delegate is declared after the writer and so destroyed before it; the writer must let go
    // of it first.
    writer->setDelegate(nullptr);
}

TEST_F(OVLoggerTest, ReadersAndTheWriterNeverShareState)
{
    auto writer = openWriter();
    // Opened before either scan was saved, yet expected to find both: a reader's query sees saves
    // made after it was opened.
    auto earlyReader = openReader();
    saveScan(*writer, "/first");
    auto lateReader = openReader();
    saveScan(*writer, "/second");
    auto newReader = openReader();
    for (auto* reader : {earlyReader.get(), lateReader.get(), newReader.get()}) {
        auto events = reader->getAllScanEvents();
        ASSERT_TRUE(events);
        ASSERT_EQ(events->size(), 2u);
    }
}

// ---- saving

TEST_F(OVLoggerTest, SaveWithoutChangesWritesNothingAndTellsNoOne)
{
    auto writer = openWriter();
    CountingDelegate delegate;
    writer->setDelegate(&delegate);
    (void)writer->nextScanID();
    writer->updateScanEvent(99, 0, 5);  // no such record: nothing to write
    settleMainQueue();
    // Issuing an ID is no change by itself, so the counter alone causes no save.
    EXPECT_EQ(delegate.saves, 0);
    EXPECT_FALSE(writer->hasChanges());
    saveScan(*writer);
    EXPECT_EQ(delegate.saves, 1);
}

// A record that fails validation is logged and left out; the valid changes of the same save are
// written and later saves are not held back.
TEST_F(OVLoggerTest, InvalidRecordDoesNotBlockLaterSaves)
{
    auto writer = openWriter();
    CountingDelegate delegate;
    writer->setDelegate(&delegate);
    // The missing version makes this record invalid, but the insert reports nothing; the refusal
    // comes with the save.
    auto bad = writer->insertScanEventForItem("/bad", std::nullopt, false);
    auto good = writer->insertScanEventForItem("/good", "3.5", false);
    LogCapture capture(dir / "log.txt");
    // Starts the save that takes in both pending records, the invalid one and the valid one.
    writer->updateScanEvent(good, 0, 4);
    settleMainQueue();
    auto log = capture.stop();
    EXPECT_NE(log.find("Error while saving\nversionOfOrvanta is a required value."), std::string::npos) << log;
    EXPECT_EQ(delegate.saves, 1);
    // The error is set although the good record was written, so it doesn't mean that the whole
    // save was lost.
    ASSERT_TRUE(writer->lastSaveError());
    EXPECT_EQ(writer->lastSaveError()->domain, kLogStoreErrorDomain);
    EXPECT_EQ(storedScanIDs(), std::vector<std::int64_t>{good});

    writer->updateScanEvent(bad, 0, 4);  // the bad record is gone, not retried
    auto later = saveScan(*writer);
    // A later save that succeeds clears the error of the earlier one.
    EXPECT_FALSE(writer->lastSaveError());
    EXPECT_EQ(storedScanIDs(), (std::vector<std::int64_t>{good, later}));
}

// ---- operations

TEST_F(OVLoggerTest, OnAccessScans)
{
    struct Step {
        std::int32_t result;
        std::int64_t duration;
    };
    struct Case {
        const char* name;
        std::vector<Step> updates;
        bool stored;
        std::int16_t storedResult;
        int saves;
    };
    // An on-access scan gets a record when malware is found, result 1. A following result 0
    // deletes it, which takes a second save; a following -1 leaves the result at 1 and saves the
    // duration, also a second save.
    const Case cases[] = {
        {"clean: no record, no save", {{0, 3}}, false, 0, 0},
        {"engine error: no record", {{2, 3}}, false, 0, 0},
        {"malware found", {{1, -1}}, true, 1, 1},
        {"found, then clean: deleted", {{1, -1}, {0, -1}}, false, 0, 2},
        {"found, then a call that leaves the result unchanged: kept", {{1, -1}, {-1, 9}}, true, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        auto writer = openWriter();
        CountingDelegate delegate;
        writer->setDelegate(&delegate);
        const Date started = now;
        auto id = writer->insertScanEventForItem("/media/usb/x", "3.5", true);
        // The scan enters the in-progress set when its queued insert runs, so the queue is settled
        // before the set is read.
        settleMainQueue();
        EXPECT_TRUE(writer->vigrelScansInProgress().contains(std::to_string(id)));
        // Thirty seconds pass before the result arrives; the stored date must still be the start,
        // not the time the record was made.
        now = Date{now.sinceReferenceDate + 30};
        for (const auto& step : c.updates)
            writer->updateScanEvent(id, step.result, step.duration);
        settleMainQueue();
        EXPECT_TRUE(writer->vigrelScansInProgress().empty());
        EXPECT_EQ(delegate.saves, c.saves);
        auto events = openReader()->getAllScanEvents();
        ASSERT_TRUE(events);
        ASSERT_EQ(events->size(), c.stored ? 1u : 0u);
        if (c.stored) {
            const auto& event = events->front();
            EXPECT_TRUE(event.isVigrel);
            EXPECT_EQ(event.scanResult, c.storedResult);
            EXPECT_EQ(event.scanDate, started);
            EXPECT_EQ(event.pathToScanLog, "");
            EXPECT_EQ(event.scannedItemPath, "/media/usb/x");
        }
        writer->setDelegate(nullptr);
    }
}

TEST_F(OVLoggerTest, FileScanUpdates)
{
    auto writer = openWriter();
    auto id = writer->insertScanEventForItem("/home/ann/", "3.5 (9317)", false);
    writer->updateScanEvent(id, -1, 12);  // the engine's summary: duration only
    settleMainQueue();
    auto event = openReader()->getLastScanForPath("/home/ann/");
    // The outer value says that the query worked, the inner one that a scan was found.
    ASSERT_TRUE(event && *event);
    // A result of -1 leaves the field alone, so the scan still counts as running although its
    // duration is known.
    EXPECT_EQ((*event)->scanResult, 32767);
    EXPECT_EQ((*event)->scanDuration, 12);
    EXPECT_EQ((*event)->scanDate, now);
    EXPECT_FALSE((*event)->isVigrel);

    LogCapture capture(dir / "log.txt");
    writer->updateScanEvent(id, 40000, -1);  // does not fit in 16 bits: unchanged
    // The duration of 0 changes nothing either: the 12 seconds set above are still expected below.
    writer->updateScanEvent(id, 1, 0);
    settleMainQueue();
    EXPECT_NE(capture.stop().find("scanResult 40000"), std::string::npos);
    event = openReader()->getLastScanForPath("/home/ann/");
    ASSERT_TRUE(event && *event);
    EXPECT_EQ((*event)->scanResult, 1);
    EXPECT_EQ((*event)->scanDuration, 12);
    // The path is compared exactly.
    auto other = openReader()->getLastScanForPath("/home/ann");
    ASSERT_TRUE(other);
    EXPECT_FALSE(*other);
}

TEST_F(OVLoggerTest, ScanEventQueriesByDateAndLimit)
{
    auto writer = openWriter();
    std::vector<std::int64_t> ids;  // dated day 0 .. day 4
    const Date day0 = now;
    for (int day = 0; day < 5; ++day) {
        // Each scan is saved and settled before the next turn moves the clock, so the five records
        // lie exactly one day apart.
        now = Date{day0.sinceReferenceDate + day * kDay};
        ids.push_back(saveScan(*writer, "/same"));
    }
    auto at = [&](int day) { return Date{day0.sinceReferenceDate + day * kDay}; };
    using IDs = std::vector<std::int64_t>;
    struct Case {
        const char* name;
        bool ascending;
        std::optional<Date> from, to;
        std::uint64_t limit;
        IDs expected;
    };
    // A limit of 0 means no limit. Another limit keeps the end of the sorted list: ascending order
    // 0, 1, 2, 3, 4 with limit 2 leaves 3 and 4, descending order leaves 1 and 0. Date bounds
    // apply first, so "to day 2, limit 1" gives day 2.
    const Case cases[] = {
        {"all, newest first", false, {}, {}, 0, {ids[4], ids[3], ids[2], ids[1], ids[0]}},
        {"ascending, limit 2: the newest two, oldest first", true, {}, {}, 2, {ids[3], ids[4]}},
        {"descending, limit 2: the oldest two, newest first", false, {}, {}, 2, {ids[1], ids[0]}},
        {"limit of the record count", true, {}, {}, 5, {ids[0], ids[1], ids[2], ids[3], ids[4]}},
        {"limit above the record count", true, {}, {}, 50, {ids[0], ids[1], ids[2], ids[3], ids[4]}},
        {"both bounds inclusive", true, at(1), at(3), 0, {ids[1], ids[2], ids[3]}},
        {"from only", true, at(3), {}, 0, {ids[3], ids[4]}},
        {"to only, limit 1", true, {}, at(2), 1, {ids[2]}},
        {"empty range", true, at(5), {}, 0, {}},
    };
    auto reader = openReader();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto events = reader->getScanEventsAscending(c.ascending, c.from, c.to, c.limit);
        ASSERT_TRUE(events);
        IDs got;
        for (const auto& e : *events)
            got.push_back(e.logID);
        EXPECT_EQ(got, c.expected);
    }
    // All five scans share the path, so the one with the latest date must win.
    auto last = reader->getLastScanForPath("/same");
    ASSERT_TRUE(last && *last);
    EXPECT_EQ((*last)->logID, ids[4]);
}

TEST_F(OVLoggerTest, InfectedItems)
{
    auto writer = openWriter();
    auto scan = writer->insertScanEventForItem("/home", "3.5", false);
    const Date first = now;
    writer->insertInfectedItemForScanEvent(scan, "/home/b", "/home/b", 70000, "b", "Eicar", "SYS-1", "ITEM-B");
    // Dates the first item before the clock moves on; otherwise both items would get the later
    // time.
    settleMainQueue();
    now = Date{now.sinceReferenceDate + 5};
    writer->insertInfectedItemForScanEvent(scan, "/home/a", "/home/a", 1, "a", "Eicar", "SYS-1", "ITEM-A");
    // No scan has this ID. The item is stored all the same, since it refers to its scan by number
    // alone.
    writer->insertInfectedItemForScanEvent(scan + 1, "/x", "/x", 1, "x", "Other", std::nullopt, "ITEM-X");
    writer->updateInfectedItemWithID("ITEM-B", "/var/lib/orvanta/Quarantine/ITEM-B", 3);
    LogCapture capture(dir / "log.txt");
    writer->updateInfectedItemWithID("NO-SUCH-ITEM", "/x", 1);
    settleMainQueue();
    EXPECT_NE(capture.stop().find("item not found in the DB"), std::string::npos);

    auto reader = openReader();
    auto items = reader->getInfectedItemsForScanEventID(scan);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2u);
    // ITEM-B was found first but sorts after ITEM-A by name, so this order can't come from sorting
    // by ID or path.
    EXPECT_EQ((*items)[0].infectedItemID, "ITEM-B");  // detection order
    EXPECT_EQ((*items)[0].detectionDate, first);
    EXPECT_EQ((*items)[0].currentPath, "/var/lib/orvanta/Quarantine/ITEM-B");
    EXPECT_EQ((*items)[0].originalPath, "/home/b");
    EXPECT_EQ((*items)[0].currentState, 3);  // 70000 did not fit and left the default; the update set 3
    EXPECT_EQ((*items)[0].infectionSeverity, 0);
    EXPECT_EQ((*items)[1].infectedItemID, "ITEM-A");

    auto system = reader->getInfectedItemsForSystemInfectionID("SYS-1");
    ASSERT_TRUE(system);
    EXPECT_EQ(system->size(), 2u);
    auto x = reader->getInfectedItemWithID("ITEM-X");
    ASSERT_TRUE(x && *x);
    EXPECT_EQ((*x)->systemInfectionID, std::nullopt);
    EXPECT_EQ((*x)->scanEventID, scan + 1);
    // An unknown ID is a successful query with an empty answer, not an error.
    auto none = reader->getInfectedItemWithID("NO-SUCH-ITEM");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(OVLoggerTest, DefinitionsUpdates)
{
    auto writer = openWriter();
    const Date day0 = now;
    struct Run {
        std::int32_t result;
        std::optional<std::string> after;
        std::optional<std::string> messages;
    };
    const Run runs[] = {
        {1, "27001", "daily.cvd updated"},  // day 0
        {1, "", ""},                        // day 1: empty texts leave the fields unset
        {0, std::nullopt, "up to date"},    // day 2
        {57, std::nullopt, "error"},        // day 3
    };
    for (int day = 0; day < 4; ++day) {
        now = Date{day0.sinceReferenceDate + day * kDay};
        auto id = writer->insertDefsUpdateEventWithExistingDBVersionString("27000");
        // The duration is the day number plus one, which ties a record to its run: day 1 must show
        // 2 seconds.
        writer->updateDefsUpdateEvent(id, runs[day].result, day + 1, runs[day].after, runs[day].messages);
        settleMainQueue();
    }
    auto reader = openReader();
    auto latest = reader->getDateOfLatestDefsUpdateEvent();
    ASSERT_TRUE(latest && *latest);
    // Day 1 is the last run with result 1, so its date is the answer even though its new version
    // was empty.
    EXPECT_EQ(**latest, Date(day0.sinceReferenceDate + kDay));  // newer results 0 and 57 are ignored

    auto all = reader->getAllDefsUpdateEvents();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 4u);
    const auto& dayOne = (*all)[2];  // newest first
    EXPECT_EQ(dayOne.defsUpdateResult, 1);
    EXPECT_EQ(dayOne.defsUpdateDuration, 2);
    EXPECT_EQ(dayOne.dbVersionBefore, "27000");
    EXPECT_EQ(dayOne.dbVersionAfter, std::nullopt);
    EXPECT_EQ(dayOne.notableMessages, std::nullopt);
    EXPECT_EQ((*all)[3].dbVersionAfter, "27001");

    // Both bounds fall exactly on a record's date and are inclusive, so the runs of days 1 and 2
    // come back.
    auto range = reader->getAllDefsUpdateEventsAscending(true, Date(day0.sinceReferenceDate + kDay),
                                                         Date(day0.sinceReferenceDate + 2 * kDay), 0);
    ASSERT_TRUE(range);
    ASSERT_EQ(range->size(), 2u);
    EXPECT_EQ((*range)[0].defsUpdateResult, 1);
    EXPECT_EQ((*range)[1].defsUpdateResult, 0);
}

TEST_F(OVLoggerTest, PruneByEachRecordsOwnDate)
{
    auto writer = openWriter();
    const Date today = now;
    auto daysAgo = [&](double days) { return Date{today.sinceReferenceDate - days * kDay}; };

    // The cutoff itself belongs to the deleted range.
    now = daysAgo(30);  // exactly at the cutoff: deleted
    auto oldScan = saveScan(*writer);
    auto oldUpdate = writer->insertDefsUpdateEventWithExistingDBVersionString("1");
    writer->updateDefsUpdateEvent(oldUpdate, 1, 1, "2", "");
    settleMainQueue();  // records are dated when their work runs on the main queue
    now = daysAgo(10);  // an item of the old scan, found later: kept
    writer->insertInfectedItemForScanEvent(oldScan, "/c", "/o", 0, "n", "i", std::nullopt, "KEPT");
    settleMainQueue();
    // A thousandth of a day, 86.4 seconds, on the near side of the cutoff is enough to keep a
    // scan.
    now = daysAgo(29.999);
    auto keptScan = saveScan(*writer);
    settleMainQueue();

    now = today;
    std::optional<std::optional<Error>> reply;
    CountingDelegate delegate;
    writer->setDelegate(&delegate);
    LogCapture capture(dir / "log.txt");
    writer->pruneLogEntriesOlderThan(30, [&](std::optional<Error> error) { reply = error; });
    settleMainQueue();
    auto log = capture.stop();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(*reply);
    // The deletions of a scan and an update go into one save.
    EXPECT_EQ(delegate.saves, 1);
    // The one stored item is 10 days old, so its type logs that nothing was found, while the
    // scans, with one deleted, must not log that.
    EXPECT_NE(log.find("No InfectedItem events older than"), std::string::npos) << log;
    EXPECT_EQ(log.find("No Scan events older than"), std::string::npos) << log;

    EXPECT_EQ(storedScanIDs(), std::vector<std::int64_t>{keptScan});
    auto reader = openReader();
    // The fallback list holds one record, so a failed query gives size 1 and fails the check
    // instead of passing as empty.
    EXPECT_EQ(reader->getAllDefsUpdateEvents().value_or(std::vector<OVLoggerDefsUpdateEvent>{1}).size(), 0u);
    // The item stays though its scan is deleted: pruning doesn't cascade from a scan to its items.
    auto item = reader->getInfectedItemWithID("KEPT");
    ASSERT_TRUE(item && *item);

    // Nothing left to prune: every type logs its line, and nothing is saved.
    LogCapture again(dir / "log2.txt");
    writer->pruneLogEntriesOlderThan(30, [](std::optional<Error>) {});
    settleMainQueue();
    log = again.stop();
    for (auto line : {"No defs updates older than", "No Scan events older than", "No InfectedItem events older than"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    EXPECT_EQ(delegate.saves, 1);
    writer->setDelegate(nullptr);
}

TEST_F(OVLoggerTest, PruneAlsoDropsOldRecordsNotYetSaved)
{
    auto writer = openWriter();
    now = Date{now.sinceReferenceDate - 40 * kDay};
    (void)writer->insertScanEventForItem("/old, unsaved", "3.5", false);
    // Runs the insert so that the record gets its old date, but nothing has asked for a save yet.
    settleMainQueue();
    now = Date{now.sinceReferenceDate + 40 * kDay};
    auto fresh = writer->insertScanEventForItem("/new, unsaved", "3.5", false);
    // The prune's save writes the fresh scan, ID 3, while the old one, ID 2, is dropped before it
    // reaches the file.
    writer->pruneLogEntriesOlderThan(30, [](std::optional<Error>) {});
    settleMainQueue();
    EXPECT_EQ(storedScanIDs(), std::vector<std::int64_t>{fresh});
}

}  // namespace
}  // namespace ov
