/*
 * Tests the protocol declarations in two ways. The first tests compare the constant method tables
 * with the selector rules and with the command table that names each command's right, without any
 * connection. The others open a listener and a client connection on a temporary socket, call
 * through the proxy on one end and look at what the recording client on the other end received or
 * answered. Both ends run on the main queue, so nothing arrives until a test pumps that queue.
 */
#include "foundation/commands/Common.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/xpc/Listener.h"
#include "platform/xpc/XpcError.h"
#include "testsupport/TempDir.h"
#include "xpc/HelperRepliesProtocol.h"
#include "xpc/HelperToolProtocol.h"
#include "xpc/HelperToolUpdaterProtocol.h"

#include <gtest/gtest.h>

#include <set>

namespace ov::protocols {
namespace {

// An upper bound for waiting on the main queue; a wait ends as soon as its condition holds, so
// only a failing test takes this long.
constexpr auto kTimeLimit = std::chrono::milliseconds(20000);

// A reply counts as a value too: "updateHelperTool:withReply:" has two colons, for one argument
// and its reply. The size is a template parameter because each protocol's table has its own
// length.
template <std::size_t N>
void expectWellFormed(const std::array<xpc::MethodSpec, N>& methods)
{
    // The set is new for each table, so a selector must be unique within its protocol only.
    // "getVersionWithReply:" is declared by both the helper tool and the updater, and that is
    // allowed.
    std::set<std::string_view> selectors;
    for (const auto& method : methods) {
        SCOPED_TRACE(method.selector);
        EXPECT_TRUE(xpc::selectorMatchesArity(method));
        EXPECT_TRUE(selectors.insert(method.selector).second) << "declared twice";
    }
}

TEST(ProtocolsTest, EverySelectorIsDeclaredOnceWithOneColonPerValue)
{
    expectWellFormed(helper_tool::kAllMethods);
    expectWellFormed(helper_replies::kAllMethods);
    expectWellFormed(helper_tool_updater::kAllMethods);
}

// The rights column of the command list: where a command has a right, the command table names
// it; a dash means the table has no row.
TEST(ProtocolsTest, CommandsAndTheCommandTableAgree)
{
    // Each row pairs a selector with its right, and an empty right stands for the dash. Rows
    // follow the declaration order, as they are compared by index below; a new command needs its
    // row at the same position. Two commands may share a right, as the two that use
    // "OrvantaHelperTool.UpdateDefs" do. The two rows that take their selector from the
    // declaration check its position, not its spelling.
    const std::pair<std::string_view, std::string_view> rights[] = {
        {"quitHelperTool", "OrvantaHelperTool.Quit"},
        {"connectWithEndpointReply:", ""},
        {"getVersionWithReply:", ""},
        {"installScanningEngineFromURL:keepExistingDB:withReply:", "OrvantaHelperTool.EngineInstaller"},
        {"updateHelperToolUpdater:withReply:", "OrvantaHelperTool.UpdateHelperToolUpdater"},
        {"installUIHelperFromURL:withLaunchAgentPlistURL:withReply:", "OrvantaHelperTool.InstallUI-Helper"},
        {"getSettingsForUser:withReply:", "OrvantaHelperTool.GetSettings"},
        {"writeSettings:forUser:withReply:", "OrvantaHelperTool.WriteSettings"},
        {"trashFile:withReply:", "OrvantaHelperTool.TrashFile"},
        {"moveFile:toURL:withReply:", "OrvantaHelperTool.MoveFile"},
        {"emptyQuarantineDir:withReply:", "OrvantaHelperTool.EmptyQuarantineDir"},
        {"countFilesToBeScanned:excluding:forScanWithID:authorization:withReply:", "OrvantaHelperTool.CountFiles"},
        {"stopCountingFilesForScanWithID:", "OrvantaHelperTool.CountFiles.Stop"},
        {"runScanForVigrelOnFiles:", ""},
        {helper_tool::kRunScan.selector, "OrvantaHelperTool.ScanFiles"},
        {helper_tool::kLogInfectedItemForScanEvent.selector, "OrvantaHelperTool.Log.InsertInfectedItem"},
        {"logUpdateInfectedItemWithID:currentPath:currentState:withReply:", "OrvantaHelperTool.Log.UpdateInfectedItem"},
        {"pruneLogEntriesOlderThan:withReply:", "OrvantaHelperTool.PruneLogEntries"},
        {"runSystemScanFromVigrel", ""},
        {"runSystemScanFromCallerApp:", "OrvantaHelperTool.SystemScan"},
        {"deleteSystemInfectionID:withReply:", "OrvantaHelperTool.DeleteInfection"},
        {"stopScanningFilesForScanWithID:", "OrvantaHelperTool.ScanFiles.Stop"},
        {"suspendScanningFilesForScanWithID:", "OrvantaHelperTool.ScanFiles.Suspend"},
        {"resumeScanningFilesForScanWithID:", "OrvantaHelperTool.ScanFiles.Resume"},
        {"updateVirusDefsRemoveOldDefsFirst:withReply:", "OrvantaHelperTool.UpdateDefs"},
        {"updateDatabaseManuallyFromFile:withReply:", "OrvantaHelperTool.UpdateDefs"},
        {"stopUpdatingVirusDefs", ""},
        {"uninstallRemoveSettings:authorization:withReply:", "OrvantaHelperTool.Uninstall"},
        {"collectDiagnostics:withAdditionalFiles:andLogFiles:forReference:authorization:withReply:",
         "OrvantaHelperTool.CollectDiagnostics"},
        {"disableVigrelAuthorization:withReply:", "OrvantaHelperTool.DisableVigrel"},
        {"enableVigrelAuthorization:withReply:", "OrvantaHelperTool.EnableVigrel"},
        {"getVigrelStatusWithReply:", ""},
        {"pauseVigrelWithReply:", ""},
        {"resumeVigrelWithReply:", ""},
        {"toggleCommunityDefs:withAuthorisation:andReply:", "OrvantaHelperTool.ToggleCommunityDefs"},
        {"toggleMalwareAnalytics:withAuthorisation:andReply:", "OrvantaHelperTool.ToggleMalwareAnalytics"},
        {"getScansInProgress:", "OrvantaHelperTool.GetScans"},
        {"doesFileStillExistAtPath:withReply:", "OrvantaHelperTool.DoesFileExist"},
        {"checkFullDiskAccessForPath:withReply:", "OrvantaHelperTool.CheckFullDiskAccess"},
        {"bindToLowNumberPortAuthorization:withReply:", "OrvantaHelperTool.startWebService"},
    };
    // Fatal, because the loop indexes both tables with the same i and would read past the end of a
    // shorter one.
    ASSERT_EQ(std::size(rights), helper_tool::kAllMethods.size());
    for (std::size_t i = 0; i < std::size(rights); ++i) {
        const auto& [selector, right] = rights[i];
        SCOPED_TRACE(selector);
        EXPECT_EQ(helper_tool::kAllMethods[i].selector, selector) << "declaration order";
        // The lookup gives an optional, so a command without a right must have no value at all; a
        // row with an empty right would fail here.
        const auto found = Common::authorizationRightForCommand(selector);
        if (right.empty())
            EXPECT_FALSE(found.has_value());
        else
            EXPECT_EQ(found, std::optional<std::string_view>(right));
    }
    // Every row of the table is a command of the protocol (the updater's own table aside).
    std::set<std::string_view> selectors;
    for (const auto& method : helper_tool::kAllMethods)
        selectors.insert(method.selector);
    // The opposite direction: the loop above starts from the declared commands and cannot notice a
    // row left behind for a command that was renamed or removed.
    for (const auto& [selector, row] : Common::commandInfo()) {
        SCOPED_TRACE(selector);
        EXPECT_TRUE(selectors.contains(selector));
    }
}

// A client's side that records what reached it.
class RecordingClient : public HelperRepliesProtocol {
public:
    // One line of text per callback, in order of arrival, so a single vector comparison checks
    // values and order together. An absent value is written as "(nil)", and a status without an
    // integer value as -1.
    std::vector<std::string> seen;
    bool satellite = false;

