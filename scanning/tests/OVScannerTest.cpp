/*
 * Runs the scanner against a real engine installation, and against shell scripts put in its place,
 * and checks what the delegate and the event store receive. A test builds a request and an
 * environment, calls runScan and, unless the launch is refused at once, runs the main queue until
 * the delegate sees the end. Steps that need a live engine, such as stopping it, hang on the
 * delegate's start callback, which is set before runScan. The installation is shared by the suite,
 * so a test that starts the daemon stops it, and the one that edits the configuration writes it
 * back. Stored events are read after the main queue is drained and the log saved.
 */
#include "scanning/OVScanner.h"

#include "foundation/logstore/OVLogger.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/fd/UniqueFd.h"
#include "platform/log/Log.h"
#include "scanning/DescriptorScanner.h"
#include "scanning/EngineCommandLine.h"
#include "scanning/EngineOutput.h"
#include "scanning/PathText.h"
#include "scanning/tests/ScanningTestSupport.h"
#include "testsupport/AwkwardNames.h"
#include "testsupport/Command.h"
#include "testsupport/StandardErrorCapture.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EngineFixture;
using testing::RecordingScannerDelegate;
using testing::TempDir;

// The marker is the content that the test signatures detect, and kSignature is the name the
// delegate gets for it.
const std::string kMarker(testing::kTestMarker);
const std::string kSignature(testing::kTestSignatureName);

// One engine installation with the test signatures for the whole suite: building the container
// and starting the engine daemon are the slow parts.
class OVScannerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { engine_ = new EngineFixture(testing::layOutProductEngine); }
    static void TearDownTestSuite()
    {
        delete engine_;
        engine_ = nullptr;
    }

    // Each test gets its own log store in a fresh folder, so event counts and IDs do not carry
    // over from another test.
    void SetUp() override
    {
        dispatch::drainMainQueueForTesting();
        OVLoggerOptions options;
        options.storeFile = store_ / "Orvanta-logs.orvt";
        options.readOnly = false;
        logger_ = OVLogger::create(std::move(options));
    }

    // The scanner gets the logger as a bare pointer, so it has to be gone before logger_ is. The
    // short progress interval lets the tests see progress reports soon after the start.
    OVScannerEnvironment environment(const Paths& paths) const
    {
        OVScannerEnvironment result;
        result.paths = paths;
        result.logger = logger_.get();
        result.temporaryParent = temporaries_.path();
        result.progressInterval = 20ms;
        return result;
    }
    OVScannerEnvironment environment() const { return environment(Paths(engine_->root())); }

    // The common request: updates wanted, no summary, and a caller name that must turn up in the
    // stored event. Tests change single fields after this.
    static OVScanRequest request(std::vector<std::string> files)
    {
        OVScanRequest result;
        result.scanID = "Default";
        result.files = std::move(files);
        result.delegateWantsUpdates = true;
        result.suppressingSummary = true;
        result.callerApp = "Orvanta 3.5 (tests)";
        return result;
    }

    // The stored scan events, once the store has saved the latest changes.
    std::vector<OVLoggerScanEvent> scanEvents()
    {
        // The order matters: pending changes to events run on the main queue first, then they are
        // saved, and then they are read back.
        dispatch::drainMainQueueForTesting();
        logger_->saveLogDB();
        auto events = logger_->getAllScanEvents();
        EXPECT_TRUE(events.has_value());
        return events ? *events : std::vector<OVLoggerScanEvent>{};
    }

    // An unknown ID fails the test and returns an empty event, so the caller's own checks still
    // run and say more.
    OVLoggerScanEvent scanEvent(std::int64_t logID)
    {
        for (const OVLoggerScanEvent& event : scanEvents()) {
            if (event.logID == logID)
                return event;
        }
        ADD_FAILURE() << "no scan event " << logID;
        return {};
    }

    // A fake engine under its own installation root, for what the real one never does.
    Paths fakeEngine(const std::string& script)
    {
        // The counter gives each fake its own root, so a test can set up several engines without
        // one replacing another.
        const fs::path root = fakes_.path() / std::to_string(++fakeCount_);
        testing::layOutProductEngine(root);
        const Paths paths(root);
        const fs::path clamscan = paths.engineBin() / "clamscan";
        // If the layout put a link here, writing to it would change the file it points to.
        // Removing it first makes the script a new file.
        fs::remove(clamscan);
        std::ofstream(clamscan) << "#!/bin/sh\n" << script << "\n";
        // The scanner refuses to launch a path that is not executable, so the script needs its
        // execute bits.
        fs::permissions(clamscan, fs::perms(0755));
        return paths;
    }

    static EngineFixture* engine_;
    TempDir store_{"ovst"};
    TempDir temporaries_{"ovtmp"};
    TempDir fakes_{"ovfk"};
    int fakeCount_ = 0;
    // Declared after store_, so it is destroyed first and closes its file while the folder still
    // exists.
    std::unique_ptr<OVLogger> logger_;
};

EngineFixture* OVScannerTest::engine_ = nullptr;

