// The scan-log store at the size of a busy year: 100,000 scan events, 1,000,000 infected items
// and one definitions update an hour. Measures the queries the reports window, the command line
// and the satellite run, prints the query plan of every statement the store uses, and times a
// prune of everything older than 30 days (on its own copy of the store).
//
// Usage: ov_bench_logstore [google benchmark flags]
#include "foundation/logstore/LogStoreFile.h"
#include "foundation/logstore/OVLogger.h"
#include "platform/dispatch/Dispatch.h"
#include "testsupport/BenchCleanup.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

// Must stay a multiple of kBatch in buildStore: its inner loop always runs a whole batch, so
// 105,000 here would write 110,000 scans.
constexpr int kScans = 100'000;
constexpr int kItemsPerScan = 10;
constexpr int kDefsUpdates = 365 * 24;
constexpr double kDay = 86400.0;
constexpr double kYear = 365 * kDay;
// A fixed end of the year, not the machine's clock, so that the rows' dates and the prune's cutoff
// are the same in every run.
const ov::Date kNow = ov::Date::fromUnixTime(1'735'689'600);  // 2025-01-01 00:00:00 UTC
const double kStart = kNow.sinceReferenceDate - kYear;

// Both paths are set in main before anything opens the store; the benchmark functions are only
// registered at program start and read gStore when they run.
fs::path gFolder;
fs::path gStore;

fs::path makeFolder()
{
    // mkdtemp writes the final name over the X characters, so this has to be a writable array;
    // afterwards it holds the real folder's path.
    char pattern[] = "/tmp/ov-bench.XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    ov::testing::BenchCleanup::removeAtEnd(pattern);  // also when the run fails
    return pattern;
}

void check(const ov::Expected<void>& result, const char* what)
{
    if (!result) {
        std::fprintf(stderr, "%s: %s\n", what, result.error().reason.c_str());
        std::exit(1);
    }
}

// Fills the store in batches of 10,000 scans, one transaction each.
void buildStore()
{
    auto opened = ov::LogStoreFile::openReadWrite(gStore);
    if (!opened) {
        std::fprintf(stderr, "open: %s\n", opened.error().reason.c_str());
        std::exit(1);
    }
    auto& store = **opened;
    constexpr int kBatch = 10'000;
    for (int first = 0; first < kScans; first += kBatch) {
        ov::LogStoreChanges changes;
        for (int i = first; i < first + kBatch; ++i) {
            // kYear is a double, so the product cannot overflow an int. Scans lie 31,536,000 /
            // 100,000 = 315.36 s apart: i = 50,000 falls at mid-year, and the last one 315.36 s
            // before kNow.
            double date = kStart + kYear * i / kScans;
            // IDs run from 2 to 100,001; ItemsOfOneScan computes its IDs in this same range.
            std::int64_t logID = i + 2;
            changes.scanEvents.inserted.push_back(ov::OVLoggerScanEvent{
                .scanDate = ov::Date{date}, .logID = logID, .pathToScanLog = "", .scanResult = 1,
                .scanDuration = 40, .scannedItemPath = fmt::format("/home/user{}/Downloads", i % 50),
                .versionOfOrvanta = "3.5 (9317)", .isVigrel = i % 7 == 0});
            for (int j = 0; j < kItemsPerScan; ++j) {
                // Scan number and item number in hexadecimal: i = 50,000 and j = 3 give
                // 0000C350-0003, the ID that InfectedItemWithID looks up. Changing this format
                // breaks that lookup.
                auto id = fmt::format("{:08X}-{:04X}", i, j);
                // The ten items of a scan are dated one second apart, from the scan's date to 9 s
                // after it. Only the first item of every hundredth scan gets a system infection
                // ID, 1,000 items in all.
                changes.infectedItems.inserted.push_back(ov::OVLoggerInfectedItem{
                    .infectedItemID = id, .detectionDate = ov::Date{date + j},
                    .currentPath = "/var/lib/orvanta/Quarantine/" + id,
                    .originalPath = fmt::format("/home/user{}/Downloads/file{}.zip", i % 50, j), .currentState = 2,
                    .displayName = fmt::format("file{}.zip", j), .infectionName = "Win.Test.EICAR_HDB-1",
                    .infectionSeverity = 0, .scanEventID = logID,
                    .systemInfectionID = j == 0 && i % 100 == 0 ? std::optional<std::string>("SYS-ADWARE-1")
                                                                 : std::nullopt});
            }
        }
        // The definitions updates all go in with the first batch; without this condition each
        // batch would insert the same log IDs again. The last one, k = 8,759, is dated one hour
        // before kNow.
        if (first == 0) {
            for (int k = 0; k < kDefsUpdates; ++k)
                changes.defsUpdateEvents.inserted.push_back(ov::OVLoggerDefsUpdateEvent{
                    .logID = k + 2, .defsUpdateDate = ov::Date{kStart + k * 3600.0},
                    .defsUpdateResult = static_cast<std::int16_t>(k % 5 == 0 ? 1 : 0),
                    .defsUpdateDuration = 12, .dbVersionBefore = "27400", .dbVersionAfter = "27401",
                    .notableMessages = "daily.cvd updated"});
        }
        changes.nextUnusedScanID = first + kBatch + 1;
        changes.nextUnusedDefsUpdateID = kDefsUpdates + 1;
        check(store.save(changes), "save");
    }
}

void printQueryPlans()
{
    auto opened = ov::LogStoreFile::openReadOnly(gStore);
    if (!opened)
        std::exit(1);
    // A reference into the store that `opened` owns, so `opened` must outlive the loop.
    auto& database = (*opened)->databaseForTesting();
    for (const auto& sql : ov::LogStoreFile::querySqlForTesting()) {
        std::printf("%s\n", sql.c_str());
        // With this prefix SQLite describes how it would run the statement and does not run it, so
        // parameters need no values.
        auto plan = database.prepare("EXPLAIN QUERY PLAN " + sql);
        if (!plan) {
            std::printf("  (no plan: %s)\n", plan.error().reason.c_str());
            continue;
        }
        // Column 3 of SQLite's plan rows is the readable detail. A step that fails ends the loop
        // just as the last row does.
        while ((*plan)->step().value_or(false))
            std::printf("  %s\n", (*plan)->textAt(3).c_str());
    }
    std::printf("\n");
}

// Opens the store read-only for one benchmark. The callers do this before their loop, so that the
// opening is not in the figure.
std::unique_ptr<ov::OVLogger> reader()
{
    auto logger = ov::OVLogger::sharedInstanceReadOnlyFromPath(gStore);
    if (!logger->hasStore())
        std::exit(1);
    return logger;
}

void ItemsOfOneScan(benchmark::State& state)
{
    auto logger = reader();
    std::int64_t scan = 2;
    for (auto _ : state) {
        auto items = logger->getInfectedItemsForScanEventID(scan);
        if (!items || items->size() != kItemsPerScan)
            state.SkipWithError("wrong item count");
        // Jumps about the store so that successive lookups do not ask for neighbouring scans. The
        // remainder is 0 to 99,999, so the result is a stored ID: 2 leads to 2 + 15,838 = 15,840,
        // then to 36,962.
        scan = 2 + (scan * 7919) % kScans;
    }
}
BENCHMARK(ItemsOfOneScan)->Unit(benchmark::kMicrosecond);

void Latest50Scans(benchmark::State& state)
{
    auto logger = reader();
    for (auto _ : state) {
        // Only the number of rows is checked, not which scans come back or their order.
        auto scans = logger->getScanEventsAscending(true, std::nullopt, std::nullopt, 50);
        if (!scans || scans->size() != 50)
            state.SkipWithError("wrong scan count");
    }
}
BENCHMARK(Latest50Scans)->Unit(benchmark::kMicrosecond);

void DefsUpdatesOfAMonth(benchmark::State& state)
{
    auto logger = reader();
    // Days 100 to 130 of the year hold 30 * 24 = 720 hourly updates, or 721 if both ends are
    // included; the rows counter shows the number returned.
    ov::Date from{kStart + 100 * kDay};
    ov::Date to{kStart + 130 * kDay};
    std::size_t rows = 0;
    for (auto _ : state) {
        auto updates = logger->getAllDefsUpdateEventsAscending(true, from, to);
        if (!updates)
            state.SkipWithError("query failed");
        rows = updates ? updates->size() : 0;
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(DefsUpdatesOfAMonth)->Unit(benchmark::kMicrosecond);

void LastScanForPath(benchmark::State& state)
{
    auto logger = reader();
    for (auto _ : state) {
        auto scan = logger->getLastScanForPath("/home/user17/Downloads");
        // Two different failures: the query itself failed, or it ran and found no scan. This path
        // belongs to every scan with i % 50 = 17, so 2,000 scans match and the newest is i =
        // 99,967.
        if (!scan || !*scan)
            state.SkipWithError("not found");
    }
}
BENCHMARK(LastScanForPath)->Unit(benchmark::kMicrosecond);

void InfectedItemWithID(benchmark::State& state)
{
    auto logger = reader();
    for (auto _ : state) {
        auto item = logger->getInfectedItemWithID("0000C350-0003");
        if (!item || !*item)
            state.SkipWithError("not found");
    }
}
BENCHMARK(InfectedItemWithID)->Unit(benchmark::kMicrosecond);

void DateOfLatestDefsUpdate(benchmark::State& state)
{
    auto logger = reader();
    for (auto _ : state) {
        auto date = logger->getDateOfLatestDefsUpdateEvent();
        if (!date || !*date)
            state.SkipWithError("not found");
    }
}
BENCHMARK(DateOfLatestDefsUpdate)->Unit(benchmark::kMicrosecond);

// The daemon's start: opening for writing checks the whole file (quick_check) and seeds the counters.
void OpenReadWrite(benchmark::State& state)
{
    // The logger is destroyed within each pass, so the figure holds the closing as well as the
    // opening.
    for (auto _ : state) {
        ov::OVLoggerOptions options;
        options.storeFile = gStore;
        options.readOnly = false;
        auto logger = ov::OVLogger::create(std::move(options));
        if (!logger->hasStore())
            state.SkipWithError("open failed");
    }
}
BENCHMARK(OpenReadWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

// One prune of everything older than 30 days, on a fresh copy of the store each time.
void PruneOlderThan30Days(benchmark::State& state)
{
    auto copy = gFolder / "prune.orvt";
    std::size_t scansBefore = 0, itemsBefore = 0, scansAfter = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // copy_file throws if its target exists, and SQLite could apply a leftover -wal file to
        // the new copy. Removing a file that is not there is no error.
        for (auto suffix : {"", "-wal", "-shm"})
            fs::remove(copy.string() + suffix);
        // Only the main file is copied, so no writer may still have rows waiting in a -wal file
        // beside gStore.
        fs::copy_file(gStore, copy);
        scansBefore = ov::OVLogger::sharedInstanceReadOnlyFromPath(copy)->getAllScanEvents().value().size();
        {
            // The inner scope closes this connection before the logger opens the copy for writing.
            auto raw = ov::LogStoreFile::openReadOnly(copy);
            itemsBefore = static_cast<std::size_t>(
                (*raw)->databaseForTesting().queryInteger("SELECT count(*) FROM InfectedItem").value_or(0));
        }
        ov::OVLoggerOptions options;
        options.storeFile = copy;
        options.readOnly = false;
        // Age is counted from the end of the generated year; with the real clock the number of
        // scans pruned would depend on the day of the run. A cutoff 30 days before kNow leaves i =
        // 91,781 to 99,999, which is 8,219 scans.
        options.clock = [] { return kNow; };
        auto logger = ov::OVLogger::create(std::move(options));
        state.ResumeTiming();

        bool done = false;
        // The completion may come later through the main loop, which the next line runs until
        // `done` is set or five minutes pass. The error is dropped, so the deleted counts below
        // are what shows the prune's effect.
        logger->pruneLogEntriesOlderThan(30, [&](std::optional<ov::Error>) { done = true; });
        ov::dispatch::runMainUntil([&] { return done; }, std::chrono::minutes(5));

        state.PauseTiming();
        scansAfter = ov::OVLogger::sharedInstanceReadOnlyFromPath(copy)->getAllScanEvents().value().size();
        std::size_t itemsAfter = 0;
        {
            auto raw = ov::LogStoreFile::openReadOnly(copy);
            itemsAfter = static_cast<std::size_t>(
                (*raw)->databaseForTesting().queryInteger("SELECT count(*) FROM InfectedItem").value_or(0));
        }
        state.counters["scans_deleted"] = static_cast<double>(scansBefore - scansAfter);
        state.counters["items_deleted"] = static_cast<double>(itemsBefore - itemsAfter);
        state.counters["scans_kept"] = static_cast<double>(scansAfter);
        // The library stops the timer itself when the loop ends and expects it to be running then.
        // The logger is destroyed after this line, within the timed part.
        state.ResumeTiming();
    }
}
BENCHMARK(PruneOlderThan30Days)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// The order matters: cleanup starts before makeFolder registers the folder, Initialize takes the
// library's flags out of argv, and the store is built and closed before the plans and benchmarks
// open it.
int main(int argc, char** argv)
{
    ov::testing::BenchCleanup::start();
    benchmark::Initialize(&argc, argv);
    gFolder = makeFolder();
    gStore = gFolder / std::string(ov::kLogStoreFileName);
    auto started = std::chrono::steady_clock::now();
    buildStore();
    auto built = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("store: %d scans, %d items, %d definitions updates; built in %.1f s; %.0f MB\n\n", kScans,
                kScans * kItemsPerScan, kDefsUpdates, built, fs::file_size(gStore) / 1e6);
    printQueryPlans();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(gFolder);
    ov::testing::BenchCleanup::finish();
    return 0;
}
