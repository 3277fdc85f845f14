// The system scan through the real daemon: definitions signed with the build's development keys,
// the test clients as the main application, the UI helper agent and the command-line program, the
// scan-log store on disk, and the removals and the store's pruning as root and as the test user.
#include "testsupport/SignedDefinitions.h"
#include "testsupport/DaemonTestSupport.h"

#include "foundation/logstore/OVLogger.h"
#include "platform/paths/Paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace ov::protocols;
using namespace ov::daemon_test;

Dictionary family(std::string id, std::string name, Dictionary rules)
{
    rules.set("MalwareName", std::move(name));
    return Dictionary{{"MalwareID", Value(std::move(id))}, {"MalwareDetails", Value(std::move(rules))}};
}

Array texts(std::initializer_list<std::string> items)
{
    Array array;
    for (const std::string& item : items)
        array.emplace_back(item);
    return array;
}

std::size_t linesStartingWith(const Program& program, std::string_view start)
{
    return static_cast<std::size_t>(std::count_if(program.lines.begin(), program.lines.end(),
                                                  [&](const std::string& line) { return line.starts_with(start); }));
}

class SystemScanServiceTest : public HelperToolTest {
protected:
    void SetUp() override
    {
        HelperToolTest::SetUp();
        ::chmod(root_.path().c_str(), 0755);
    }

    // False when the build has no development keys to sign definitions with.
    bool writeDefinitions(const Array& malwareDefs)
    {
        return writeSignedDefinitions(OVDefinitionsFile::builtIn(paths_),
                                      Dictionary{{"Version", Value(std::int64_t{1})}, {"MalwareDefs", Value(malwareDefs)}},
                                      work_.path());
    }

    // The fourth value of getScansInProgress: whether a system scan runs.
    bool systemScanInProgress(xpc::Connection& connection)
    {
        auto answer = await<xpc::WireDictionary, Dictionary, Dictionary, bool>(
            [&](auto onAnswer) { HelperToolProxy(connection).getScansInProgress(std::move(onAnswer)); });
        EXPECT_TRUE(answer);
        return answer && std::get<3>(*answer);
    }

    std::unique_ptr<Program> watcher(std::string_view name, std::string_view connectedLine)
    {
        return client(name, connectedLine);
    }

    Paths paths_{root_.path()};
    ov::testing::TempDir work_{"ovsys"};
};

