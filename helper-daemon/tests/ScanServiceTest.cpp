// The scan service end to end: the real daemon, the real engine with the test signatures, and the
// test clients as the main application and the UI helper agent.
#include "testsupport/DaemonTestSupport.h"
#include "testsupport/TestServices.h"

#include "helper-daemon/ScanService.h"
#include "platform/fd/UniqueFd.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"
#include "platform/security/authorization/ExternalForm.h"
#include "platform/security/authorization/Polkit.h"
#include "scanning/EngineCommandLine.h"
#include "scanning/EngineInstallation.h"
#include "testsupport/AdministratorAccount.h"
#include "testsupport/Command.h"
#include "testsupport/DaemonEngine.h"
#include "testsupport/EngineFixture.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <set>

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace ov::protocols;
using namespace ov::daemon_test;

// Drives a running daemon as its clients do and checks answers, callbacks, log lines and process
// states for counting, scanning, pausing, stopping, logging and access rights. The fixture puts a
// small file tree and the engine in place, starts the daemon and opens the test's own connection,
// through which most requests go; separate client programs receive the callbacks. An accepted scan
// request returns before the scan ends, so the tests wait for a client's finish line, a log line
// or a process state before they check results. Several tests hold the engine with stop signals or
// replace it with a script, so that a scan is certain to be still in progress when they look.
class ScanServiceTest : public HelperToolTest {
protected:
    void SetUp() override
    {
        // The base class goes first because the lines below already use root_. A failed ASSERT
        // here ends SetUp, and googletest then skips the test body, so no test runs with a missing
        // engine or an empty proxy.
        HelperToolTest::SetUp();
        const auto engine = daemon_test::installEngineWithTestSignatures(Paths(root_.path()));
        ASSERT_TRUE(engine) << engine.error().reason;
        tree_ = root_ / "tree";
        root_.writeFile("tree/clean.txt", "clean");
        // The marker makes this the one file of the tree that the test signatures detect. Its
        // place in a dot folder also shows that hidden folders are walked. Many expected values
        // rest on this tree: a finished scan of it ends with status 1, and its count is 2,
        // clean.txt and infected.bin, because the empty file and the link are left out.
        root_.writeFile("tree/.dot/infected.bin", std::string("x") + std::string(ov::testing::kTestMarker));
        root_.writeFile("tree/empty", "");
        fs::create_symlink(tree_ / "clean.txt", tree_ / "link");
        // The engine and the tree are in place before the daemon starts, and the proxy is built
        // last because it needs the open connection.
        startDaemon();
        connection_ = connect();
        daemon_proxy_.emplace(*connection_);
    }

    // Sends a scan request and waits for the daemon's answer to the request, not for the end of
    // the scan. An empty result means the request was accepted, an Error carries the refusal. The
    // log, user, exclusions and additional options can be varied; the other arguments are the same
    // for every caller.
    std::optional<Error> runScan(const std::string& scanID, std::vector<std::string> paths,
                                 std::optional<std::string> log = std::nullopt, std::string user = "",
                                 std::vector<std::string> excluding = {},
                                 std::optional<std::vector<std::string>> additional = std::nullopt)
    {
        auto answer = await<std::optional<Error>>([&](auto onAnswer) {
            daemon_proxy_->runScan(scanID, user, std::move(paths), false, std::move(excluding), {}, false, log, false,
                                   true, false, std::move(additional), "tests", ownForm(), std::move(onAnswer));
        });
        EXPECT_TRUE(answer);
        // A missing answer is turned into an Error of domain "test", so that a caller's
        // EXPECT_FALSE(runScan(...)) fails as well instead of taking silence for acceptance.
        return answer ? std::get<0>(*answer) : std::optional<Error>(Error{"test", 0, "no answer"});
    }

    // Returns the whole answer, the number together with the error, because the tests compare
    // both. The outer Expected is empty-handed when no answer came at all.
    Expected<std::tuple<std::uint64_t, std::optional<Error>>> count(std::vector<std::string> paths,
                                                                     std::optional<std::string> excluding)
    {
        return await<std::uint64_t, std::optional<Error>>([&](auto onAnswer) {
            daemon_proxy_->countFilesToBeScanned(std::move(paths), std::move(excluding), "Count", ownForm(),
                                                 std::move(onAnswer));
        });
    }

    // The scans in progress: the detections by scan ID and the counts.
    std::pair<xpc::WireDictionary, Dictionary> scansInProgress()
    {
        // The answer has four parts, of which the first (detections) and the third (counts) are
        // used. Without an answer the test is marked failed and the caller gets two empty
        // dictionaries, so its lookups find nothing.
        auto scans = await<xpc::WireDictionary, Dictionary, Dictionary, bool>(
            [&](auto a) { daemon_proxy_->getScansInProgress(std::move(a)); });
        EXPECT_TRUE(scans);
        return scans ? std::make_pair(std::get<0>(*scans), std::get<2>(*scans))
                     : std::make_pair(xpc::WireDictionary{}, Dictionary{});
    }

    // The engine processes of the daemon, once there is one.
    std::map<pid_t, char> engineProcesses()
    {
        std::map<pid_t, char> found;
        // Each poll replaces the map, so the result is the first snapshot that is not empty:
        // process ID to state letter. It holds whatever descendants the daemon has at that moment,
        // and processes started later are missing from it.
        EXPECT_TRUE(waitFor([&] { return !(found = descendants(daemon_->process().pid())).empty(); }));
        return found;
    }

    fs::path tree_;
    std::unique_ptr<xpc::Connection> connection_;
    // Declared after connection_, since members are destroyed in reverse order: the proxy goes
    // before the connection it was built from.
    std::optional<HelperToolProxy> daemon_proxy_;
};