    void scanStartedWithPath(std::string scanID, std::optional<std::string> path) override
    {
        seen.push_back("started " + scanID + " " + path.value_or("(nil)"));
    }
    void scanFinishedWithStatus(std::string scanID, Number status) override
    {
        seen.push_back("finished " + scanID + " " + std::to_string(status.integerValue().value_or(-1)));
    }
    void scanCrashed(std::string scanID, ov::Error error) override
    {
        seen.push_back("crashed " + scanID + " " + error.domain + " " + std::to_string(error.code) + " " + error.reason);
    }
    void updateProgressForDefsUpdateWithPercentDone(Number percent, std::optional<std::string> message) override
    {
        // std::to_string prints a double with six decimals, so 12.5 is recorded as "12.500000".
        seen.push_back("defs " + std::to_string(percent.doubleValue()) + " " + message.value_or("(nil)"));
    }
    void systemScanFinishedWithResults(std::optional<ov::Dictionary> results) override
    {
        // Tells three cases apart: "(nil)" when no dictionary came, "?" when it has no string
        // under "Result", and otherwise that string.
        seen.push_back("system " + (results ? results->stringFor("Result").value_or("?") : "(nil)"));
    }
    // When false, the question goes to the base class's implementation, which leaves the reply
    // unsent.
    bool serveQuestion = true;
    void determineIfSatellite(Reply<std::optional<ov::Error>, bool> reply) override
    {
        if (serveQuestion)
            reply.send(std::nullopt, satellite);
        else
            HelperRepliesProtocol::determineIfSatellite(std::move(reply));
    }
};

// Members are destroyed in reverse order, so both connections and the listener go before client_,
// which the exports refer to, and before the temporary directory. temp_ must also stay ahead of
// socket_, whose initializer uses it.
class ProtocolRoundTripTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        xpc::ListenerOptions options;
        // The listener and the connections it accepts share the main queue with the test, so
        // client_ and served_ are touched on one thread and need no lock.
        options.queue = &dispatch::mainQueue();
        options.connection.queue = &dispatch::mainQueue();
        auto listener = xpc::Listener::create(
            socket_, [this](std::unique_ptr<xpc::Connection> connection) {
                // The exports are set before resume() so that the first incoming call already
                // finds its handler. Moving the connection into served_ keeps it open after this
                // callback returns.
                connection->setExports(exportHelperRepliesProtocol(client_));
                connection->resume();
                served_ = std::move(connection);
            },
            options);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a
        // null sender_.
        ASSERT_TRUE(listener) << listener.error().reason;
        listener_ = std::move(*listener);
        xpc::ConnectionOptions connectionOptions;
        connectionOptions.queue = &dispatch::mainQueue();
        sender_ = xpc::Connection::connect(socket_, connectionOptions);
        sender_->resume();
    }

