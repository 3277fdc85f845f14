// Quarn against a service of the test's own at the daemon's socket, for answers the real daemon
// gives only where the tests cannot bring them about: the system scan's progress and end, the
// definitions call-backs, refusals and error codes of every size.
#include "cli/tests/QuarnTestSupport.h"

#include "platform/security/authorization/AuthorizationStatus.h"

namespace ov::cli_test {
namespace {

using namespace ov::protocols;
namespace tool = protocols::helper_tool;

// Each test registers its handlers with on() and then calls start(), before it runs Quarn. The
// handlers capture the test's local variables by reference, so a test can change the next answer
// between runs without registering again.
class QuarnAnswersTest : public QuarnTest {
protected:
    // The base class is constructed before this member, so socket() can already be called here.
    FakeHelperTool fake_{socket()};
};

TEST_F(QuarnAnswersTest, AQuickScanPrintsItsProgressAndEndsWithItsVerdict)
{
    Dictionary infection;
    infection.set("MalwareName", Value("OSX.Test.Adware"));
    infection.set("InfectedPaths", Value(Array{Value("/home/ann/.config/autostart/x.desktop")}));
    Dictionary found;
    found.set("7", Value(infection));
    Dictionary results;
    results.set("LoggerScanEventID", Value(12));
    results.set("FoundInfections", Value(found));
    // Set before each run, because the handler dereferences it without a check when it sends the
    // scan's end.
    std::optional<Dictionary> next;
    std::string caller;
    // The handler sends nothing through call.reply: the verdict travels in the
    // systemScanFinishedWithResults call-back.
    fake_.on(tool::kRunSystemScanFromCallerApp, [&](xpc::Connection& connection, xpc::IncomingCall call) {
        caller = call.arguments[0].asString() ? *call.arguments[0].asString() : std::string();
        HelperRepliesProxy client(connection);
        // This call-back leaves no record: the expected output begins with the first progress
        // line.
        EXPECT_TRUE(client.scanStartedWithPath("System", std::nullopt));
        // Percentages are cut, not rounded: 42.7 shows as 42 and 99.99 as 99, so a scan that is
        // still running does not read as 100%.
        EXPECT_TRUE(client.updateProgressForSystemScanWithPercentDone(42.7, "Checking launch agents"));
        EXPECT_TRUE(client.updateProgressForSystemScanWithPercentDone(99.99, "Checking browser extensions"));
        EXPECT_TRUE(client.systemScanFinishedWithResults(*next));
    });
    fake_.start();

    next = results;
    const QuarnRun infected = runQuarn({"--quick-scan"});
    // The carriage return at the end of a progress line makes the next one overwrite it on a
    // terminal; the test counts each such line as a record of its own. The number is padded to
    // three places, hence the blank in "[ 42%]".
    EXPECT_EQ(infected.records,
              (std::vector<std::string>{
                  "Checking launch agents [ 42%]\r", "Checking browser extensions [ 99%]\r",
                  "Quick Scan results {LoggerScanEventID = 12; FoundInfections = {7 = {MalwareName = OSX.Test.Adware; "
                  "InfectedPaths = (/home/ann/.config/autostart/x.desktop);};};}"}))
        << infected.text();
    // Found infections give a status other than 0, so a script can tell them from a clean scan
    // without reading the text.
    EXPECT_EQ(infected.status, 1);
    EXPECT_EQ(caller, "Command Line Tool");

    // A result without any infections is what counts as clean; the same handler sends it to the
    // second run.
    next = Dictionary{};
    const QuarnRun clean = runQuarn({"-qs"});
    // The progress lines come first here too, so the verdict is looked for in the last record.
    EXPECT_EQ(clean.records.back(), "Quick Scan clean") << clean.text();
    EXPECT_EQ(clean.status, 0);
}

TEST_F(QuarnAnswersTest, UpdateCallbacksAndAnswers)
{
    std::optional<Error> error;
    std::uint64_t result = 1;
    std::string version = "2.2";
    fake_.on(tool::kUpdateVirusDefsRemoveOldDefsFirst, [&](xpc::Connection& connection, xpc::IncomingCall call) {
        HelperRepliesProxy client(connection);
        EXPECT_TRUE(client.updateProgressForDefsUpdateWithPercentDone(Number::real(42.7), "Downloading daily"));
        // A missing text is printed as "(null)", and a whole number is accepted beside the real
        // one above.
        EXPECT_TRUE(client.updateProgressForDefsUpdateWithPercentDone(Number::integer(100), std::nullopt));
        // Prints nothing by itself, whatever the result: four call-backs are sent but three lines
        // are expected.
        EXPECT_TRUE(client.defsUpdateFinishedWithResult(result));
        // Prints its line without ending the program or setting the status: the reply decides
        // both, so the "updated" row still ends with 0 after it.
        EXPECT_TRUE(client.defsUpdateFailed());
        // The call-backs go out before the reply, on the same connection, so they arrive first.
        Reply<std::optional<Error>, std::uint64_t, std::string>(std::move(call.reply)).send(error, result, version);
    });
    fake_.start();
    const std::vector<std::string> callbacks = {"Downloading daily [ 42%]\r", "(null) [100%]\r",
                                                "Database Update Failed"};
    struct Case {
        const char* name;
        std::optional<Error> error;
        std::uint64_t result;
        std::string version;
        // Left empty when the reply adds no line after those of the call-backs.
        std::optional<std::string> line;
        int status;
    };
    // With no error, result 1 means updated and 0 means already current, unless the version reads
    // XXX, which marks an update in progress. Any of these ends with 0. With an error the status
    // is 5, taken neither from the error's code -60005 nor from the result 3.
    const std::vector<Case> cases = {
        {"updated", std::nullopt, 1, "2.2", "Database updated successfully: 2.2", 0},
        {"already current", std::nullopt, 0, "2.2", "Database already up-to-date: 2.2", 0},
        {"busy", std::nullopt, 0, "XXX", "Ignoring defs update request - one is already in progress", 0},
        {"another result, no error", std::nullopt, 2, "2.2", std::nullopt, 0},
        {"an error",
         Error{"NSOSStatusErrorDomain", authorization::kAuthorizationDenied, "Only an administrator may remove the installed definitions"},
         3, "2.2",
         "Error updating virus defs Error Domain=NSOSStatusErrorDomain Code=-60005 \"Only an administrator may remove "
         "the installed definitions\". Current version string: 2.2",
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler reads these three when the request arrives, so they have to be set before
        // Quarn is started.
        error = c.error;
        result = c.result;
        version = c.version;
        const QuarnRun run = runQuarn({"--update", "remove-existing"});
        std::vector<std::string> expected = callbacks;
        if (c.line)
            expected.push_back(*c.line);
        EXPECT_EQ(run.records, expected) << run.text();
        EXPECT_EQ(run.status, c.status);
    }
}

TEST_F(QuarnAnswersTest, AContainersErrorCodeIsTheStatusWhenAStatusCanHoldIt)
{
    std::int64_t code = 0;
    std::string path;
    fake_.on(tool::kUpdateDatabaseManuallyFromFile, [&](xpc::Connection&, xpc::IncomingCall call) {
        path = call.arguments[0].asString() ? *call.arguments[0].asString() : std::string();
        // The result and version stay the same for every case, so a change of status can come from
        // the error's code alone.
        Reply<std::optional<Error>, std::uint64_t, std::string>(std::move(call.reply))
            .send(Error{"OrvantaHelperTool.DefsUpdater", code, "failed"}, 3, "2.2");
    });
    fake_.start();
    struct Case {
        std::int64_t code;
        int status;
    };
    // 256 would read as success, a negative one as something else again: both become 1.
    for (const Case& c : {Case{2, 2}, Case{5, 5}, Case{255, 255}, Case{256, 1}, Case{0, 1}, Case{-60005, 1}}) {
        SCOPED_TRACE(c.code);
        code = c.code;
        // The option is found although it is typed in capitals, while the path after it must reach
        // the daemon unchanged, since file names may differ by case alone.
        const QuarnRun run = runQuarn({"-U", "--FILE", "/Media/Defs.QRNZ"});
        // A failed update from a file prints nothing, unlike one without a file, which prints the
        // error: the status is the whole answer.
        EXPECT_EQ(run.records, std::vector<std::string>{}) << run.text();
        // A process status keeps eight bits, so -60005 would arrive as 155. Code 0 also becomes 1,
        // because an error must not end as success.
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(path, "/Media/Defs.QRNZ");
    }
}

TEST_F(QuarnAnswersTest, APruneTheDaemonRefusesEndsWithOne)
{
    fake_.on(tool::kPruneLogEntriesOlderThan, [&](xpc::Connection&, xpc::IncomingCall call) {
        Reply<std::optional<Error>>(std::move(call.reply))
            .send(Error{"NSOSStatusErrorDomain", authorization::kAuthorizationDenied, ""});
    });
    fake_.start();
    const QuarnRun run = runQuarn({"--prune-logs", "7"});
    // The first line is printed even though the request is then refused. The error's empty message
    // shows as "(null)".
    EXPECT_EQ(run.records, (std::vector<std::string>{"Pruning logs older than 7 days",
                                                     "error NSOSStatusErrorDomain / -60005 ((null))"}))
        << run.text();
    EXPECT_EQ(run.status, 1);
}

TEST_F(QuarnAnswersTest, BothRequestsAreSentAndTheFirstAnswerEndsTheProgram)
{
    fake_.on(tool::kGetVersion, [&](xpc::Connection&, xpc::IncomingCall call) {
        Reply<std::string>(std::move(call.reply)).send("Orvanta 3.5(9317)/1.4.6 2.2");
    });
    // The update never answers: the version's answer ends the program.
    std::vector<xpc::Reply> parked;
    // Moving the reply out of the call keeps it alive after the handler returns, so the update
    // stays unanswered while Quarn runs.
    fake_.on(tool::kUpdateVirusDefsRemoveOldDefsFirst,
             [&](xpc::Connection&, xpc::IncomingCall call) { parked.push_back(std::move(call.reply)); });
    fake_.start();
    const QuarnRun run = runQuarn({"--version", "--update"});
    EXPECT_EQ(run.records, (std::vector<std::string>{"Orvanta 3.5(9317)/1.4.6 2.2"})) << run.text();
    EXPECT_EQ(run.status, 0);
    // Quarn may end on the version's answer before the service has recorded the second request, so
    // the count is waited for instead of checked at once.
    EXPECT_TRUE(daemon_test::waitFor([&] { return fake_.selectors().size() == 2; }));
    // The requests arrive in the order of the words on the command line.
    EXPECT_EQ(fake_.selectors(), (std::vector<std::string>{std::string(tool::kGetVersion.selector),
                                                          std::string(tool::kUpdateVirusDefsRemoveOldDefsFirst.selector)}));
}

}  // namespace
}  // namespace ov::cli_test