// With the two files added below, the tree holds five regular files: clean.txt, infected.bin,
// empty, one and two. The second case drops the empty one, 5 - 1 = 4. The third also drops both
// files under skip, 4 - 2 = 2. The link is in none of the counts.
TEST_F(ScanServiceTest, CountsFollowTheCountingRules)
{
    root_.writeFile("tree/skip/one", "1");
    root_.writeFile("tree/skip/two", "2");
    struct Case {
        const char* name;
        std::optional<std::string> excluding;
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        {"no expression: dot files and empty files count, links do not", std::nullopt, 5},
        {"with an expression only files larger than 0 count", "", 4},
        {"a matching folder is left out whole", "/skip$", 2},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto answer = count({tree_.string()}, entry.excluding);
        ASSERT_TRUE(answer);
        // The whole tuple is compared, so a right number that comes with an error fails too.
        EXPECT_EQ(*answer, std::make_tuple(entry.expected, std::optional<Error>()));
    }
}

TEST_F(ScanServiceTest, AStoppedCountAnswersTheStopError)
{
    // Three layers: the optional tells whether the callback has run, the Expected whether an
    // answer was received, and the tuple holds the answer itself. Hence the two separate ASSERTs
    // before the double dereference.
    std::optional<Expected<std::tuple<std::uint64_t, std::optional<Error>>>> answer;
    // A count of the whole system runs long enough to be stopped; the stop is handled after the
    // count's registration, which the same connection sent first.
    daemon_proxy_->countFilesToBeScanned({"/"}, std::nullopt, "Long", ownForm(),
                                         [&](auto result) { answer = std::move(result); });
    ASSERT_TRUE(daemon_proxy_->stopCountingFilesForScanWithID("Long"));
    ASSERT_TRUE(waitFor([&] { return answer.has_value(); }));
    ASSERT_TRUE(*answer);
    // A stopped count answers the largest 64-bit number along with the error, so that it can't be
    // taken for a real count, not even for 0.
    EXPECT_EQ(**answer, std::make_tuple(std::numeric_limits<std::uint64_t>::max(),
                                        std::optional<Error>(Error{"OrvantaHelperTool.CounterQueue", 3,
                                                                   "User pressed Stop button"})));
}

