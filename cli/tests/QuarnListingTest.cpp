// --parse-logs on a store of the test's own (--logfile), written through the store's writer with a
// clock the test sets: every line form of the listings, the date range and its parse errors, and a
// store that cannot be opened.
#include "cli/tests/QuarnTestSupport.h"

#include "foundation/logstore/OVLogger.h"
#include "platform/paths/Paths.h"

#include <chrono>

namespace ov::cli_test {
namespace {

namespace fs = std::filesystem;

// 2024-03-10 12:00:00 UTC; the listings print it in the zone of TZ below (+05:30).
constexpr double kMarch10Noon = 1710072000;
constexpr double kDay = 86400;
// Goes only into the environment of the Quarn process, so the expected times do not depend on the
// zone of the machine that runs the test.
const std::string kZone = "TZ=Asia/Kolkata";

// Gives each test a new store with a writer held open on it. update(), scan() and item() add
// records and end by saving and settling, since list() runs Quarn as another process on the same
// file.
class QuarnListingTest : public QuarnTest {
protected:
    void SetUp() override
    {
        QuarnTest::SetUp();
        store_ = root_ / "fixture-logs.orvt";
        OVLoggerOptions options;
        options.storeFile = store_;
        options.readOnly = false;
        // The writer takes its time from now_, so at() must run before an insert for the record to
        // carry the wanted date.
        options.clock = [this] { return now_; };
        writer_ = OVLogger::create(std::move(options));
        ASSERT_TRUE(writer_->hasStore());
    }

    void at(double unixTime) { now_ = Date::fromUnixTime(unixTime); }
    // The main queue runs its blocks in order, so once this one has run, whatever was queued there
    // before it has run too. A failed ASSERT leaves only this function; the calling helper goes
    // on.
    void settle()
    {
        bool done = false;
        dispatch::mainQueue().async([&] { done = true; });
        ASSERT_TRUE(daemon_test::waitFor([&] { return done; }));
    }
    void update(double when, std::int32_t result, std::int64_t duration, std::string version)
    {
        at(when);
        const auto id = writer_->insertDefsUpdateEventWithExistingDBVersionString("1.1");
        settle();
        // A running update is left as inserted: duration and version are not used, and the listing
        // shows it as 0s, failed and with version (null).
        if (result != kDefsUpdateResultRunning)
            writer_->updateDefsUpdateEvent(id, result, duration, std::move(version), "fetched");
        writer_->saveLogDB();
        settle();
    }
    std::int64_t scan(double when, std::string paths, std::int64_t duration)
    {
        at(when);
        const auto id = writer_->insertScanEventForItem(std::move(paths), "3.5 (9317)", false);
        settle();
        // The result is 0 for clean and infected scans alike. The listing's "Infections found"
        // comes from the items added under the returned id.
        writer_->updateScanEvent(id, 0, duration);
        writer_->saveLogDB();
        settle();
        return id;
    }
    // Detected a second after the previous record, so the items keep their order.
    void item(std::int64_t scanID, const std::string& name, const std::string& original, const std::string& current)
    {
        at(now_.unixTime() + 1);
        // The writer takes the current path before the original one, the reverse of this helper's
        // own parameters. Both are strings, so a swap would compile.
        writer_->insertInfectedItemForScanEvent(scanID, current, original, 1, "file", name, std::nullopt,
                                                "item-" + std::to_string(++items_));
        writer_->saveLogDB();
        settle();
    }
    QuarnRun list(std::vector<std::string> words)
    {
        std::vector<std::string> arguments = {"--parse-logs"};
        arguments.insert(arguments.end(), words.begin(), words.end());
        arguments.insert(arguments.end(), {"--logfile", store_.string()});
        return runQuarn(arguments, {kZone});
    }