    ov::testing::TempDir temp_;
    std::filesystem::path socket_ = temp_ / "run/replies";
    RecordingClient client_;
    std::unique_ptr<xpc::Listener> listener_;
    std::unique_ptr<xpc::Connection> served_;
    std::unique_ptr<xpc::Connection> sender_;
};

// Values and nils reach the client's members as they were sent, in order.
TEST_F(ProtocolRoundTripTest, CallBacksArriveTypedAndInOrder)
{
    HelperRepliesProxy proxy(*sender_);
    ov::Dictionary results;
    results.set("Result", "clean");
    // A successful result here covers the sending only; what arrived is checked once the queue has
    // been pumped. Optional arguments are sent both with a value and as nil.
    ASSERT_TRUE(proxy.scanStartedWithPath("A", "/home/a"));
    ASSERT_TRUE(proxy.scanStartedWithPath("System", std::nullopt));
    ASSERT_TRUE(proxy.scanFinishedWithStatus("A", Number::integer(2147483647)));
    ASSERT_TRUE(proxy.scanCrashed("B", ov::Error{"OrvantaHelperTool.Scan", 999, "There is no executable at the path /x."}));
    ASSERT_TRUE(proxy.updateProgressForDefsUpdateWithPercentDone(Number::real(12.5), std::nullopt));
    ASSERT_TRUE(proxy.systemScanFinishedWithResults(results));
    ASSERT_TRUE(proxy.systemScanFinishedWithResults(std::nullopt));
    const std::vector<std::string> expected = {
        "started A /home/a",
        "started System (nil)",
        "finished A 2147483647",
        "crashed B OrvantaHelperTool.Scan 999 There is no executable at the path /x.",
        "defs 12.500000 (nil)",
        "system clean",
        "system (nil)",
    };
    // Waits for the number of callbacks first, so a lost one ends in a timeout, and a wrong or
    // misplaced one shows up in the comparison that follows.
    ASSERT_TRUE(dispatch::runMainUntil([&] { return client_.seen.size() == expected.size(); }, kTimeLimit));
    EXPECT_EQ(client_.seen, expected);
}

TEST_F(ProtocolRoundTripTest, TheSatelliteQuestionIsAnsweredOnce)
{
    // Both answers are tried, so a reply that is stuck at one value, or a bool that decodes to its
    // false fallback, cannot pass.
    for (bool satellite : {true, false}) {
        SCOPED_TRACE(satellite);
        client_.satellite = satellite;
        int answers = 0;
        std::optional<bool> answer;
        HelperRepliesProxy(*sender_).determineIfSatellite([&](Expected<std::tuple<std::optional<ov::Error>, bool>> result) {
            ++answers;
            // A fatal assertion leaves only this callback. If the call failed, answer stays empty
            // and the wait below fails as well.
            ASSERT_TRUE(result) << result.error().reason;
            EXPECT_FALSE(std::get<0>(*result).has_value());
            answer = std::get<1>(*result);
        });
        ASSERT_TRUE(dispatch::runMainUntil([&] { return answer.has_value(); }, kTimeLimit));
        // The wait stops at the first answer; draining the queue lets a second one that is already
        // queued run and be counted.
        dispatch::drainMainQueueForTesting();
        EXPECT_EQ(answers, 1);
        EXPECT_EQ(answer, satellite);
    }
}

// A client that does not serve the question drops the reply: the daemon gets an error, not silence.
TEST_F(ProtocolRoundTripTest, AQuestionTheClientDoesNotServeFailsTheCaller)
{
    client_.serveQuestion = false;
    // The outer optional tells whether the callback has run, the Expected inside it whether the
    // call succeeded. The test needs the first to be set and the second to hold an error.
    std::optional<Expected<std::tuple<std::optional<ov::Error>, bool>>> result;
    HelperRepliesProxy(*sender_).determineIfSatellite([&](auto answer) { result = std::move(answer); });
    ASSERT_TRUE(dispatch::runMainUntil([&] { return result.has_value(); }, kTimeLimit));
    ASSERT_FALSE(*result);
    // Checking the code tells a dropped reply from other failures, such as a lost connection,
    // which would also leave the result without a value.
    EXPECT_EQ(result->error().code, static_cast<std::int64_t>(xpc::XpcErrorCode::ReplyDropped));
}

}  // namespace
}  // namespace ov::protocols