TEST_F(ScanServiceTest, AStoppedCountOfARunningScanIsRecordedAsItIsSent)
{
    // The engine holds itself before it starts, so the scan runs while its count of "/" is stopped.
    const Paths paths(root_.path());
    const fs::path clamscan = paths.engineBin() / "clamscan";
    // Removed first so that the script becomes a new file. Opening the existing path for writing
    // would change the file that stands there or, for a link, the file it points to.
    fs::remove(clamscan);
    // $$ is the shell's own process ID, so the script stops itself until somebody continues it.
    // Should it be continued, it would end with 0, which differs from the status expected for a
    // stopped scan.
    std::ofstream(clamscan) << "#!/bin/sh\nkill -STOP $$\nexit 0\n";
    fs::permissions(clamscan, fs::perms(0755));
    auto app = client("Orvanta", "Received connection from main app");
    EXPECT_FALSE(runScan("Whole", {"/"}));
    ASSERT_TRUE(daemon_proxy_->stopCountingFilesForScanWithID("Whole"));
    // The callback must carry 18446744073709551615 as an unsigned number. Passed through a signed
    // 64-bit type, it would be printed as -1 and this line would not appear.
    ASSERT_TRUE(app->waitForLine(fmt::format("callback filesFound:forScanID: {} Whole",
                                             std::numeric_limits<std::uint64_t>::max())))
        << logText();
    const auto [detections, counts] = scansInProgress();
    const Value* recorded = counts.find("Whole");
    // The value is larger than the signed 64-bit maximum, 9223372036854775807, so it has to be
    // read as unsigned. The scan is still listed because the engine is holding itself.
    ASSERT_TRUE(recorded && recorded->asUnsigned()) << "the scan runs and its count is recorded unsigned";
    EXPECT_EQ(*recorded->asUnsigned(), std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(daemon_proxy_->stopScanningFilesForScanWithID("Whole"));
    // A scan that was stopped on request ends with status 2147483647, which keeps it apart from 0
    // for a clean scan and 1 for one with a detection.
    ASSERT_TRUE(app->waitForLine("callback scan:finishedWithStatus: Whole 2147483647")) << logText();
}

TEST_F(ScanServiceTest, AScanReachesTheDetectionHandlerAndTheClientsByKind)
{
    // Both clients are connected before the scan starts, so that they also hear its first
    // callbacks.
    auto app = client("Orvanta", "Received connection from main app");
    auto agent = client("Orvanta UI Helper", "Received connection from menu item");
    const fs::path log = root_ / "scan.log";
    EXPECT_FALSE(runScan("DragDrop", {tree_.string()}, log.string()));
    ASSERT_TRUE(app->waitForLine("callback scan:finishedWithStatus: DragDrop 1")) << logText();
    EXPECT_EQ(logCount("Detection for scan DragDrop"), 1u) << logText();
    // The detection reaches the main application before the scan's end.
    const auto firstLine = [&](std::string_view text) {
        // Gives the position of the first line that begins with the text, or the number of lines
        // if there is none. A missing detection line would thus get the highest position, and the
        // EXPECT_LT below would fail instead of passing by accident.
        return std::ranges::find_if(app->lines, [&](const std::string& line) { return line.starts_with(text); }) -
               app->lines.begin();
    };
    EXPECT_LT(firstLine("callback infectionFound:forScan:scanLogID:withCurrentPath: DragDrop "),
              firstLine("callback scan:finishedWithStatus: DragDrop 1"))
        << logText();
    EXPECT_EQ(logCount((tree_ / ".dot/infected.bin").string() + ": Orvanta.Test.Marker"), 1u) << logText();
    // The scan's settings hold no ExcludePatterns: the count still walks with the scan's exclusions,
    // so the empty file is left out as the engine leaves it out (clean.txt and infected.bin count).
    EXPECT_TRUE(app->hasLine("callback filesFound:forScanID: 2 DragDrop")) << logText();
    EXPECT_TRUE(app->hasLine("callback updateProgressWithPercentDone:forScan: 100 DragDrop"));
    // The agent is a process of its own, so the finish line seen by the main application says
    // nothing about what the agent has received. Waiting for the agent's own finish line gives the
    // checks after it, above all those for lines that must be absent, a complete scan to look at.
    ASSERT_TRUE(agent->waitForLine("callback scan:finishedWithStatus: DragDrop 1"));
    EXPECT_TRUE(agent->hasLine("callback scanStarted:withPath: DragDrop " + tree_.string()));
    EXPECT_TRUE(agent->hasLine("callback updateProgressWithPercentDone:forScan: 100 DragDrop"));
    EXPECT_FALSE(agent->hasLine("updateProgressWithMessage")) << "the progress text goes to the main application only";
    EXPECT_FALSE(agent->hasLine("filesFound"));
    EXPECT_TRUE(fs::exists(log));
    // The scan is gone from the tables.
    auto scans = await<xpc::WireDictionary, Dictionary, Dictionary, bool>(
        [&](auto a) { daemon_proxy_->getScansInProgress(std::move(a)); });
    ASSERT_TRUE(scans);
    EXPECT_TRUE(std::get<0>(*scans).empty());
    EXPECT_FALSE(std::get<2>(*scans).contains("DragDrop"));
}

TEST_F(ScanServiceTest, SuspendResumeAndStopReachTheEngineAndARunningIDIsNotStartedTwice)
{
    auto app = client("Orvanta", "Received connection from main app");
    EXPECT_FALSE(runScan("Held", {tree_.string()}));
    // Sent right after the scan was accepted, perhaps before an engine process exists. The pause
    // has to hold for the engine in either case, which is why the state is polled below and not
    // read once.
    ASSERT_TRUE(daemon_proxy_->suspendScanningFilesForScanWithID("Held"));
    const auto engines = engineProcesses();
    auto allIn = [&](char state) {
        // State 'T' is a stopped process. A process that has gone is not in the fresh map, so
        // operator[] yields a zero character, which differs from 'T': an engine that ended does
        // not pass for a paused one.
        for (const auto& [pid, ignored] : engines)
            if (descendants(daemon_->process().pid())[pid] != state)
                return false;
        return true;
    };
    ASSERT_TRUE(waitFor([&] { return allIn('T'); })) << "the engine process is stopped";

    // The same ID again while it runs: answered, nothing started.
    EXPECT_FALSE(runScan("Held", {tree_.string()}));
    // The daemon logs this line when it starts a scan's counter, so a single one shows that the
    // second request started nothing, although its answer held no error.
    EXPECT_EQ(logCount("Starting GCD file counter Held"), 1u);

    // A client restart re-attaches through the tables.
    ASSERT_TRUE(app->killAndWait());
    // Waits until the daemon itself has noticed the loss. Otherwise the new client could connect
    // while the old one still counts as present.
    ASSERT_TRUE(waitFor([&] { return logCount("Main App connection invalidated") == 1; }));
    app = client("Orvanta", "Received connection from main app");
    auto scans = await<xpc::WireDictionary, Dictionary, Dictionary, bool>(
        [&](auto a) { daemon_proxy_->getScansInProgress(std::move(a)); });
    ASSERT_TRUE(scans);
    EXPECT_TRUE(std::get<0>(*scans).find("Held"));
    ASSERT_TRUE(std::get<2>(*scans).find("Held"));
    // The count is 2, clean.txt and infected.bin, and is still on record while the scan is paused.
    // The -1 stands for a value that is no integer, so that this shows as a wrong number rather
    // than as a null dereference.
    EXPECT_EQ(std::get<2>(*scans).find("Held")->asInteger() ? *std::get<2>(*scans).find("Held")->asInteger() : -1, 2);

    ASSERT_TRUE(daemon_proxy_->resumeScanningFilesForScanWithID("Held"));
    // Looks only at the engine processes noted before the pause. One that has already ended is no
    // longer listed and passes, because a short scan may be over before the first poll.
    ASSERT_TRUE(waitFor([&] {
        for (const auto& [pid, state] : descendants(daemon_->process().pid()))
            if (engines.contains(pid) && state == 'T')
                return false;
        return true;
    }));
    // Resumed, the scan ends by itself, and the new main application hears of it.
    ASSERT_TRUE(app->waitForLine("callback scan:finishedWithStatus: Held 1")) << logText();

    // Paused, then stopped.
    EXPECT_FALSE(runScan("Stopped", {tree_.string()}));
    ASSERT_TRUE(daemon_proxy_->suspendScanningFilesForScanWithID("Stopped"));
    const auto stopped = engineProcesses();
    ASSERT_TRUE(waitFor([&] {
        const auto now = descendants(daemon_->process().pid());
        // Here a process missing from the new snapshot fails the check, in contrast to the wait
        // after the resume: the stop below is meant to hit an engine that is alive and paused.
        return std::all_of(stopped.begin(), stopped.end(), [&](const auto& entry) {
            return now.contains(entry.first) && now.at(entry.first) == 'T';
        });
    }));
    ASSERT_TRUE(daemon_proxy_->stopScanningFilesForScanWithID("Stopped"));
    // The stop must take effect on paused processes without a resume first. Status 2147483647
    // rather than 1 shows that the scan was cut short and did not run to its end.
    ASSERT_TRUE(app->waitForLine("callback scan:finishedWithStatus: Stopped 2147483647")) << logText();
    EXPECT_EQ(logCount("Detection for scan Stopped"), 0u);
}

TEST_F(ScanServiceTest, RefusedRequestsRegisterNothing)
{
    // Each case breaks one rule in an otherwise valid request. Code 2 answers a bad exclusion
    // element, code 3 a bad additional option. The last case guards against comparing names by
    // their beginning: "--max-filesizes" starts with the permitted "--max-filesize" but is another
    // name.
    struct Case {
        const char* name;
        std::vector<std::string> excluding;
        std::optional<std::vector<std::string>> additional;
        std::int64_t code;
    };
    const std::vector<Case> cases = {
        {"an exclusion element that is another option", {"--exclude=^/x", "--log=/etc/passwd"}, std::nullopt, 2},
        {"an exclusion element without its expression", {"--exclude-dir="}, std::nullopt, 2},
        {"an option that moves files", {}, std::vector<std::string>{"--move=/tmp"}, 3},
        {"another database", {}, std::vector<std::string>{"--database=/tmp/db"}, 3},
        {"unsigned bytecode", {}, std::vector<std::string>{"--bytecode-unsigned"}, 3},
        {"a short option", {}, std::vector<std::string>{"-r"}, 3},
        {"a bare operand", {}, std::vector<std::string>{"/etc"}, 3},
        {"an option whose name merely begins alike", {}, std::vector<std::string>{"--max-filesizes=1"}, 3},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        const auto refusal = runScan("Refused", {tree_.string()}, std::nullopt, "", entry.excluding, entry.additional);
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->domain, "OrvantaHelperTool.ScanService");
        EXPECT_EQ(refusal->code, entry.code);
    }
    // The counter's start is the trace of a registered scan. The text matches the shared ID
    // "Refused", so one check covers all the cases.
    EXPECT_EQ(logCount("Starting GCD file counter Refused"), 0u);
    // An allowed one starts.
    auto app = client("Orvanta", "Received connection from main app");
    // The counterpart to the refusals: the same two lists with well-formed elements pass, which
    // shows that the cases above fail for their content and not because the lists are used at all.
    EXPECT_FALSE(runScan("Allowed", {tree_.string()}, std::nullopt, "", {"--exclude-dir=^/nothing"},
                         std::vector<std::string>{"--max-filesize=10M", "--alert-macros"}));
    EXPECT_TRUE(app->waitForLine("callback scan:finishedWithStatus: Allowed 1")) << logText();
}

