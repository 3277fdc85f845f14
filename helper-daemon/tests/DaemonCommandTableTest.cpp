// The daemon's command table and its dispatch, with the daemon object in this process: every
// command has its row and its policy, a check that answers late holds up neither other clients
// nor a thread, the main-queue state refuses to be touched from another queue, and the daemon's
// log store is the one under its own root.
#include "foundation/commands/Common.h"
#include "foundation/logstore/OVLogger.h"
#include "foundation/OVUtils.h"
#include "helper-daemon/CallerAuthority.h"
#include "helper-daemon/DaemonCommandTable.h"
#include "helper-daemon/DetectionService.h"
#include "helper-daemon/HelperTool.h"
#include "helper-daemon/ScanService.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/security/authorization/ExternalForm.h"
#include "platform/security/codesign/ProcessHandle.h"
#include "platform/xpc/Connection.h"
#include "scanning/EngineOutput.h"
#include "scanning/OVInfectedItem.h"
#include "testsupport/TempDir.h"
#include "xpc/HelperToolProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ov {
namespace {

using namespace ov::protocols;
using Rule = CommandPolicy::UserRuleKind;

constexpr auto kTimeLimit = std::chrono::seconds(30);

bool waitFor(const std::function<bool()>& condition)
{
    return dispatch::runMainUntil(condition, kTimeLimit);
}

// The keyword of each argument of a selector ("runScan:forUser:…" → "runScan", "forUser", …).
std::vector<std::string> keywordsOf(std::string_view selector)
{
    std::vector<std::string> keywords;
    for (std::size_t start = 0, colon; (colon = selector.find(':', start)) != std::string_view::npos; start = colon + 1)
        keywords.emplace_back(selector.substr(start, colon - start));
    return keywords;
}

bool isAuthorizationForm(const xpc::TypeSpec& type)
{
    return type.kinds == xpc::kData.orNull().kinds;
}

// What is wrong with a command table: a command of the protocol or of Common's table without its
// row, a row twice, and a privileged command whose policy does not guard it. A command is
// privileged when it carries an authorization form (its right must be asked for with it), when
// its right's rule asks for an administrator, or when it names a user (a user rule must say whose
// it may be).
std::vector<std::string> policyProblems(const DaemonCommandTable& table)
{
    std::vector<std::string> problems;
    std::set<std::string_view> declared;
    for (const xpc::MethodSpec& method : helper_tool::kAllMethods) {
        declared.insert(method.selector);
        const auto rows = std::count_if(table.rows().begin(), table.rows().end(),
                                        [&](const DaemonCommandTable::Row& row) { return row.method.selector == method.selector; });
        if (rows != 1)
            problems.push_back(std::string(method.selector) + " has " + std::to_string(rows) + " rows");
    }
    for (const auto& [selector, right] : Common::commandInfo()) {
        if (!table.find(selector))
            problems.push_back(selector + " of Common's table has no row");
    }
    for (const DaemonCommandTable::Row& row : table.rows()) {
        const std::string selector(row.method.selector);
        const CommandPolicy& policy = row.policy;
        if (!declared.contains(row.method.selector))
            problems.push_back(selector + " is no command of the protocol");
        const std::vector<std::string> keywords = keywordsOf(row.method.selector);
        for (std::size_t index = 0; index < row.method.arguments.size(); ++index) {
            if (isAuthorizationForm(row.method.arguments[index]) && policy.authorizationArgument != index)
                problems.push_back(selector + " carries an authorization form its policy does not check");
            const bool namesUser = index < keywords.size() && keywords[index].find("User") != std::string::npos;
            if (namesUser && (policy.userRule == Rule::AnyUser || policy.userArgument != index))
                problems.push_back(selector + " names a user its policy does not rule on");
        }
        const std::optional<std::string_view> right = Common::authorizationRightForCommand(row.method.selector);
        if (policy.authorizationArgument) {
            if (*policy.authorizationArgument >= row.method.arguments.size() ||
                !isAuthorizationForm(row.method.arguments[*policy.authorizationArgument]))
                problems.push_back(selector + " asks for its right with an argument that is no authorization form");
            if (!right)
                problems.push_back(selector + " asks for a right Common's table does not have");
        }
        if (right) {
            const CommandRight& entry = Common::commandInfo().find(selector)->second;
            if (entry.authRightDefault == authorization::kRuleAuthenticateAdmin && !policy.authorizationArgument)
                problems.push_back(selector + " has an administrator's right its policy does not ask for");
        }
        if (policy.userRule != Rule::AnyUser &&
            (!policy.userArgument || *policy.userArgument >= row.method.arguments.size() ||
             !row.method.arguments[*policy.userArgument].kinds.contains(xpc::WireKind::String)))
            problems.push_back(selector + " rules on an argument that names no user");
    }
    return problems;
}

// Accepts every caller as a client of no stored kind, keeping its process for the checks before
// each of its requests (as the daemon's own acceptance does).
class AcceptEveryone final : public ConnectionAcceptance {
public:
    void decide(const xpc::PeerIdentity& peer, xpc::Connection&, Decided decided) override
    {
        auto process = codesign::ProcessHandle::open(peer.pid, peer.startTime);
        ASSERT_TRUE(process) << process.error().reason;
        decided(AcceptanceVerdict{true, ClientKind::Unknown, "test",
                                  std::make_shared<const codesign::ProcessHandle>(std::move(*process))});
    }
};

// A polkit that answers only when the test says so, as a person at a prompt does.
class LateChecker final : public AuthorizationChecker {
public:
    void checkRight(const authorization::AuthorizationSubject&, std::string_view right, Answer answer) override
    {
        std::lock_guard lock(mutex_);
        rights_.emplace_back(right);
        answers_.push_back(std::move(answer));
    }
    std::size_t waiting()
    {
        std::lock_guard lock(mutex_);
        return answers_.size();
    }
    std::vector<std::string> rights()
    {
        std::lock_guard lock(mutex_);
        return rights_;
    }
    // Answers every waiting check from another thread, as pkcheck's exit does.
    void grantAll()
    {
        std::vector<Answer> answers;
        {
            std::lock_guard lock(mutex_);
            answers.swap(answers_);
        }
        std::thread([answers = std::move(answers)]() mutable {
            for (Answer& answer : answers)
                answer({});
        }).join();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> rights_;
    std::vector<Answer> answers_;
};

class InProcessDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dispatch::runMainUntil([] { return true; }, kTimeLimit));  // this thread is the main thread
        std::filesystem::create_directories(root_ / "var/lib/orvanta/Logs");
        std::filesystem::create_directories(root_ / "var/lib/orvanta/Settings/Users");
        tool_ = HelperTool::create(options());
    }

    HelperToolOptions options()
    {
        HelperToolOptions options;
        options.paths = Paths(root_.path());
        options.versionAndBuild = "3.5(9317)";
        options.acceptance = std::make_unique<AcceptEveryone>();
        options.authorization = checker_;
        return options;
    }

    std::unique_ptr<xpc::Connection> connect()
    {
        xpc::ConnectionOptions options;
        options.queue = &dispatch::mainQueue();
        auto connection = xpc::Connection::connect(root_ / "run/orvanta/OrvantaHelperTool", options);
        connection->resume();
        return connection;
    }

    ov::testing::TempDir root_;
    const std::shared_ptr<LateChecker> checker_ = std::make_shared<LateChecker>();
    std::unique_ptr<HelperTool> tool_;
};