    fs::path store_;
    std::unique_ptr<OVLogger> writer_;
    Date now_;
    int items_ = 0;
};

TEST_F(QuarnListingTest, ListsUpdatesThenScansInTheirLineForms)
{
    const QuarnRun empty = list({"updates", "scans"});
    EXPECT_EQ(empty.records, (std::vector<std::string>{"Reading logfile from path " + store_.string()}));
    EXPECT_EQ(empty.status, 0);

    update(kMarch10Noon, 1, 12, "2.2");
    update(kMarch10Noon + kDay, 0, 3, "2.2");
    update(kMarch10Noon + 2 * kDay, 3, 40, "2.2");
    update(kMarch10Noon + 3 * kDay, kDefsUpdateResultRunning, 0, "");

    // What the listing says of an item follows from its two paths and from the disk. The current
    // path is first an existing file in the quarantine folder, then the original path itself, then
    // an existing file somewhere else, and last a path beside that one where no file was made,
    // which is listed as deleted.
    const fs::path quarantined = root_.writeFile("var/lib/orvanta/Quarantine/eicar.com", "x");
    const fs::path notMoved = root_.writeFile("home/ann/kept.bin", "x");
    const fs::path elsewhere = root_.writeFile("home/ann/.local/share/Trash/files/moved.bin", "x");
    scan(kMarch10Noon + 30, "/home/ann\n/srv/data", 95);
    const auto infected = scan(kMarch10Noon + kDay + 30, "/home/ann", 7);
    item(infected, "Eicar-Test-Signature", "/home/ann/eicar.com", quarantined.string());
    item(infected, "Test.Kept", notMoved.string(), notMoved.string());
    item(infected, "Test.Moved", "/home/ann/moved.bin", elsewhere.string());
    item(infected, "Test.Gone", "/home/ann/gone.bin", (root_ / "home/ann/.local/share/Trash/files/gone.bin").string());

    const std::vector<std::string> updates = {
        "Update started 2024-03-10 17:30:00+0530\t Duration: 12s\tUpdated successfully\tVersion: 2.2",
        "Update started 2024-03-11 17:30:00+0530\t Duration: 3s\tAlready up-to-date\tVersion: 2.2",
        "Update started 2024-03-12 17:30:00+0530\t Duration: 40s\tUpdated failed\tVersion: 2.2",
        "Update started 2024-03-13 17:30:00+0530\t Duration: 0s\tUpdated failed\tVersion: (null)",
    };
    // The first scan has two paths, and the line break between them stays inside one record
    // because records are split at the erase sequence and not at line ends. Elements 1 to 5 are
    // the second scan with its four items, so a slice from begin() + 1 drops exactly the first
    // scan.
    const std::vector<std::string> scans = {
        "2024-03-10 17:30:30+0530\t95 secs\tClean\t/home/ann\n/srv/data",
        "2024-03-11 17:30:30+0530\t7 secs\tInfections found\t/home/ann",
        "\tInfection Eicar-Test-Signature FOUND in\t/home/ann/eicar.com\tQuarantined to " + quarantined.string(),
        "\tInfection Test.Kept FOUND in\t" + notMoved.string() + "\tNot moved",
        "\tInfection Test.Moved FOUND in\t/home/ann/moved.bin\tUnknown status, current path " + elsewhere.string(),
        "\tInfection Test.Gone FOUND in\t/home/ann/gone.bin\tDeleted",
    };
    const auto expected = [&](const std::vector<std::vector<std::string>>& parts) {
        std::vector<std::string> all = {"Reading logfile from path " + store_.string()};
        for (const auto& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::vector<std::string> records;
    };
    // The updates are at 12:00 UTC. An end date of 2024-03-11 means 23:59:59 that day, so the
    // update of the 11th is kept; midnight would lose it. 17:30:00+05:30 is 12:00:00 UTC, the very
    // second of the third update, so the start is inclusive. Without a zone, 17:29:59 to 17:30:01
    // is read in Kolkata time and holds that one update; read as UTC it would hold none.
    const std::vector<Case> cases = {
        {"both, updates first, whatever the order of the words", {"S", "updates"}, expected({updates, scans})},
        {"updates only", {"u"}, expected({updates})},
        {"scans from a bare start date: that day's midnight in UTC",
         {"scans", "start-date", "2024-03-11"}, expected({{scans.begin() + 1, scans.end()}})},
        {"updates up to a bare end date: that day's last second in UTC",
         {"updates", "end-date", "2024-03-11"}, expected({{updates.begin(), updates.begin() + 2}})},
        {"a start date with a zone", {"u", "start-date", "2024-03-12T17:30:00+05:30"},
         expected({{updates.begin() + 2, updates.end()}})},
        {"a start date without a zone is the system's time",
         {"u", "start-date", "2024-03-12 17:29:59", "end-date", "2024-03-12 17:30:01"},
         expected({{updates.begin() + 2, updates.begin() + 3}})},
        {"a start date after the end date", {"u", "s", "start-date", "2024-03-12", "end-date", "2024-03-11"},
         expected({})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QuarnRun run = list(c.words);
        EXPECT_EQ(run.records, c.records) << run.text();
        EXPECT_EQ(run.status, 0);
    }

    const QuarnRun verbose = list({"updates", "scans", "--VERBOSE"});
    // The header, four updates and two scans make 7, which puts the updates at 1 to 4 and the
    // scans at 5 and 6. The indexes below rely on this, hence an ASSERT.
    ASSERT_EQ(verbose.records.size(), 7u) << verbose.text();
    EXPECT_EQ(verbose.records[1],
              "<DefsUpdateEvent logID=2> { defsUpdateDate = 2024-03-10 17:30:00+0530; defsUpdateDuration = 12; "
              "defsUpdateResult = 1; dbVersionBefore = \"1.1\"; dbVersionAfter = \"2.2\"; notableMessages = "
              "\"fetched\"; }");
    EXPECT_EQ(verbose.records[6],
              "<ScanEvent logID=3> { scanDate = 2024-03-11 17:30:30+0530; scanDuration = 7; scanResult = 0; "
              "scannedItemPath = \"/home/ann\"; versionOfOrvanta = \"3.5 (9317)\"; isVigrel = NO; "
              "pathToScanLog = \"\"; }")
        << "one dump per scan and no item lines";
}

// Quarn reports a bad date on one line after the header, drops that bound alone and still lists
// with status 0.
TEST_F(QuarnListingTest, DatesThatCannotBeReadAreReportedAndIgnored)
{
    update(kMarch10Noon, 1, 12, "2.2");
    update(kMarch10Noon + kDay, 0, 3, "2.2");
    const std::string example = "Should be formatted like ";
    struct Case {
        const char* name;
        std::vector<std::string> words;
        // Only the start of the line is compared, as the parse errors end in a time that changes
        // from run to run.
        std::string message;
        // Updates expected after the message: 2 with no bound in force, and 1 where the valid
        // start of 2024-03-11 still holds and shuts out the update of the 10th.
        std::size_t listed;
    };
    const std::vector<Case> cases = {
        {"a start date in another form: no lower bound", {"u", "start-date", "11/03/2024"},
         "Error parsing start-date 11/03/2024. " + example, 2},
        {"an end date in another form: no upper bound", {"u", "end-date", "March 10"},
         "Error parsing end-date March 10. " + example, 2},
        {"start-date as the last word", {"u", "start-date"},
         "Exception occurred when attempting to process start/end date start-date is the last argument and has no "
         "date after it",
         2},
        {"end-date as the last word, after a start date", {"u", "start-date", "2024-03-11", "end-date"},
         "Exception occurred when attempting to process start/end date end-date is the last argument and has no date "
         "after it",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto words = c.words;
        // list() puts --logfile last. Here it goes in front, so that a date word at the end of the
        // words stays the last argument of the command line.
        words.insert(words.begin(), {"--logfile", store_.string()});
        const QuarnRun run = runQuarn([&] {
            std::vector<std::string> arguments = {"--parse-logs"};
            arguments.insert(arguments.end(), words.begin(), words.end());
            return arguments;
        }(), {kZone});
        EXPECT_EQ(run.status, 0) << run.text();
        ASSERT_EQ(run.records.size(), 2 + c.listed) << run.text();
        EXPECT_TRUE(run.records[1].starts_with(c.message)) << run.records[1];
        if (c.message.starts_with("Error parsing")) {
            // The example is the current time in the listings' form.
            EXPECT_EQ(run.records[1].size(), c.message.size() + std::string_view("2024-03-10 17:30:00+0530").size());
        }
    }
}

TEST_F(QuarnListingTest, AStoreThatCannotBeOpenedListsNothingAndIsNotChanged)
{
    writer_.reset();
    const fs::path garbage = root_.writeFile("garbage.orvt", "this is not a database");
    const fs::path missing = root_ / "missing.orvt";
    for (const fs::path& file : {garbage, missing}) {
        SCOPED_TRACE(file.string());
        const QuarnRun run = runQuarn({"--parse-logs", "updates", "scans", "-l", file.string()});
        EXPECT_EQ(run.records, (std::vector<std::string>{"Reading logfile from path " + file.string()})) << run.text();
        EXPECT_EQ(run.status, 0);
    }
    EXPECT_EQ(ov::testing::readFile(garbage), "this is not a database");
    EXPECT_FALSE(fs::exists(missing));
    // Opening for reading must not leave anything beside the file: no .BAD neighbour, and no -wal,
    // the suffix of SQLite's write-ahead log.
    EXPECT_FALSE(fs::exists(garbage.string() + ".BAD"));
    EXPECT_FALSE(fs::exists(garbage.string() + "-wal"));
}

}  // namespace
}  // namespace ov::cli_test