// The test's root folder is opened to 0755 first, so that "nobody" can pass through it and a
// refusal comes from the log's own folder. The modes are set with chmod because those given at
// creation depend on the umask.
TEST_F(ScanServiceTest, TheScanLogIsOpenedWithTheScanUsersRights)
{
    ::chmod(root_.path().c_str(), 0755);
    auto app = client("Orvanta", "Received connection from main app");
    const fs::path target = root_.writeFile("root-owned", "kept");
    fs::create_symlink(target, root_ / "link.log");
    fs::create_directory(root_ / "rootonly");
    ::chmod((root_ / "rootonly").c_str(), 0755);
    struct Case {
        const char* name;
        fs::path log;
        std::string user;
    };
    const std::vector<Case> cases = {
        {"a link to a root-owned file is not followed", root_ / "link.log", "root"},
        {"a folder the user may not write to", root_ / "rootonly/new.log", "nobody"},
    };
    int run = 0;
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // A new ID for each run, Log1 and Log2, so that waiting for the second scan's end can't be
        // satisfied by the first one's line.
        const std::string scanID = "Log" + std::to_string(++run);
        // A log that can't be opened does not fail the request: the scan is accepted and runs to
        // its end without a log, and the refusal appears in the daemon's own log.
        EXPECT_FALSE(runScan(scanID, {tree_.string()}, entry.log.string(), entry.user));
        ASSERT_TRUE(app->waitForLine("callback scan:finishedWithStatus: " + scanID)) << logText();
        EXPECT_EQ(logCount("Unable to open the scan log " + entry.log.string()), 1u) << logText();
    }
    // Checked after the scans have ended: had the link been followed, the scan's output would have
    // changed this content.
    EXPECT_EQ(ov::testing::readFile(target), "kept");
    EXPECT_FALSE(fs::exists(root_ / "rootonly/new.log"));

    // Where the user may write, the log is the user's own.
    fs::create_directory(root_ / "shared");
    ::chmod((root_ / "shared").c_str(), 01777);
    EXPECT_FALSE(runScan("LogShared", {tree_.string()}, (root_ / "shared/new.log").string(), "nobody"));
    ASSERT_TRUE(app->waitForLine("callback scan:finishedWithStatus: LogShared")) << logText();
    struct stat info{};
    ASSERT_EQ(::stat((root_ / "shared/new.log").c_str(), &info), 0);
    // The owner tells under whose rights the file was created. A file opened by the daemon as root
    // would belong to root, even in a folder where everyone may write.
    EXPECT_EQ(info.st_uid, ::getpwnam("nobody")->pw_uid);
    EXPECT_FALSE(ov::testing::readFile(root_ / "shared/new.log").empty()) << "the scanner wrote through it";
}

TEST_F(ScanServiceTest, TheScanLogHoldsTheProgressLinesOnlyWithVerboseScanLogging)
{
    auto app = client("Orvanta", "Received connection from main app");
    const std::string progress = "Scanning " + (tree_ / "clean.txt").string();
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "verbose" : "not verbose");
        // The setting changes while the same daemon keeps running, so the second pass also shows
        // that it takes effect for the next scan without a restart.
        ASSERT_TRUE(writePropertyListFile(Paths(root_.path()).settings() / "global.plist",
                                          Value(Dictionary{{"VerboseScanLogging", Value(verbose)}}),
                                          PropertyListFormat::Xml));
        const std::string scanID = verbose ? "Verbose" : "Quiet";
        const fs::path log = root_ / (scanID + ".log");
        EXPECT_FALSE(runScan(scanID, {tree_.string()}, log.string()));
        ASSERT_TRUE(app->waitForLine("callback scan:finishedWithStatus: " + scanID)) << logText();
        const std::string text = ov::testing::readFile(log);
        // One comparison serves both passes: the progress line must be present when verbose is
        // true and absent when it is false.
        EXPECT_EQ(text.find(progress) != std::string::npos, verbose) << text;
        EXPECT_NE(text.find("infected.bin: Orvanta.Test.Marker"), std::string::npos) << "detections are logged always";
    }
}