// Two requests in a row start one scan: the second, arriving while the first runs, is dropped, and
// every client hears of the one scan's start, progress and end by its kind. The scan records what it
// found, and getScansInProgress tells the scan while it runs.
TEST_F(SystemScanServiceTest, TwoRequestsStartOneScanAndEveryClientHearsOfIt)
{
    // The first definition's command (run once for each user of the machine) waits the first time on
    // a named pipe until the test opens it: the scan runs until then.
    const fs::path gate = root_ / "gate";
    const fs::path passed = root_ / "passed";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    const fs::path found = root_.writeFile("evil/agent.desktop", "x");
    const std::string command =
        "[ -e '" + passed.string() + "' ] || { cat '" + gate.string() + "'; : > '" + passed.string() + "'; }";
    Dictionary slow{{"Dynamic Files to Remove", Value(Array{Value(Dictionary{{"command", Value(command)}})})}};
    Dictionary traces{{"Files to Remove", Value(texts({found.string()}))}};
    if (!writeDefinitions(Array{Value(family("3", "Gate", slow)), Value(family("7", "Adware.Test", traces))}))
        GTEST_SKIP() << "the build has no development keys to sign definitions with";
    startDaemon();
    auto app = watcher("Orvanta", "Received connection from main app");
    auto agent = watcher("Orvanta UI Helper", "Received connection from menu item");
    auto quarn = watcher("Quarn", "Connection is NOT from the satellite tool");
    auto own = connect();
    ASSERT_TRUE(app && agent && quarn);

    ASSERT_TRUE(HelperToolProxy(*own).runSystemScanFromCallerApp("Orvanta 3.5"));
    ASSERT_TRUE(HelperToolProxy(*own).runSystemScanFromCallerApp("Orvanta 3.5"));
    ASSERT_TRUE(waitFor([&] { return logCount("while one is in progress: the request is dropped") == 1; })) << logText();
    EXPECT_TRUE(systemScanInProgress(*own));
    // The pipe's reader is there once the scan has reached the first definition.
    ASSERT_TRUE(app->waitForLine("callback updateProgressForSystemScanWithPercentDone:andMessage: 50 Gate"));
    int writer = -1;
    ASSERT_TRUE(waitFor([&] { return (writer = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }));
    ::close(writer);

    const std::string end = "callback systemScanFinishedWithResults: 3 7";
    for (Program* each : {app.get(), agent.get(), quarn.get()})
        ASSERT_TRUE(each->waitForLine(end)) << logText();
    EXPECT_FALSE(systemScanInProgress(*own));
    EXPECT_EQ(linesStartingWith(*app, "callback scanStarted: System"), 1u);
    EXPECT_EQ(linesStartingWith(*app, "callback scanStarted:withPath:"), 0u);
    for (Program* each : {agent.get(), quarn.get()}) {
        EXPECT_EQ(linesStartingWith(*each, "callback scanStarted:withPath: System (nil)"), 1u);
        EXPECT_EQ(linesStartingWith(*each, "callback scanStarted: "), 0u);
    }
    for (Program* each : {app.get(), agent.get(), quarn.get()}) {
        EXPECT_EQ(linesStartingWith(*each, "callback systemScanFinishedWithResults:"), 1u);
        EXPECT_TRUE(each->hasLine("callback updateProgressForSystemScanWithPercentDone:andMessage: 100 Adware.Test"));
    }
    EXPECT_EQ(logCount("self.mainAppConnection == nil"), 0u) << "the main application is connected";

    // One scan event, with the record of the path it found.
    auto store = OVLogger::sharedInstanceReadOnlyFromPath(paths_.logs() / kLogStoreFileName);
    std::vector<OVLoggerInfectedItem> items;
    ASSERT_TRUE(waitFor([&] {
        auto recorded = store->getInfectedItemsForSystemInfectionID("7");
        items = recorded.value_or(std::vector<OVLoggerInfectedItem>{});
        return !items.empty();
    }));
    EXPECT_EQ(items.front().originalPath, found.string());
    EXPECT_EQ(items.front().currentState, 0);
    auto events = store->getAllScanEvents();
    ASSERT_TRUE(events);
    EXPECT_EQ(std::count_if(events->begin(), events->end(), [](const OVLoggerScanEvent& event) {
                  return event.scannedItemPath == "System";
              }),
              1);
}

// Definitions that cannot be read end the scan with nil results, relayed as nil; with no main
// application connected, nothing is opened.
TEST_F(SystemScanServiceTest, UnreadableDefinitionsAreRelayedAsNil)
{
    startDaemon();
    auto agent = watcher("Orvanta UI Helper", "Received connection from menu item");
    auto quarn = watcher("Quarn", "Connection is NOT from the satellite tool");
    auto own = connect();
    ASSERT_TRUE(HelperToolProxy(*own).runSystemScanFromCallerApp("Command Line Tool"));
    for (Program* each : {agent.get(), quarn.get()})
        ASSERT_TRUE(each->waitForLine("callback systemScanFinishedWithResults: (nil)")) << logText();
    EXPECT_TRUE(waitFor([&] { return logCount("prefs NOT set to open reports") == 1; })) << logText();
    EXPECT_EQ(logCount("self.mainAppConnection == nil"), 1u);
    EXPECT_FALSE(agent->hasLine("callback openReportsForScan:forUser:"));
}

// Pruning removes every user's records: the test user is refused (polkit grants it nothing), root is
// answered once the store has pruned.
TEST_F(SystemScanServiceTest, PruneIsRefusedForTheTestUserAndAnsweredForRoot)
{
    startDaemon();
    auto user = clientAs(kTestUser, "Quarn", {"prune:30"});
    ASSERT_TRUE(user->waitForLine("pruned ")) << logText() << user->errors;
    EXPECT_TRUE(user->hasLine("pruned NSOSStatusErrorDomain -60005")) << user->output;
    EXPECT_EQ(logCount("latest date to keep"), 0u) << "the store was not asked";
    auto root = clientAs("root", "Quarn", {"prune:30"});
    ASSERT_TRUE(root->waitForLine("pruned ")) << logText();
    EXPECT_TRUE(root->hasLine("pruned nil")) << root->output;
    EXPECT_EQ(logCount("latest date to keep"), 1u);
}

// A removal for the test user keeps to its own items below its home; a family that reaches further
// is refused with nothing removed, and root removes it.
TEST_F(SystemScanServiceTest, ARemovalForTheTestUserKeepsToItsOwnItemsBelowItsHome)
{
    const passwd* account = ::getpwnam(kTestUser);
    ASSERT_NE(account, nullptr) << "scripts/start-test-services makes the test user";
    const uid_t uid = account->pw_uid;
    const fs::path home = root_ / "home" / kTestUser;
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), uid, account->pw_gid), 0);
    // The daemon's users: root and the test user with its home below the private root.
    root_.writeFile("etc/passwd", "root:x:0:0:root:" + (root_ / "root").string() + ":/bin/sh\n" + kTestUser +
                                      ":x:" + std::to_string(uid) + ":" + std::to_string(account->pw_gid) +
                                      "::" + home.string() + ":/bin/sh\n");
    // The test user is a system account here: the people's uids start at its own.
    root_.writeFile("etc/login.defs", "UID_MIN " + std::to_string(uid) + "\nUID_MAX 60000\n");
    fs::create_directories(root_ / "root");

    const auto owned = [&](const fs::path& path, uid_t owner) {
        root_.writeFile(path.lexically_relative(root_.path()).string(), "x");
        EXPECT_EQ(::chown(path.c_str(), owner, owner == 0 ? 0 : account->pw_gid), 0);
        return path;
    };
    const fs::path own = owned(home / ".own", uid);
    const fs::path planted = owned(home / ".planted", 0);
    const fs::path outside = owned(root_ / "shared/outside", 0);
    const fs::path link = home / ".link";
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), uid, account->pw_gid), 0);
    const auto files = [](std::initializer_list<std::string> paths) { return Dictionary{{"Files to Remove", Value(texts(paths))}}; };
    if (!writeDefinitions(Array{Value(family("1", "Own", files({"~/.own", "~/.link"}))),
                                Value(family("2", "Planted", files({"~/.own", "~/.planted"}))),
                                Value(family("3", "Outside", files({outside.string()})))}))
        GTEST_SKIP() << "the build has no development keys to sign definitions with";
    startDaemon({"ORVANTA_ETC_ROOT=" + (root_ / "etc").string()});

    struct Case {
        const char* name;
        const char* user;
        int id;
        const char* answer;
        std::vector<fs::path> gone, kept;
    };
    const Case cases[] = {
        {"its own file and its own link (never the link's target)", kTestUser, 1, "deleted 1 nil", {own, link}, {outside}},
        {"a root file in its home", kTestUser, 2, "deleted 2 NSPOSIXErrorDomain 1", {}, {planted}},
        {"a file outside its home", kTestUser, 3, "deleted 3 NSPOSIXErrorDomain 1", {}, {outside}},
        {"root removes what the test user may not", "root", 2, "deleted 2 nil", {planted}, {outside}},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        // Family 2 also names the test user's own file: a refusal removes nothing at all.
        if (each.id == 2)
            owned(own, uid);
        auto caller = clientAs(each.user, "Quarn", {"delete-system:" + std::to_string(each.id)});
        ASSERT_TRUE(caller->waitForLine("deleted ")) << logText() << caller->errors;
        EXPECT_TRUE(caller->hasLine(each.answer)) << caller->output;
        for (const fs::path& path : each.gone)
            EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
        for (const fs::path& path : each.kept)
            EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;
        if (std::string_view(each.answer).ends_with("NSPOSIXErrorDomain 1")) {
            EXPECT_TRUE(fs::exists(own)) << "nothing of a refused family is removed";
        }
    }
}

}  // namespace
}  // namespace ov