TEST_F(InProcessDaemonTest, EveryCommandHasItsRowAndEveryPrivilegedOneItsPolicy)
{
    const DaemonCommandTable& table = tool_->commandTable();
    const std::vector<std::string> problems = policyProblems(table);
    EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    EXPECT_EQ(table.rows().size(), helper_tool::kAllMethods.size());

    // The policies as the commands' rules say them.
    struct Expected {
        std::string_view selector;
        std::optional<std::size_t> authorization;
        Rule rule = Rule::AnyUser;
        bool administratorsOnly = false;
    };
    const Expected expected[] = {
        {helper_tool::kCountFilesToBeScanned.selector, 3},
        {helper_tool::kRunScan.selector, 13, Rule::OwnUserUnlessAdministrator},
        {helper_tool::kUninstallRemoveSettings.selector, 1},
        {helper_tool::kCollectDiagnostics.selector, 4},
        {helper_tool::kDisableVigrelAuthorization.selector, 0},
        {helper_tool::kEnableVigrelAuthorization.selector, 0},
        {helper_tool::kToggleCommunityDefs.selector, 1},
        {helper_tool::kToggleMalwareAnalytics.selector, 1},
        {helper_tool::kBindToLowNumberPortAuthorization.selector, 0},
        {helper_tool::kGetSettingsForUser.selector, std::nullopt, Rule::OwnUserUnlessRoot},
        {helper_tool::kWriteSettings.selector, std::nullopt, Rule::OwnUserUnlessRoot},
        {helper_tool::kPruneLogEntriesOlderThan.selector, std::nullopt, Rule::AnyUser, true},
    };
    std::set<std::string_view> guarded;
    for (const Expected& command : expected) {
        SCOPED_TRACE(command.selector);
        guarded.insert(command.selector);
        const DaemonCommandTable::Row* row = table.find(command.selector);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->policy.authorizationArgument, command.authorization);
        EXPECT_EQ(row->policy.userRule, command.rule);
        EXPECT_EQ(row->policy.isForAdministratorsOnly(), command.administratorsOnly);
    }
    // Every other command relies on the code requirement alone (quitHelperTool's right included).
    for (const DaemonCommandTable::Row& row : table.rows()) {
        if (guarded.contains(row.method.selector))
            continue;
        SCOPED_TRACE(row.method.selector);
        EXPECT_FALSE(row.policy.authorizationArgument.has_value());
        EXPECT_EQ(row.policy.userRule, Rule::AnyUser);
        EXPECT_FALSE(row.policy.isForAdministratorsOnly());
    }
}