// The monotonic time a test client printed at the end of `line` (" t=<ns>").
std::optional<std::chrono::nanoseconds> clientTime(const Program& client, std::string_view line)
{
    // Takes the first line that begins with the text and carries a time. The 3 skips " t=" itself:
    // from "scan Log0 ok t=1500" the digits "1500" are read, giving 1500 ns. The result is empty
    // if no such line has come, so callers check it before subtracting.
    for (const std::string& each : client.lines)
        if (each.starts_with(line) && each.rfind(" t=") != std::string::npos)
            return std::chrono::nanoseconds(std::stoll(each.substr(each.rfind(" t=") + 3)));
    return std::nullopt;
}

// Whether a client was ever told a percentage above 100.
bool heardMoreThanAll(const Program& client)
{
    constexpr std::string_view prefix = "callback updateProgressWithPercentDone:forScan: ";
    // The number stands directly after the prefix and std::stoll stops at the first character that
    // is no digit: "100 DragDrop" gives 100. The prefix is tested first, so that no other line is
    // cut up and parsed.
    return std::any_of(client.lines.begin(), client.lines.end(), [&](const std::string& line) {
        return line.starts_with(prefix) && std::stoll(line.substr(prefix.size())) > 100;
    });
}

// Opening a named pipe for writing normally waits until someone reads it, so a daemon that simply
// opened the log could hang on it. The test checks that such logs are turned down by their kind,
// that the request is answered without delay and that the scan itself still runs.
TEST_F(ScanServiceTest, AScanLogThatIsNoRegularFileIsRefusedAtOnceWhileOthersAreServed)
{
    OV_SKIP_WITHOUT_TEST_SERVICES("OrvantaHelperTool.ScanFiles");
    const passwd user = *::getpwnam(kTestUser);
    const fs::path home = root_ / "ovtest";
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), user.pw_uid, user.pw_gid), 0);
    const fs::path own = root_.writeFile("ovtest/own.txt", "the user's own");
    ASSERT_EQ(::chown(own.c_str(), user.pw_uid, user.pw_gid), 0);
    // The pipes belong to the requesting user, so the user's rights would allow opening them and
    // the refusal must come from the kind of file.
    const auto ownedPipe = [&](const std::string& name) {
        const fs::path pipe = home / name;
        EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        EXPECT_EQ(::chown(pipe.c_str(), user.pw_uid, user.pw_gid), 0);
        return pipe;
    };
    const fs::path unread = ownedPipe("unread");
    const fs::path read = ownedPipe("read");
    // Someone holds the second pipe open for reading, so opening it for writing would not wait.
    const UniqueFd reader(::open(read.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    const fs::path link = home / "link";
    fs::create_symlink(unread, link);
    struct Case {
        const char* name;
        fs::path log;
    };
    const std::vector<Case> cases = {
        {"a named pipe nobody reads", unread},
        {"a named pipe someone reads", read},
        {"a link to a named pipe", link},
        {"a device", "/dev/null"},
    };
    // The plain version request comes first, so that the client is known to be connected and
    // served before the timed requests are looked at.
    std::vector<std::string> actions = {"version"};
    // The parts of the action are the scan ID, the log, the additional options and the target,
    // divided by "|". The options stay empty here, so the fourth case reads
    // "scan-with:Log3|/dev/null||" followed by the user's file.
    for (std::size_t index = 0; index < cases.size(); ++index)
        actions.push_back(fmt::format("scan-with:Log{}|{}||{}", index, cases[index].log.string(), own.string()));
    auto client = clientAs(kTestUser, "Orvanta", actions);
    ASSERT_TRUE(client->waitForLine("version ")) << client->errors << logText();
    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(cases[index].name);
        const std::string scanID = fmt::format("Log{}", index);
        ASSERT_TRUE(client->waitForLine("scan " + scanID + " ")) << client->errors << logText();
        EXPECT_TRUE(client->hasLine("scan " + scanID + " ok"));
        // Both times are printed by the same client from the same clock, so their difference
        // covers the request and its answer but not the time this test spends waiting.
        const auto sent = clientTime(*client, "scan-with " + scanID + " sent");
        const auto answered = clientTime(*client, "scan " + scanID + " ok");
        ASSERT_TRUE(sent && answered);
        EXPECT_LT(*answered - *sent, std::chrono::seconds(1)) << "the request is answered at once";
        // Meanwhile another client is served.
        EXPECT_TRUE(version(*connection_));
        // Status 0 because the target is a clean file: the refused log costs the scan its log and
        // nothing else.
        EXPECT_TRUE(client->waitForLine("callback scan:finishedWithStatus: " + scanID + " 0")) << logText();
        EXPECT_EQ(logCount("Unable to open the scan log " + cases[index].log.string()), 1u) << logText();
    }
    EXPECT_EQ(logCount(": not a regular file"), 3u) << "the pipes and the device; the link is not followed";
    char byte = 0;
    // With O_NONBLOCK, a read from an empty pipe gives 0 when no one has it open for writing, and
    // fails with EAGAIN when someone does. So 0 shows both that no data arrived and that no writer
    // is still holding the pipe.
    EXPECT_EQ(::read(reader.get(), &byte, 1), 0) << "nothing was written into the pipe";
    // Neither pipe was replaced by a regular file on the way.
    EXPECT_TRUE(fs::is_fifo(unread) && fs::is_fifo(read));
}