TEST_F(OVScannerTest, RealScansGiveDetectionsProgressAndStatus)
{
    TempDir tree("ovtr");
    // The marker stands in the middle of other text here and makes up the whole file below; both
    // must be detected.
    const auto infected = tree.writeFile("docs/invoice.txt", "dear customer " + kMarker + " pay now");
    const auto unofficialToo = tree.writeFile("b/deep/payload.bin", kMarker);
    for (int i = 0; i < 20; ++i)
        tree.writeFile("docs/clean" + std::to_string(i) + ".txt", "nothing here " + std::to_string(i));
    TempDir clean("ovcl");
    clean.writeFile("a.txt", "fine");
    const std::string missing = tree.path().string() + "/not-there";

    struct Case {
        const char* name;
        std::vector<std::string> targets;
        std::int32_t status;
        std::vector<std::string> infections;
    };
    // The status follows what was found before it follows errors: 0 for clean, 1 for a detection
    // even beside a missing target, and 2 for an error with nothing found.
    const std::vector<Case> cases = {
        {"clean folder", {clean.path().string()}, 0, {}},
        {"infected folder", {tree.path().string()},
         1, {infected.string() + ": " + kSignature + " FOUND", unofficialToo.string() + ": " + kSignature + " FOUND"}},
        // The engine exits 2 when it meets an error: with nothing found that is status 2, never "clean".
        {"engine error alone", {missing}, 2, {}},
        {"engine error with a detection", {missing, infected.string()}, 1,
         {infected.string() + ": " + kSignature + " FOUND"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingScannerDelegate delegate;
        auto scanner = std::make_unique<OVScanner>(delegate, environment());
        scanner->runScan(request(c.targets));
        ASSERT_TRUE(delegate.waitForEnd());
        ASSERT_EQ(delegate.status, c.status) << (delegate.crash ? delegate.crash->reason : "");
        // The order in which the engine reports files is not part of the check, so both lists are
        // sorted.
        std::vector<std::string> found = delegate.infections;
        std::sort(found.begin(), found.end());
        std::vector<std::string> expected = c.infections;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected);
        EXPECT_EQ(scanner->foundMalwareCount(), static_cast<std::int64_t>(expected.size()));
        // A detection carries the ID of the event stored for its scan, which ties the two records
        // together.
        for (const std::int64_t id : delegate.infectionLogIDs)
            EXPECT_EQ(id, scanner->loggerScanEventId());
        ASSERT_FALSE(delegate.percents.empty());
        EXPECT_EQ(delegate.percents.back(), 100);
        // The scan's private folder is already gone when the delegate hears of the end.
        EXPECT_FALSE(fs::exists(scanner->privateFolderForTesting()));
        if (c.status != 2) {
            EXPECT_EQ(delegate.events.front(), "started");
        }

        const OVLoggerScanEvent event = scanEvent(scanner->loggerScanEventId());
        EXPECT_EQ(event.scanResult, c.status);
        EXPECT_EQ(event.versionOfOrvanta, "Orvanta 3.5 (tests)");
        EXPECT_EQ(event.scannedItemPath, listFileText(c.targets));
    }
}

TEST_F(OVScannerTest, StoppedSuspendedAndKilledEnginesEndWithTheirStatus)
{
    // Enough files that the engine is still busy when its first output arrives.
    TempDir tree("ovbig");
    for (int i = 0; i < 3000; ++i)
        tree.writeFile("f/" + std::to_string(i % 30) + "/" + std::to_string(i), "file " + std::to_string(i));

    enum class Action { Stop, SuspendThenStop, Kill };
    struct Case {
        const char* name;
        Action action;
        std::optional<std::int32_t> status;
        std::optional<std::int64_t> crashCode;
        std::int16_t eventResult;
    };
    // A stopped scan gives the delegate the largest 32-bit number, which none of the engine's own
    // exit codes can be. The event stores 128 plus the signal instead: 130 for SIGINT (2) and 137
    // for SIGKILL (9).
    const std::vector<Case> cases = {
        {"stopped", Action::Stop, 2147483647, std::nullopt, 128 + SIGINT},
        {"stopped while suspended", Action::SuspendThenStop, 2147483647, std::nullopt, 128 + SIGINT},
        {"killed", Action::Kill, std::nullopt, 128 + SIGKILL, 128 + SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingScannerDelegate delegate;
        OVScanner scanner(delegate, environment());
        bool acted = false;
        // Set before runScan, so the action falls while the engine is running and not before it
        // exists.
        delegate.onStarted = [&] {
            switch (c.action) {
            case Action::Stop:
                scanner.stop();
                break;
            case Action::SuspendThenStop:
                // A suspended process does not act on an interrupt until it is resumed. The stored
                // 130 shows that stop gets it to end by SIGINT from this state too, without
                // resorting to SIGKILL.
                acted = scanner.suspendScan();
                EXPECT_TRUE(acted);
                scanner.stop();
                break;
            // The signal goes to the engine directly and not through the scanner, so the scan has
            // to end as a crash and not as a stop.
            case Action::Kill:
                ::kill(scanner.enginePidForTesting(), SIGKILL);
                break;
            }
        };
        scanner.runScan(request({tree.path().string()}));
        ASSERT_TRUE(delegate.waitForEnd());
        // For the killed engine the expected value is nullopt, which checks that no status was
        // delivered beside the crash.
        EXPECT_EQ(delegate.status, c.status);
        if (c.crashCode) {
            ASSERT_TRUE(delegate.crash.has_value());
            EXPECT_EQ(delegate.crash->code, *c.crashCode);
            EXPECT_EQ(delegate.crash->domain, "OrvantaHelperTool.Scan");
            EXPECT_EQ(delegate.crash->reason, "Crashed with exit code 137.");
        }
        EXPECT_EQ(scanEvent(scanner.loggerScanEventId()).scanResult, c.eventResult);
        EXPECT_FALSE(scanner.suspendScan()) << "no engine is left";
    }
}

TEST_F(OVScannerTest, ForgedDetectionLinesAreNotBelieved)
{
    // A folder named "x\n<target>" holding "clean.txt: Forged.Sig FOUND", and one named
    // "y\n<target>" holding "clean.txt" with the marker: an engine that walked into them would print
    // lines whose second piece names a real, clean file of the target, with a made-up and with the
    // real signature. Neither may be believed; the malware inside the second is reported under its
    // own name.
    TempDir tree("ovfg");
    const std::string target = tree.path().string();
    const auto victim = tree.writeFile("clean.txt", "an innocent file");
    // The target begins with a slash, so writeFile makes a chain of folders below "x\n". With the
    // target /t, the printed path would break into a line ending in "x" and the line
    // "/t/clean.txt: Forged.Sig FOUND".
    tree.writeFile("x\n" + target + "/clean.txt: Forged.Sig FOUND", "harmless bytes");
    // The same trick with real malware: the second printed piece would blame clean.txt under the
    // true signature name, so checking the signature alone could not expose it.
    const auto hidden = tree.writeFile("y\n" + target + "/clean.txt", kMarker);
    const auto real = tree.writeFile("real.txt", kMarker);
    // Names that only look like engine lines, in the listing of clean files ("-rv") too.
    tree.writeFile("z: " + kSignature + " FOUND", "harmless bytes");
    // The link's name holds a complete detection text between two line breaks. Its target,
    // real.txt, must still appear just once in the results.
    ASSERT_EQ(::symlink("real.txt", (tree.path() / ("link\n" + kSignature + " FOUND\nq")).c_str()), 0);

    const fs::path configuration = EngineInstallation(Paths(engine_->root())).clamdConfiguration();
    const std::string shipped = testing::readFile(configuration);
    std::string withoutExclusion = shipped;
    const std::string exclusion = "ExcludePath [[:cntrl:]]\n";
    // Without this check a change to the shipped configuration could leave the last case the same
    // as the one before it.
    ASSERT_NE(withoutExclusion.find(exclusion), std::string::npos);
    withoutExclusion.erase(withoutExclusion.find(exclusion), exclusion.size());

    struct Case {
        const char* name;
        bool usingClamd;
        bool loggingCleanFiles;
        const std::string* configuration;
    };
    const std::vector<Case> cases = {
        {"command-line scanner", false, false, &shipped},
        {"command-line scanner listing clean files", false, true, &shipped},
        {"daemon client", true, false, &shipped},
        // A daemon client whose clamd.conf lacks the exclusion walks into those folders: its
        // detections are confirmed for the very files they name.
        {"daemon client without the exclusion", true, false, &withoutExclusion},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written before the daemon starts, since the daemon reads its configuration at startup.
        std::ofstream(configuration, std::ios::trunc) << *c.configuration;
        if (c.usingClamd)
            engine_->startClamd();
        RecordingScannerDelegate delegate;
        OVScanner scanner(delegate, environment());
        OVScanRequest scan = request({target});
        scan.usingClamd = c.usingClamd;
        scan.loggingCleanFiles = c.loggingCleanFiles;
        scanner.runScan(scan);
        ASSERT_TRUE(delegate.waitForEnd());
        EXPECT_EQ(delegate.status, 1);
        std::sort(delegate.infections.begin(), delegate.infections.end());
        EXPECT_EQ(delegate.infections, (std::vector<std::string>{real.string() + ": " + kSignature + " FOUND",
                                                                 hidden.string() + ": " + kSignature + " FOUND"}));
        // Called in every round, also where no daemon was started, so that the next one begins
        // without a daemon holding the previous configuration.
        engine_->stopClamd();
    }
    // The installation belongs to the whole suite, so later tests need the shipped text back.
    std::ofstream(configuration, std::ios::trunc) << shipped;
    EXPECT_TRUE(fs::exists(victim));
}

TEST_F(OVScannerTest, EveryAwkwardNameIsReportedOnceUnderItsOwnBytes)
{
    TempDir tree("ovaw");
    std::vector<std::string> expected;
    std::vector<std::string> files;
    for (const fs::path& file : testing::writeAwkwardTree(tree.path(), "awkward " + kMarker)) {
        // The expected line uses the text form of the name, while the target list below keeps the
        // raw bytes, because targets are handed over as they are on disk.
        expected.push_back(detectionLine(pathToText(file.string()), kSignature));
        files.push_back(file.string());
    }
    std::sort(expected.begin(), expected.end());
    // Added after the expected lines were collected, so a report about this file would make the
    // lists differ.
    tree.writeFile("clean.txt", "nothing here");

    struct Case {
        const char* name;
        bool usingClamd;
        bool daemonRuns;  // the files with line breaks go to the daemon
        bool eachFile;    // the files themselves are the targets, as in an on-access batch
    };
    const std::vector<Case> cases = {
        {"command-line scanner", false, false, false},
        {"command-line scanner beside a running daemon", false, true, false},
        {"daemon client", true, true, false},
        {"on-access batch of the files themselves", true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.daemonRuns)
            engine_->startClamd();
        RecordingScannerDelegate delegate;
        OVScanner scanner(delegate, environment());
        // Targets are either the single folder, which has to be walked, or each awkward file by
        // itself. The same detections are expected from both.
        OVScanRequest scan = request(c.eachFile ? files : std::vector<std::string>{tree.path().string()});
        scan.usingClamd = c.usingClamd;
        scan.isVigrel = c.eachFile;
        if (c.eachFile)
            scan.scanID = "Vigrel-awkward";
        // Kept outside the wait because the scanner's descriptor part exists for just a stretch of
        // the scan; the last values seen stay here once it is gone.
        std::size_t batches = 0;
        std::size_t runs = 0;
        scanner.runScan(scan);
        // The descriptor scanner goes with the scan's end; read its counters on the way.
        ASSERT_TRUE(dispatch::runMainUntil(
            [&] {
                // The pointer is null before the descriptor part is made and after it is released.
                if (const auto* descriptors = scanner.descriptorScannerForTesting()) {
                    batches = descriptors->batchesForTesting();
                    runs = descriptors->scannerRunsForTesting();
                }
                return delegate.ended();
            },
            60s));
        EXPECT_EQ(delegate.status, 1);
        std::sort(delegate.infections.begin(), delegate.infections.end());
        EXPECT_EQ(delegate.infections, expected);
        // The count has to equal the number of lines, so a file found by both the engine and the
        // descriptor part would show up here as well.
        EXPECT_EQ(scanner.foundMalwareCount(), static_cast<std::int64_t>(expected.size()));
        EXPECT_EQ(batches, 1U) << "the walk hands its files over at once";
        EXPECT_EQ(runs, c.daemonRuns ? 0U : 1U) << "one engine run for all of them, or none beside the daemon";
        engine_->stopClamd();
    }
}

TEST_F(OVScannerTest, FilesTheEngineCannotReachNeverLeaveTheScanClean)
{
    // A file 40 folders below a target, which the engine reaches, and one whose path is longer than
    // the engine opens, which it passes over without a word.
    TempDir tree("ovlp");
    std::string deep = "deep";
    for (int level = 1; level <= 40; ++level)
        deep += "/" + std::to_string(level);
    const auto reached = tree.writeFile(deep + "/reached.bin", kMarker);
    // Made one folder at a time below open descriptors: no path call takes such a long path.
    fs::path farthest = tree.path() / "far";
    fs::create_directory(farthest);
    // Removes the overlong tree with rm, which is given just the short top path. Declared after
    // `tree`, it is destroyed first, so the temporary folder's own removal does not meet the long
    // paths.
    struct RemoveLongTree {
        fs::path top;
        ~RemoveLongTree()
        {
            // An exception that leaves a destructor during unwinding would end the whole test
            // program.
            try {
                testing::runCommand({"rm", "-rf", "--", top.string()});
            } catch (const std::exception&) {
                // Left for the folder's own removal; a test must not end the runner.
            }
        }
    } removeLongTree{farthest};
    UniqueFd folder(::open(farthest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // 200 bytes stay below the 255 that Linux file systems commonly allow for one name, so about
    // twenty levels reach the limit.
    const std::string component(200, 'f');
    // The loop ends when the folder's own path has reached the limit, so whatever lies inside it
    // is longer still.
    while (farthest.string().size() < kEngineLongestPath) {
        ASSERT_EQ(::mkdirat(folder.get(), component.c_str(), 0755), 0);
        // openat runs first, with the old descriptor still open; reset then closes that one and
        // keeps the new.
        folder.reset(::openat(folder.get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder);
        // This only follows along as text, for the expected message; the folders themselves are
        // made through the descriptor.
        farthest /= component;
    }
    // Made relative to the last folder, since a call with the full path would be refused for its
    // length.
    UniqueFd file(::openat(folder.get(), "out-of-reach.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
    // The walk names the folder below which no path is short enough.
    const std::string said =
        "Not scanned: " + farthest.string() + "/ (a path longer than the 4095 bytes the engine can open)\n";
    const fs::path logFile = tree.path() / "scan.log";
    const std::string detected = reached.string() + ": " + kSignature + " FOUND";

    struct Case {
        const char* name;
        fs::path target;
        std::int32_t status;
        std::vector<std::string> infections;
        bool outOfReach;
    };
    // A file that could not be reached turns a scan with no findings into status 2 and not 0,
    // while a detection elsewhere still gives 1.
    const std::vector<Case> cases = {
        {"a file 40 folders deep", tree.path() / "deep", 1, {detected}, false},
        {"out of reach, nothing found", tree.path() / "far", 2, {}, true},
        {"out of reach, something found", tree.path(), 1, {detected}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The message is searched for in the whole log, so text from the previous case must not be
        // left in it.
        fs::remove(logFile);
        RecordingScannerDelegate delegate;
        OVScanner scanner(delegate, environment());
        OVScanRequest scan = request({c.target.string()});
        scan.loggingTo = logFile;
        scanner.runScan(scan);
        ASSERT_TRUE(delegate.waitForEnd());
        EXPECT_EQ(delegate.status, c.status);
        EXPECT_EQ(delegate.infections, c.infections);
        EXPECT_EQ(scanEvent(scanner.loggerScanEventId()).scanResult, c.status);
        // Comparing the two truth values checks both ways: the message is there when a file was
        // out of reach and absent when none was.
        EXPECT_EQ(testing::readFile(logFile).find(said) != std::string::npos, c.outOfReach) << testing::readFile(logFile);
    }
}

TEST_F(OVScannerTest, FilesLeftToDescriptorsShareEngineRuns)
{
    TempDir tree("ovbt");
    std::vector<std::string> expected;
    // The line break in each name would split the engine's output line, so these files are left to
    // the descriptor scanner.
    for (int i = 0; i < 40; ++i)
        expected.push_back(tree.writeFile("m/" + std::to_string(i) + "\n.bin", kMarker).string() + ": " + kSignature + " FOUND");
    std::sort(expected.begin(), expected.end());
    for (const bool daemonRuns : {false, true}) {
        SCOPED_TRACE(daemonRuns ? "beside a running daemon" : "command-line scanner");
        if (daemonRuns)
            engine_->startClamd();
        RecordingScannerDelegate delegate;
        std::size_t runs = 0;
        OVScanner scanner(delegate, environment());
        scanner.runScan(request({tree.path().string()}));
        ASSERT_TRUE(dispatch::runMainUntil(
            [&] {
                if (const auto* descriptors = scanner.descriptorScannerForTesting())
                    runs = descriptors->scannerRunsForTesting();
                return delegate.ended();
            },
            60s));
        std::sort(delegate.infections.begin(), delegate.infections.end());
        EXPECT_EQ(delegate.infections, expected);
        EXPECT_EQ(scanner.filesScanned(), 40U) << "each counted once, like a file the engine reached";
        // Forty files take one run of the command-line scanner, or none when the daemon is there
        // to scan them. One run per file would give 40.
        EXPECT_EQ(runs, daemonRuns ? 0U : 1U);
        engine_->stopClamd();
    }
}

TEST_F(OVScannerTest, RootExclusionsLeaveOutTheirFoldersAndNotFoldersThatMerelyBeginAlike)
{
    // A private root stands for "/": its proc and sys folders are the ones the exclusions name.
    TempDir root("ovroot");
    // The last three names test the edges: "procedures" and "system" begin like excluded folders
    // and must be scanned, while a file directly in "sys" must not.
    for (const char* name : {"proc/1/evil", "sys/kernel/evil", "procedures/evil", "system/evil", "sys/evil"})
        root.writeFile(name, kMarker);
    // The proc and sys roots move to the private tree and the rest stays with the shared engine,
    // so the patterns name folders that this test can fill with markers.
    const Paths paths = Paths(engine_->root()).withProcRoot(root.path() / "proc").withSysRoot(root.path() / "sys");
    OVScanRequest scan = request({root.path().string()});
    scan.excludingPatterns = rootExclusionArguments(paths);
    RecordingScannerDelegate delegate;
    OVScanner scanner(delegate, environment());
    scanner.runScan(std::move(scan));
    ASSERT_TRUE(delegate.waitForEnd());
    std::vector<std::string> found = delegate.infections;
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{(root.path() / "procedures/evil").string() + ": " + kSignature + " FOUND",
                                               (root.path() / "system/evil").string() + ": " + kSignature + " FOUND"}));
}

TEST_F(OVScannerTest, RefusedTargetsRecordNoEvent)
{
    // The length 11 keeps the zero byte and the text after it. Without it the string would end at
    // the zero and be the ordinary absolute path /tmp/a.
    for (const std::vector<std::string>& targets :
         {std::vector<std::string>{"relative/folder"}, std::vector<std::string>{std::string("/tmp/a\0/etc", 11)}}) {
        // The second target holds a zero byte, so it is made printable before it goes into the
        // trace.
        SCOPED_TRACE(log::loggable(targets.front()));
        RecordingScannerDelegate delegate;
        OVScanner scanner(delegate, environment());
        scanner.runScan(request(targets));
        ASSERT_TRUE(delegate.crash.has_value()) << "refused before runScan returns";
        EXPECT_EQ(delegate.crash->code, 999);
        EXPECT_EQ(delegate.events, std::vector<std::string>{"crashed"});
        // The refusal comes before an engine is chosen, so the program path is still empty.
        EXPECT_EQ(scanner.engineProgram(), fs::path());
    }
    // Neither refusal left an event, unlike the launch failures in the next test, which are stored
    // with 999.
    EXPECT_TRUE(scanEvents().empty());
}

TEST_F(OVScannerTest, LaunchFailuresAndEngineCrashesAreReported)
{
    TempDir nothing("ovno");
    const Paths empty(nothing.path());
    {
        SCOPED_TRACE("no engine installed");
        RecordingScannerDelegate delegate;
        OVScanner scanner(delegate, environment(empty));
        scanner.runScan(request({nothing.path().string()}));
        // The crash is checked without a wait, so it has to be reported before runScan returns.
        ASSERT_TRUE(delegate.crash.has_value());
        EXPECT_EQ(delegate.crash->code, 999);
        EXPECT_EQ(delegate.crash->reason,
                  "There is no executable at the path " + (empty.engineBin() / "clamscan").string() + ".");
        // The condition stays false, so the main queue runs for the full 100 ms. That is five
        // progress intervals of 20 ms, enough for a timer that was left running to show itself.
        dispatch::runMainUntil([] { return false; }, 100ms);
        EXPECT_TRUE(delegate.percents.empty()) << "no progress after a failed launch";
        EXPECT_EQ(scanEvent(scanner.loggerScanEventId()).scanResult, 999);
    }
    {
        SCOPED_TRACE("an argument vector that is refused before the launch");
        RecordingScannerDelegate delegate;
        OVScanner scanner(delegate, environment());
        OVScanRequest refused = request({nothing.path().string()});
        refused.additionalArgs = {"--database"};  // would take the list as its value
        scanner.runScan(std::move(refused));
        ASSERT_TRUE(delegate.crash.has_value());
        EXPECT_EQ(delegate.crash->code, 999);
        EXPECT_EQ(scanEvent(scanner.loggerScanEventId()).scanResult, 999) << "the scan is recorded all the same";
    }
    {
        SCOPED_TRACE("engine exits 50");
        RecordingScannerDelegate delegate;
        // Exit code 50 lies outside the 0, 1 and 2 that count as results, so it is reported as a
        // crash under its own number. This comes after a real launch and therefore has to be
        // waited for.
        OVScanner scanner(delegate, environment(fakeEngine("echo 'Scanning /x'; exit 50")));
        scanner.runScan(request({nothing.path().string()}));
        ASSERT_TRUE(delegate.waitForEnd());
        ASSERT_TRUE(delegate.crash.has_value());
        EXPECT_EQ(delegate.crash->code, 50);
        EXPECT_EQ(delegate.crash->reason, "Crashed with exit code 50.");
        EXPECT_EQ(scanEvent(scanner.loggerScanEventId()).scanResult, 50);
    }
}

TEST_F(OVScannerTest, ProgressCountsLinesAgainstTheTotal)
{
    // 150 progress lines, then the engine waits until it is stopped.
    const Paths engine = fakeEngine("i=0; while [ $i -lt 150 ]; do echo \"Scanning /t/$i\"; i=$((i+1)); done; exec sleep 600");
    TempDir target("ovpg");
    struct Case {
        const char* name;
        bool wantsUpdates;
        std::uint64_t total;  // 0: none
        std::int64_t percent;
    };
    // The percentage is lines over total and has no upper limit: 150 lines of 100 give 150. With a
    // total of 0 there is nothing to divide by and it stays 0.
    const std::vector<Case> cases = {
        {"150 lines of 100", true, 100, 150},
        {"no total", true, 0, 0},
        {"no updates wanted", false, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingScannerDelegate delegate;
        OVScanner scanner(delegate, environment(engine));
        // Set before the launch, so the first progress report already has a total to count
        // against.
        scanner.setTotalFilesToScan(c.total);
        OVScanRequest scan = request({target.path().string()});
        scan.delegateWantsUpdates = c.wantsUpdates;
        scanner.runScan(scan);
        // When no updates are wanted, the progress lines are not counted at all.
        const std::uint64_t lines = c.wantsUpdates ? 150 : 0;
        // One event means that the start was reported and no end yet, so the percentage is read
        // while the engine is still running.
        ASSERT_TRUE(dispatch::runMainUntil(
            [&] { return scanner.filesScanned() == lines && !delegate.percents.empty() &&
                         delegate.percents.back() == c.percent && delegate.events.size() == 1; },
            30s));
        if (c.wantsUpdates) {
            EXPECT_EQ(delegate.messages.back(), "Scanning /t/149");
        }
        scanner.stop();
        ASSERT_TRUE(delegate.waitForEnd());
        EXPECT_EQ(delegate.status, 2147483647);
        // The equality checks both ways: a stopped scan that wanted updates still closes with 100,
        // and one that wanted none stays at 0.
        EXPECT_EQ(delegate.percents.back() == 100, c.wantsUpdates) << "100 at the end only when updates are wanted";
    }
}

TEST_F(OVScannerTest, StopKillsAnEngineThatIgnoresItsInterruptOnceTheGracePeriodIsUp)
{
    // Ignored signals stay ignored across exec: only SIGKILL ends this engine.
    const Paths engine = fakeEngine("trap '' INT TERM; echo 'Scanning /t/x'; exec sleep 600");
    TempDir target("ovig");
    OVScannerEnvironment settings = environment(engine);
    // The engine has to outlast this whole period before it is killed, so a short one keeps the
    // test quick.
    settings.stopGracePeriod = 300ms;
    RecordingScannerDelegate delegate;
    OVScanner scanner(delegate, settings);
    // Stopping from the suspended state makes this the hardest case: the engine must be resumed or
    // killed although it ignores the polite signals.
    delegate.onStarted = [&] {
        EXPECT_TRUE(scanner.suspendScan());
        scanner.stop();
    };
    scanner.runScan(request({target.path().string()}));
    ASSERT_TRUE(delegate.waitForEnd(20s));
    EXPECT_EQ(delegate.status, 2147483647);
    // The event holds 137, which shows that SIGKILL ended the engine, while the delegate still
    // gets the status of an ordinary stop.
    EXPECT_EQ(scanEvent(scanner.loggerScanEventId()).scanResult, 128 + SIGKILL);
}

TEST_F(OVScannerTest, TheEngineRunsInAnEmptyFolderOfItsOwn)
{
    TempDir seen("ovcwd");
    const Paths engine =
        fakeEngine("pwd > " + (seen.path() / "cwd").string() + "; ls -A > " + (seen.path() / "entries").string());
    RecordingScannerDelegate delegate;
    OVScanner scanner(delegate, environment(engine));
    scanner.runScan(request({seen.path().string()}));
    const fs::path privateFolder = scanner.privateFolderForTesting();
    ASSERT_TRUE(delegate.waitForEnd());
    std::string cwd = testing::readFile(seen.path() / "cwd");
    // pwd ends its line with a line break, which would otherwise count as part of the path.
    while (!cwd.empty() && cwd.back() == '\n')
        cwd.pop_back();
    EXPECT_NE(cwd, "/");
    // The working folder sits one level below the private folder, so the scan's other files there
    // do not make it non-empty.
    EXPECT_EQ(fs::path(cwd).parent_path(), privateFolder) << "inside the scan's private folder";
    EXPECT_EQ(testing::readFile(seen.path() / "entries"), "") << "and empty";
}

TEST_F(OVScannerTest, APieceOfALineWaitsForItsRestAndAnUnterminatedLastLineCounts)
{
    RecordingScannerDelegate delegate;
    TempDir target("ovut");
    // The engine ends its first write inside a line; the pause makes the two writes two chunks.
    OVScanner scanner(delegate, environment(fakeEngine("printf 'Scanning /t/a\\nScanning /t/b'; sleep 0.3; "
                                                       "printf ' and more\\nTime: 3.75 sec (0 m 3 s)'; exit 0")));
    // Started before the scan, so the note about the partial line is caught wherever in the run it
    // is written.
    testing::StandardErrorCapture capture;
    scanner.runScan(request({target.path().string()}));
    const bool ended = delegate.waitForEnd();
    const std::string systemLog = capture.text();
    ASSERT_TRUE(ended);
    EXPECT_EQ(delegate.status, 0);
    // The lines are "/t/a" and "/t/b and more". Counting the first piece of the split line by
    // itself would give 3.
    EXPECT_EQ(scanner.filesScanned(), 2u) << "the split line counts once";
    // The time line reads 3.75 seconds and is stored as 3: whole seconds, not rounded up to 4.
    EXPECT_EQ(scanEvent(scanner.loggerScanEventId()).scanDuration, 3) << "the unterminated last line is a line";
    EXPECT_NE(systemLog.find("data output not terminated by newline character so must be partial output, keep it "
                             "for next time: Scanning /t/b\n"),
              std::string::npos)
        << systemLog;
}

TEST_F(OVScannerTest, TemporaryDatabaseSkipsImagesInAPrivateFolder)
{
    TempDir tree("ovim");
    // A PNG header followed by the marker: detected unless images are skipped.
    const auto image = tree.writeFile("photo.png", std::string("\x89PNG\r\n\x1a\n", 8) + kMarker);
    const auto text = tree.writeFile("notes.txt", kMarker);
    struct Case {
        const char* name;
        bool ignoreImages;
        std::vector<std::string> infections;
    };
    const std::vector<Case> cases = {
        {"images skipped", true, {text.string() + ": " + kSignature + " FOUND"}},
        // A key with the value NO still builds the folder; without rules it holds no rule file, which
        // the engine would refuse as an empty database.
        {"rule asked, images kept", false,
         {image.string() + ": " + kSignature + " FOUND", text.string() + ": " + kSignature + " FOUND"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingScannerDelegate delegate;
        OVScanner scanner(delegate, environment());
        OVScanRequest scan = request({tree.path().string()});
        // The presence of the key and its value do different work: the key brings about the
        // temporary database, and the value decides whether the rule file is in it.
        scan.excludingTypes.set(std::string(kIgnoreImagesKey), c.ignoreImages);
        bool checkedFolder = false;
        delegate.onStarted = [&] {
            const fs::path folder = scanner.privateFolderForTesting();
            struct stat info {};
            // A failed ASSERT leaves just this callback and not the test. checkedFolder is set on
            // the last line so that the test can tell whether all the checks ran.
            ASSERT_EQ(::stat(folder.c_str(), &info), 0);
            // The mask 07777 takes in the set-ID and sticky bits too, so the folder must be open
            // to its owner alone and carry nothing extra.
            EXPECT_EQ(info.st_mode & 07777, 0700U);
            // The database option is expected second from the end of the arguments.
            const std::string database = scanner.engineArguments()[scanner.engineArguments().size() - 2];
            ASSERT_TRUE(database.starts_with("--database=" + (folder / "Orvanta_temp_").string())) << database;
            const fs::path databaseFolder = database.substr(std::string("--database=").size());
            // The shipped database is linked into the folder and not copied, which leaves the rule
            // file as the part that differs between the cases.
            EXPECT_TRUE(fs::is_symlink(databaseFolder / "Orvanta.cud"));
            EXPECT_EQ(fs::exists(databaseFolder / "Orvanta_ignore.ftm"), c.ignoreImages);
            checkedFolder = true;
        };
        scanner.runScan(scan);
        ASSERT_TRUE(delegate.waitForEnd());
        EXPECT_TRUE(checkedFolder);
        std::vector<std::string> expected = c.infections;
        std::sort(expected.begin(), expected.end());
        std::sort(delegate.infections.begin(), delegate.infections.end());
        EXPECT_EQ(delegate.infections, expected);
        EXPECT_FALSE(fs::exists(scanner.privateFolderForTesting()));
    }
}

TEST_F(OVScannerTest, ScanLogHoldsTheScansEntries)
{
    TempDir tree("ovlg");
    const auto infected = tree.writeFile("bad.txt", kMarker);
    tree.writeFile("good.txt", "fine");
    // The log lies in the same folder as the samples, but the request names two files, so the log
    // itself is not among the targets.
    const fs::path logFile = tree.path() / "scan.log";
    RecordingScannerDelegate delegate;
    OVScanner scanner(delegate, environment());
    OVScanRequest scan = request({(tree.path() / "bad.txt").string(), (tree.path() / "good.txt").string()});
    scan.loggingTo = logFile;
    // The common request leaves the summary out; it is turned on here because the log has to
    // contain it.
    scan.suppressingSummary = false;
    scanner.runScan(scan);
    ASSERT_TRUE(delegate.waitForEnd());
    const std::string log = testing::readFile(logFile);
    EXPECT_TRUE(log.starts_with("\nScanning selected files…\n\n")) << log;
    // The log keeps the engine's own line with the .UNOFFICIAL ending, while the delegate gets the
    // signature name without it, as the other tests expect.
    EXPECT_NE(log.find(infected.string() + ": " + kSignature + ".UNOFFICIAL FOUND\n"), std::string::npos) << log;
    EXPECT_NE(log.find("----------- SCAN SUMMARY -----------"), std::string::npos);
    EXPECT_EQ(log.find("Scanning " + infected.string()), std::string::npos) << "progress lines stay out";
    EXPECT_NE(log.find("\nTime: "), std::string::npos);
    EXPECT_TRUE(log.ends_with("\n\n"));
}

TEST_F(OVScannerTest, NamesThatAreNotUtf8AreReportedLosslessly)
{
    TempDir tree("ovu8");
    const std::string name = std::string("caf\xE9-") + "menu.txt";
    const auto infected = tree.writeFile(name, kMarker);
    RecordingScannerDelegate delegate;
    OVScanner scanner(delegate, environment());
    scanner.runScan(request({tree.path().string()}));
    ASSERT_TRUE(delegate.waitForEnd());
    ASSERT_EQ(delegate.infections.size(), 1U);
    const std::string& line = delegate.infections.front();
    EXPECT_TRUE(line.starts_with("file://")) << line;
    const auto detection = parseDetectionLine(line);
    ASSERT_TRUE(detection.has_value());
    // The whole way back is checked: parsing the line and converting its path has to give the very
    // bytes of the file on disk.
    EXPECT_EQ(pathFromText(detection->path), infected.string());
}

}  // namespace
}  // namespace ov