// The walk catches what it is for: a privileged command bound without its policy, a user left to
// anyone, and commands without a row.
TEST(DaemonCommandTableTest, APrivilegedCommandWithoutItsPolicyIsCaught)
{
    struct Service {
        void uninstall(bool, std::optional<Data>, Reply<std::optional<Error>> reply) { reply.send(std::nullopt); }
        void settings(std::optional<std::string>, Reply<std::optional<Dictionary>> reply) { reply.send(std::nullopt); }
    };
    const auto service = std::make_shared<Service>();
    DaemonCommandTable table;
    table.bind<helper_tool::kUninstallRemoveSettings, &Service::uninstall>(service, CommandPolicy::codeRequirement());
    table.bind<helper_tool::kGetSettingsForUser, &Service::settings>(service, CommandPolicy::codeRequirement());
    const std::vector<std::string> problems = policyProblems(table);
    for (const std::string& expected :
         {std::string(helper_tool::kUninstallRemoveSettings.selector) + " carries an authorization form its policy does not check",
          std::string(helper_tool::kUninstallRemoveSettings.selector) + " has an administrator's right its policy does not ask for",
          std::string(helper_tool::kGetSettingsForUser.selector) + " names a user its policy does not rule on",
          std::string(helper_tool::kGetVersion.selector) + " has 0 rows",
          std::string(helper_tool::kRunScan.selector) + " of Common's table has no row"}) {
        SCOPED_TRACE(expected);
        EXPECT_NE(std::find(problems.begin(), problems.end(), expected), problems.end())
            << ::testing::PrintToString(problems);
    }
}

TEST(DaemonCommandTableTest, ARefusalRepliesTheErrorAndEmptyValues)
{
    const Error refusal{"NSOSStatusErrorDomain", -60005, ""};
    EXPECT_EQ(refusalValues(helper_tool::kCountFilesToBeScanned, refusal),
              (xpc::WireArray{xpc::WireValue(0ULL), xpc::WireValue(refusal)}));
    EXPECT_EQ(refusalValues(helper_tool::kBindToLowNumberPortAuthorization, refusal),
              (xpc::WireArray{xpc::WireValue(refusal), xpc::WireValue(nullptr), xpc::WireValue(nullptr)}));
    EXPECT_EQ(refusalValues(helper_tool::kGetSettingsForUser, std::nullopt), (xpc::WireArray{xpc::WireValue(nullptr)}));
}