TEST_F(ScanServiceTest, AnAllowedOptionThatNeedsAValueIsTakenOnlyJoinedToIt)
{
    // Every option of the allowlist as a bare option, as two arguments and with an empty value.
    std::vector<std::pair<std::string, std::vector<std::string>>> refused;
    // Counts the options that may stand without a value. Their bare form is not added to the
    // refused list, because it is permitted.
    std::size_t bareAllowed = 0;
    for (const std::string_view option : allowedAdditionalOptions()) {
        const std::string name = "--" + std::string(option);
        // An option that requires a value and is given bare would, in the usual getopt style, take
        // the next argument as its value. That argument could be the scan's target, hence the rule
        // that the value must be joined with "=".
        if (engineOptionValueKind(option) == EngineOptionValueKind::Required)
            refused.push_back({name + " alone", {name}});
        else
            ++bareAllowed;
        refused.push_back({name + " with its value as the next argument", {name, "1"}});
        refused.push_back({name + " with an empty value", {name + "="}});
    }
    EXPECT_GT(bareAllowed, 0u);
    // Each option adds two entries, and each one that requires a value adds a third. With 10
    // options, 7 of them requiring a value, there would be 2 * 10 + 7 = 27 entries, more than 20.
    // The two checks together show that both kinds occur in the list, so neither branch above went
    // untested.
    EXPECT_GT(refused.size(), 2 * allowedAdditionalOptions().size());
    // All sent at once; each is answered on its own.
    std::map<std::size_t, Expected<std::tuple<std::optional<Error>>>> answers;
    const Data form = ownForm();
    // The index is captured by value, since the loop moves on before the answers arrive. Keyed by
    // it, each answer is matched to its own request in whatever order they come.
    for (std::size_t index = 0; index < refused.size(); ++index)
        daemon_proxy_->runScan(fmt::format("Bare{}", index), "", {tree_.string()}, false, {}, {}, false, std::nullopt,
                               false, true, false, refused[index].second, "tests", form,
                               [&answers, index](auto answer) { answers.emplace(index, std::move(answer)); });
    ASSERT_TRUE(waitFor([&] { return answers.size() == refused.size(); })) << logText();
    for (std::size_t index = 0; index < refused.size(); ++index) {
        SCOPED_TRACE(refused[index].first);
        const auto& answer = answers.at(index);
        ASSERT_TRUE(answer);
        const std::optional<Error>& error = std::get<0>(*answer);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, "OrvantaHelperTool.ScanService");
        EXPECT_EQ(error->code, 3);
    }
    // The IDs are Bare0, Bare1 and so on, and the common beginning "Bare" covers them all.
    EXPECT_EQ(logCount("Starting GCD file counter Bare"), 0u) << "nothing was registered";

    // The user's own scan with the bare option of the attack, which would have scanned "/", is
    // refused too; the same options joined to their values scan only the target.
    OV_SKIP_WITHOUT_TEST_SERVICES("OrvantaHelperTool.ScanFiles");
    const passwd user = *::getpwnam(kTestUser);
    const fs::path own = root_.writeFile("ovtest/own.txt", "the user's own");
    ASSERT_EQ(::chown(own.parent_path().c_str(), user.pw_uid, user.pw_gid), 0);
    ASSERT_EQ(::chown(own.c_str(), user.pw_uid, user.pw_gid), 0);
    // Lies outside the user's target and carries the marker, so that a scan reaching beyond the
    // target would show up as a detection and not merely as a higher count.
    const fs::path secret = root_.writeFile("private/secret", std::string("x") + std::string(ov::testing::kTestMarker));
    ::chmod((root_ / "private").c_str(), 0700);
    // Three requests from one client: the first two end in a bare "--exclude", the third has its
    // values joined. In these actions ";" divides the options.
    auto client = clientAs(kTestUser, "Orvanta",
                           {fmt::format("scan-with:Wide||--exclude|{}", own.string()),
                            fmt::format("scan-with:Wider||--include-dir=^{};--exclude|{}", (root_ / "private").string(),
                                        own.string()),
                            fmt::format("scan-with:Joined||--exclude=^/nothing;--max-filesize=1M|{}", own.string())});
    ASSERT_TRUE(client->waitForLine("callback scan:finishedWithStatus: Joined")) << client->errors << logText();
    EXPECT_TRUE(client->hasLine("scan Wide OrvantaHelperTool.ScanService 3"));
    EXPECT_TRUE(client->hasLine("scan Wider OrvantaHelperTool.ScanService 3"));
    EXPECT_TRUE(client->hasLine("callback scan:finishedWithStatus: Joined 0")) << "only the user's clean file";
    EXPECT_EQ(logCount("Detection for scan"), 0u) << logText();
    // A percentage above 100 would mean that the engine went through more files than were counted
    // for the target, another sign of a scan that has grown.
    EXPECT_FALSE(heardMoreThanAll(*client));
    EXPECT_TRUE(fs::exists(secret));
}

TEST_F(ScanServiceTest, AnotherUsersScanOrAnUnreadableTargetIsForAdministratorsOnly)
{
    OV_SKIP_WITHOUT_TEST_SERVICES("OrvantaHelperTool.ScanFiles");
    const ov::testing::AdministratorAccount admin;
    const fs::path secret = root_.writeFile("private/secret", "root's");
    ::chmod((root_ / "private").c_str(), 0700);
    fs::create_directory(root_ / "lure");
    // The link lies in a folder the user may read while its target does not, so the check must
    // judge the file that is reached and not the path as written.
    fs::create_symlink(secret, root_ / "lure/link");
    const std::string readable = tree_.string();
    struct Case {
        const char* name;
        std::string caller;
        std::string user;  // "-": the caller; "count": a count of the targets, not a scan
        std::string targets;
        // The codes tell the two reasons apart: 1 for a scan in another user's name, 5 for a
        // target the caller itself can't read. One such target is enough to refuse the whole
        // request.
        std::int64_t refusal;  // 0: started
    };
    const std::vector<Case> cases = {
        {"its own scan of what it may read", kTestUser, "-", readable, 0},
        {"named as itself", kTestUser, kTestUser, readable, 0},
        {"another user's scan", kTestUser, "root", readable, 1},
        {"a folder it may not enter", kTestUser, "-", (root_ / "private").string(), 5},
        {"a file below it", kTestUser, "-", secret.string(), 5},
        {"a link to it in a folder it may read", kTestUser, "-", (root_ / "lure/link").string(), 5},
        {"one unreadable target among readable ones", kTestUser, "-", readable + "," + secret.string(), 5},
        {"a target that does not exist goes to the scan", kTestUser, "-", (root_ / "missing").string(), 0},
        {"an administrator, another user's scan", admin.name(), kTestUser, secret.string(), 0},
        {"an administrator, its own scan of root's file", admin.name(), "-", secret.string(), 0},
        // The counter walks as root as well: counts with and without an expression would tell
        // which names a folder the caller cannot list holds.
        {"its count of what it may read", kTestUser, "count", readable, 0},
        {"its count of a folder it may not enter", kTestUser, "count", (root_ / "private").string(), 5},
        {"its count with one unreadable target", kTestUser, "count", readable + "," + secret.string(), 5},
        {"an administrator's count of root's folder", admin.name(), "count", (root_ / "private").string(), 0},
    };
    std::map<std::string, std::vector<std::string>> actions;
    // The actions are grouped by caller so that each account needs one client, which carries out
    // its list. The ID holds the case's index, for example "scan:Rights2:root:" and the path, and
    // the checks below find each answer by it.
    for (std::size_t index = 0; index < cases.size(); ++index)
        actions[cases[index].caller].push_back(
            cases[index].user == "count"
                ? fmt::format("count:Rights{}:{}", index, cases[index].targets)
                : fmt::format("scan:Rights{}:{}:{}", index, cases[index].user, cases[index].targets));
    std::map<std::string, std::unique_ptr<Program>> clients;
    for (const auto& [caller, list] : actions)
        clients[caller] = clientAs(caller, "Orvanta", list);
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const Case& entry = cases[index];
        SCOPED_TRACE(entry.name);
        const std::string scanID = fmt::format("Rights{}", index);
        Program& caller = *clients[entry.caller];
        if (entry.user == "count") {
            // The blank after the ID matters: without it, "Rights1" would also match the lines of
            // Rights10 to Rights13.
            ASSERT_TRUE(caller.waitForLine("count " + scanID + " ")) << caller.errors << logText();
            if (entry.refusal == 0) {
                // The scans above may be moving the tree's detection, so only the refusal is exact.
                EXPECT_TRUE(std::any_of(caller.lines.begin(), caller.lines.end(), [&](const std::string& line) {
                    // Accepts any count except 0. The blank before the 0 keeps real numbers in:
                    // "count Rights10 10 nil" ends with "0 nil" but not with " 0 nil", so 10
                    // passes.
                    return line.starts_with("count " + scanID + " ") && line.ends_with(" nil") && !line.ends_with(" 0 nil");
                })) << fmt::format("{}", fmt::join(caller.lines, "\n"));
            } else {
                EXPECT_TRUE(caller.hasLine(fmt::format("count {} 0 OrvantaHelperTool.ScanService {}", scanID, entry.refusal)))
                    << fmt::format("{}", fmt::join(caller.lines, "\n"));
                // The line break closes the ID for the same reason as the blank above: the log
                // text for Rights1 would otherwise be found in that of Rights10 too.
                EXPECT_EQ(logCount("Starting GCD file counter " + scanID + "\n"), 0u) << "nothing counted";
            }
            continue;
        }
        ASSERT_TRUE(caller.waitForLine("scan " + scanID + " ")) << caller.errors << logText();
        if (entry.refusal == 0) {
            EXPECT_TRUE(caller.hasLine("scan " + scanID + " ok"));
            // The log line may come a little after the answer, so it is awaited. For a refused
            // scan, a single look after the answer has to do, as there is nothing to wait for.
            EXPECT_TRUE(waitFor([&] { return logCount("Starting GCD file counter " + scanID + "\n") == 1; }));
        } else {
            EXPECT_TRUE(caller.hasLine(fmt::format("scan {} OrvantaHelperTool.ScanService {}", scanID, entry.refusal)));
            EXPECT_EQ(logCount("Starting GCD file counter " + scanID + "\n"), 0u) << "nothing registered";
        }
    }
}

TEST_F(ScanServiceTest, WithoutAMainApplicationTheAgentOpensTheReportOfAScanThatAsksForIt)
{
    // The settings are looked up by scan ID, and the two entries differ in nothing but
    // ScheduleAutoOpenResults, so this value must decide whether a report opens.
    const Dictionary scanSettings{{"AutoOpen", Value(Dictionary{{"ScheduleAutoOpenResults", Value(true)}})},
                                  {"Plain", Value(Dictionary{{"ScheduleAutoOpenResults", Value(false)}})}};
    auto bytes = serializePropertyList(Value(Dictionary{{"ScanSettings", Value(scanSettings)}}), PropertyListFormat::Binary);
    ASSERT_TRUE(bytes);
    // writeFile takes a path below root_, so the absolute settings folder is made relative to it
    // first.
    root_.writeFile(fs::relative(Paths(root_.path()).settingsUsers() / "root.plist", root_.path()).string(),
                    std::string(bytes->begin(), bytes->end()));
    auto agent = client("Orvanta UI Helper", "Received connection from menu item");
    struct Case {
        const char* name;
        std::string scanID;
        bool withMainApp;
    };
    // Only the last one opens its report; all reach the agent on one connection, in order.
    const std::vector<Case> cases = {
        {"settings that do not ask for it", "Plain", false},
        {"a main application is connected", "AutoOpen", true},
        {"no main application, settings that ask for it", "AutoOpen", false},
    };
    // "AutoOpen" is scanned twice, so its finish line alone can't tell which run has ended. The
    // number of finish lines the agent has received can: after the second case there must be two,
    // after the third three.
    std::size_t finished = 0;
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        std::unique_ptr<Program> app;
        if (entry.withMainApp)
            app = client("Orvanta", "Received connection from main app");
        EXPECT_FALSE(runScan(entry.scanID, {tree_.string()}));
        ++finished;
        ASSERT_TRUE(waitFor([&] {
            return std::count_if(agent->lines.begin(), agent->lines.end(), [](const std::string& line) {
                       return line.starts_with("callback scan:finishedWithStatus:");
                   }) == static_cast<std::ptrdiff_t>(finished);
        })) << logText();
        if (app) {
            // The number is taken before the client is killed and must then grow. Without this
            // wait the next case could start while the daemon still believes that a main
            // application is connected, and no report would open.
            const std::size_t gone = logCount("Main App connection invalidated");
            ASSERT_TRUE(app->killAndWait());
            ASSERT_TRUE(waitFor([&] { return logCount("Main App connection invalidated") > gone; }));
        }
    }
    ASSERT_TRUE(agent->waitForLine("callback openReportsForScan:forUser: AutoOpen (nil)")) << logText();
    // Exactly one report: the awaited one belongs to the last case, and an earlier one would have
    // arrived before it on the same connection.
    EXPECT_EQ(std::count_if(agent->lines.begin(), agent->lines.end(),
                            [](const std::string& line) { return line.find("openReportsForScan") != std::string::npos; }),
              1);
}