// Sixteen clients wait for a person to authenticate (polkit answers only when told): a
// seventeenth's getVersion is answered meanwhile, and so would any number more. A waiting
// client's own later calls wait behind its check, in order; once polkit answers every call goes on.
TEST_F(InProcessDaemonTest, AnAuthorizationThatAnswersLateHoldsUpNoOtherClient)
{
    ASSERT_TRUE(tool_->resumeListener());
    auto form = authorization::makeExternalFormForThisProcess();
    ASSERT_TRUE(form);
    const Data blob(form->begin(), form->end());

    root_.writeFile("files/one", "1");
    const std::vector<std::string> targets = {(root_ / "files").string()};
    constexpr int kWaiting = 16;
    std::vector<std::unique_ptr<xpc::Connection>> waiting;
    std::vector<std::string> events;
    for (int i = 0; i < kWaiting; ++i) {
        waiting.push_back(connect());
        HelperToolProxy proxy(*waiting.back());
        proxy.countFilesToBeScanned(targets, std::nullopt, "Scan-" + std::to_string(i), blob,
                                    [&events, i](Expected<std::tuple<std::uint64_t, std::optional<Error>>> answer) {
                                        EXPECT_TRUE(answer && !std::get<1>(*answer));
                                        EXPECT_EQ(answer ? std::get<0>(*answer) : 0, 1u);
                                        events.push_back("counted " + std::to_string(i));
                                    });
    }
    // The first client's next call, sent while its count waits for its right.
    HelperToolProxy(*waiting.front()).getVersion([&events](Expected<std::tuple<std::string>> answer) {
        EXPECT_TRUE(answer);
        events.push_back("version 0");
    });
    ASSERT_TRUE(waitFor([&] { return checker_->waiting() == kWaiting; }));
    EXPECT_EQ(checker_->rights(), std::vector<std::string>(kWaiting, "OrvantaHelperTool.CountFiles"));

    auto other = connect();
    std::optional<std::string> version;
    HelperToolProxy(*other).getVersion([&](Expected<std::tuple<std::string>> answer) {
        version = answer ? std::get<0>(*answer) : answer.error().reason;
    });
    ASSERT_TRUE(waitFor([&] { return version.has_value(); }));
    EXPECT_EQ(version->rfind("Orvanta 3.5(9317)/", 0), 0u) << *version;
    dispatch::drainMainQueueForTesting();
    // The first client's version waits behind its own count, whose right is not answered yet.
    EXPECT_TRUE(events.empty()) << "nothing of the waiting clients has been answered";

    checker_->grantAll();
    ASSERT_TRUE(waitFor([&] { return events.size() == kWaiting + 1; }));
    EXPECT_NE(std::find(events.begin(), events.end(), "counted 0"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "version 0"), events.end());
}

TEST_F(InProcessDaemonTest, ARightThatIsRefusedRepliesItsStatusAndRunsNothing)
{
    ASSERT_TRUE(tool_->resumeListener());
    auto connection = connect();
    std::optional<std::optional<Error>> refusal;
    HelperToolProxy(*connection).toggleMalwareAnalytics(true, Data(32, 0), [&](auto answer) {
        refusal = answer ? std::get<0>(*answer) : std::optional<Error>(answer.error());
    });
    ASSERT_TRUE(waitFor([&] { return refusal.has_value(); }));
    ASSERT_TRUE(refusal->has_value());
    EXPECT_EQ((*refusal)->domain, "NSOSStatusErrorDomain");
    EXPECT_EQ((*refusal)->code, -60002) << "a form of another process";
    EXPECT_EQ(checker_->waiting(), 0u) << "polkit is not asked";
    EXPECT_FALSE(std::filesystem::exists(root_ / "var/lib/orvanta/Settings/global.plist"));
}

// The daemon's root is a temporary folder and this process has no ORVANTA_ROOT: the record a
// client logs lands in the store under that root, and the on-access check for a restored item
// reads it from there. An item without a record is moved into the quarantine, which shows the
// check would tell the difference.
TEST_F(InProcessDaemonTest, TheDaemonWritesAndReadsTheLogStoreUnderItsOwnRoot)
{
    ASSERT_TRUE(tool_->resumeListener());
    const Paths paths(root_.path());
    std::filesystem::create_directories(paths.quarantine());
    auto connection = connect();
    HelperToolProxy proxy(*connection);

    struct Case {
        std::string file;
        bool recorded;
    };
    for (const Case& item : {Case{"restored.bin", true}, Case{"fresh.bin", false}}) {
        SCOPED_TRACE(item.file);
        const std::string id = "ITEM-" + item.file;
        const std::filesystem::path file = root_.writeFile("files/" + item.file, "bytes");
        ASSERT_TRUE(OVUtils::setXattrValue(Value(id), DetectionService::itemIDAttributeName(), file.string()));
        if (item.recorded) {
            ASSERT_TRUE(proxy.logInfectedItemForScanEvent(1, file.string(), file.string(),
                                                          static_cast<std::int64_t>(OVInfectedItemState::NotActioned),
                                                          item.file, "Test.Sig", std::nullopt, id));
            std::optional<std::optional<Error>> saved;
            proxy.logUpdateInfectedItemWithID(id, file.string(),
                                              static_cast<std::int64_t>(OVInfectedItemState::NotActioned),
                                              [&](auto answer) { saved = answer ? std::get<0>(*answer) : answer.error(); });
            ASSERT_TRUE(waitFor([&] { return saved.has_value(); }));
            ASSERT_FALSE(saved->has_value()) << (*saved)->reason;
            const auto store = OVLogger::sharedInstanceReadOnlyFromPath(paths.logs() / kLogStoreFileName);
            const auto record = store->getInfectedItemWithID(id);
            ASSERT_TRUE(record && *record) << "the record is in the store under the daemon's root";
        }

        const std::string scanID = "Vigrel-" + item.file;
        tool_->detectionService().infectionFound(detectionLine(file.string(), "Test.Sig"), scanID, 1);
        bool handled = false;
        tool_->detectionService().whenDetectionsHandled(scanID, [&] { handled = true; });
        ASSERT_TRUE(waitFor([&] { return handled; }));
        EXPECT_EQ(std::filesystem::exists(file), item.recorded);
        EXPECT_EQ(std::filesystem::exists(paths.quarantine() / item.file), !item.recorded);
    }
}

// The daemon starts up until its start-up continuation first runs, and serves from then on: a
// later definitions update does not run the continuation again.
TEST_F(InProcessDaemonTest, TheStartUpContinuationEndsTheStartingUp)
{
    tool_.reset();
    std::filesystem::create_directories(Paths(root_.path()).engine());
    int continued = 0;
    HelperToolOptions withHook = options();
    withHook.hooks.continueStartup = [&](HelperTool& tool) {
        ++continued;
        EXPECT_FALSE(tool.isStartingUp());
        dispatch::mainQueue().async([] { dispatch::stopMainLoop(); });
    };
    tool_ = HelperTool::create(std::move(withHook));
    EXPECT_TRUE(tool_->isStartingUp());
    EXPECT_EQ(tool_->run(), 1) << "stopped without quitHelperTool";
    EXPECT_EQ(continued, 1);
    EXPECT_FALSE(tool_->isStartingUp());
}

using InProcessDaemonDeathTest = InProcessDaemonTest;

// The scan service's tables belong to the main queue: touching them from another queue stops the
// process, in tests and debug builds.
TEST_F(InProcessDaemonDeathTest, AServiceCalledFromTheWrongQueueStopsTheProcess)
{
#ifndef ORVANTA_SEQUENCE_CHECKS
    GTEST_SKIP() << "built without ORVANTA_SEQUENCE_CHECKS";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_FALSE(tool_->scanService().isScanning("Scan"));
    EXPECT_DEATH(std::thread([&] { (void)tool_->scanService().isScanning("Scan"); }).join(),
                 "ScanService::isScanning.* runs off the main queue");
    EXPECT_DEATH(std::thread([&] { (void)tool_->storedConnection(ClientKind::MainApp); }).join(),
                 "HelperTool::storedConnection.* runs off the main queue");
}

}  // namespace
}  // namespace ov