TEST_F(ScanServiceTest, TheEndOfAnOnAccessScanIsSentToNoClient)
{
    // The end of a scan is routed by its ID: one that begins with "Vigrel" is the monitor's.
    auto app = client("Orvanta", "Received connection from main app");
    auto agent = client("Orvanta UI Helper", "Received connection from menu item");
    EXPECT_FALSE(runScan("Vigrel-1", {tree_.string()}));
    const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
    // No client is told of this scan's end, so the table is polled instead. Each round waits for
    // the daemon's answer, which paces the loop, and the deadline keeps a scan that hangs from
    // blocking the test for good.
    while (scansInProgress().first.find("Vigrel-1") && std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_FALSE(scansInProgress().first.find("Vigrel-1")) << "the scan ended";
    // Leaving out the callbacks does not leave out the work: the detection is still handled, once.
    EXPECT_EQ(logCount("Detection for scan Vigrel-1"), 1u) << logText();
    // A later scan's end is a marker: what the first one sent would have come before it.
    EXPECT_FALSE(runScan("After", {tree_.string()}));
    for (Program* program : {app.get(), agent.get()}) {
        ASSERT_TRUE(program->waitForLine("callback scan:finishedWithStatus: After ")) << logText();
        EXPECT_FALSE(program->hasLine("scan:finishedWithStatus: Vigrel-1"));
        // The end must not reach a client in another form either, neither as a crash nor as a
        // request to open a report.
        EXPECT_FALSE(program->hasLine("scan:crashed: Vigrel-1"));
        EXPECT_FALSE(program->hasLine("openReportsForScan"));
    }
}

TEST_F(ScanServiceTest, AClientKilledWhileItsScanRunsLeavesItRunningAndReattaches)
{
    // The scan's engine stops itself before it starts, so that the test finds it however briefly
    // the engine would run and however busy the machine is; the test releases it below.
    const Paths paths(root_.path());
    const fs::path clamscan = paths.engineBin() / "clamscan";
    fs::remove(clamscan);
    // Calls whose arguments contain "confirm-" go straight through; any other call stops itself
    // first. After it is continued, exec puts the real scanner in the shell's place under the same
    // process ID, with the test's database and the arguments unchanged, so signals to that process
    // or its group still reach it.
    std::ofstream(clamscan) << "#!/bin/sh\n"
                            << "case \"$*\" in *confirm-*) ;; *) kill -STOP $$ ;; esac\n"
                            << "exec /usr/bin/clamscan --database=" << paths.engineDatabases().string() << " \"$@\"\n";
    fs::permissions(clamscan, fs::perms(0755));
    auto app = client("Orvanta", "Received connection from main app");
    EXPECT_FALSE(runScan("Running", {tree_.string()}));
    // The test holds the engine itself, so that for the daemon the scan is running, not paused,
    // while the client goes and comes back.
    // The engine runs in a process group of its own; a child seen before it has taken that group
    // (between the spawn and its exec) does not count yet.
    std::set<pid_t> groups;
    // getpgid gives -1 for a process that has just gone, and the daemon's own group, which equals
    // its process ID, for a child that has not moved yet. Both are skipped; signalling the
    // daemon's group by mistake would stop the daemon too.
    ASSERT_TRUE(waitFor([&] {
        for (const auto& [pid, state] : descendants(daemon_->process().pid()))
            if (const pid_t group = ::getpgid(pid); group > 0 && group != daemon_->process().pid())
                groups.insert(group);
        return !groups.empty();
    })) << logText();
    // A guard for the early returns: any failed ASSERT below leaves the test at once, and the
    // engine groups would otherwise stay stopped. It is declared after the set it refers to and is
    // therefore destroyed first. After a normal run the extra SIGCONT does no harm.
    struct Continue {
        std::set<pid_t>& groups;
        ~Continue()
        {
            for (pid_t group : groups)
                ::kill(-group, SIGCONT);
        }
    } resumeAtTheEnd{groups};
    // The negative number addresses the whole process group, so children of the script are held as
    // well.
    for (pid_t group : groups)
        ASSERT_EQ(::kill(-group, SIGSTOP), 0);

    ASSERT_TRUE(app->killAndWait());
    ASSERT_TRUE(waitFor([&] { return logCount("Main App connection invalidated") == 1; }));
    app = client("Orvanta", "Received connection from main app");
    // The new client has missed the earlier callbacks, so what it needs must be in the tables: the
    // scan's entry among the detections and its count of 2, clean.txt and infected.bin.
    const auto [detections, counts] = scansInProgress();
    EXPECT_TRUE(detections.find("Running"));
    ASSERT_TRUE(counts.find("Running"));
    ASSERT_TRUE(counts.find("Running")->asInteger());
    EXPECT_EQ(*counts.find("Running")->asInteger(), 2);

    for (pid_t group : groups)
        ASSERT_EQ(::kill(-group, SIGCONT), 0);
    // The finish line goes to the client that is connected now, although another one was there
    // when the scan began. The single detection shows that the reconnect did not start the scan
    // over.
    ASSERT_TRUE(app->waitForLine("callback scan:finishedWithStatus: Running 1")) << logText();
    EXPECT_EQ(logCount("Detection for scan Running"), 1u);
}

}  // namespace
}  // namespace ov
