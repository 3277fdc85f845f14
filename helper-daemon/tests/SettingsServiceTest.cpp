// The settings commands: the real daemon and real clients (one of them running as the test user),
// real settings files and real polkit; and the order of a write's later steps, with the daemon
// object in this process.
#include "foundation/settings/OVSettingsKeys.h"
#include "foundation/OVUtils.h"
#include "helper-daemon/HelperTool.h"
#include "helper-daemon/SettingsService.h"
#include "testsupport/DaemonTestSupport.h"
#include "platform/plist/PropertyList.h"
#include "platform/security/authorization/AuthorizationStatus.h"
#include "platform/security/authorization/ExternalForm.h"
#include "platform/security/authorization/Polkit.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <pwd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

namespace ov {
namespace {

using namespace ov::daemon_test;
using protocols::HelperToolProxy;


// Binary property list bytes become two lowercase hex digits each, so a whole dictionary can
// travel inside one command argument such as "write-settings:alice:<hex>" without adding a colon
// of its own.
std::string hexOf(const Dictionary& dictionary)
{
    auto bytes = serializePropertyList(Value(dictionary), PropertyListFormat::Binary);
    std::string hex;
    for (std::uint8_t byte : bytes.value())
        hex += fmt::format("{:02x}", byte);
    return hex;
}

// The way back from hexOf: "6270" gives the bytes 0x62 and 0x70. A last unpaired digit is dropped,
// bytes that are no property list dictionary give nullopt, and text that is not hex, such as
// "nil", makes std::stoi throw.
std::optional<Dictionary> dictionaryFromHex(std::string_view hex)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16)));
    auto parsed = parsePropertyListDictionary(bytes);
    return parsed ? std::optional<Dictionary>(std::move(*parsed)) : std::nullopt;
}

// Every path below `folder`, without the daemon's own logs.
std::set<std::string> filesBelow(const std::filesystem::path& folder)
{
    std::set<std::string> files;
    // The iterator yields folders as well as files, so comparing two of these sets also shows a
    // newly created empty folder. Only names are compared: a file whose content changed looks the
    // same.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string path = entry.path().lexically_relative(folder).string();
        if (!path.starts_with("var/lib/orvanta/Logs"))
            files.insert(path);
    }
    return files;
}

// Looks in the system's own user database, not below the test's root. A failed lookup counts as a
// missing user too.
bool hasTestUser()
{
    return ::getpwnam(kTestUser) != nullptr;
}

// Skips (or, under CI, fails) a test that needs what scripts/start-test-services sets up.
#define REQUIRE_TEST_SERVICES(missing)                                                                 \
    do {                                                                                               \
        if (const std::string why = (missing); !why.empty()) {                                         \
            if (std::getenv("CI"))                                                                     \
                FAIL() << why << " (scripts/start-test-services sets it up)";                          \
            GTEST_SKIP() << why << "; run scripts/start-test-services to test it";                     \
        }                                                                                              \
    } while (false)

// Works on the daemon through its connections and checks the result on disk below the private
// root. Each test calls startDaemon itself, so the tests that need outside services can skip
// before a daemon exists.
class SettingsCommandsTest : public HelperToolTest {
protected:
    std::filesystem::path settingsFolder() const { return root_ / "var/lib/orvanta/Settings"; }

    // Writes and waits for the write's later steps too, which follow its reply: a connection's
    // commands run one at a time, so the next one is answered only after them.
    std::optional<Error> write(xpc::Connection& connection, const Dictionary& settings, std::optional<std::string> user)
    {
        // The outer result says whether an answer came at all; the value inside it is the daemon's
        // own error, or nullopt when the write succeeded.
        auto answer = await<std::optional<Error>>([&](auto onAnswer) {
            HelperToolProxy(connection).writeSettings(settings, std::move(user), std::move(onAnswer));
        });
        EXPECT_TRUE(answer) << answer.error().reason;
        EXPECT_TRUE(version(connection));
        // Without an answer this is nullopt as well, the same as a success; the expectation on the
        // answer has already failed the test by then.
        return answer ? std::get<0>(*answer) : std::nullopt;
    }
    std::optional<Dictionary> read(xpc::Connection& connection, std::optional<std::string> user)
    {
        // A nil answer and no answer both end as nullopt here, and only the expectation below
        // tells them apart.
        auto answer = await<std::optional<Dictionary>>([&](auto onAnswer) {
            HelperToolProxy(connection).getSettingsForUser(std::move(user), std::move(onAnswer));
        });
        EXPECT_TRUE(answer) << answer.error().reason;
        return answer ? std::get<0>(*answer) : std::nullopt;
    }
    // Reads the global file from disk and not through the daemon, so it shows what was really
    // stored. A missing file, a file that is no dictionary and a missing key all give nullopt.
    std::optional<Value> global(std::string_view key) const
    {
        auto file = readPropertyListFile(settingsFolder() / kGlobalSettingsFileName);
        if (!file || !file->asDictionary())
            return std::nullopt;
        // The pointer leads into the dictionary of the local `file`, so the value is copied before
        // the function returns.
        const Value* value = file->asDictionary()->find(key);
        return value ? std::optional<Value>(*value) : std::nullopt;
    }

};

// ExtraLoggingForM1 is true so that writing this switches the daemon's extra logging on, and
// reading it back then gives exactly the same dictionary. With the logging off the key would read
// false and the comparisons would fail.
const Dictionary kAlice{{std::string(kAlertOnDetectKey), Value(true)},
                        {std::string(kExtraLoggingForM1Key), Value(true)},
                        {std::string(kSUSendProfileInfoKey), Value(false)}};

TEST_F(SettingsCommandsTest, AWriteThroughTheDaemonIsWhatASecondClientReads)
{
    startDaemon();
    auto connection = connect();
    EXPECT_EQ(write(*connection, kAlice, "alice"), std::nullopt);
    Program reader(clientProgram("Orvanta"), {"--socket", socket().string(), "get-settings:alice", "get-settings:nobody"},
                   root_.path());
    // "nobody" is asked for last, so its line is the one to wait for; alice's must then be there
    // already.
    ASSERT_TRUE(reader.waitForLine("settings nobody")) << logText();
    ASSERT_TRUE(reader.hasLine("settings alice "));
    // The iterator is dereferenced without a check against end(), which is why alice's line is
    // asserted first.
    const std::string line = *std::find_if(reader.lines.begin(), reader.lines.end(),
                                           [](const std::string& l) { return l.starts_with("settings alice "); });
    EXPECT_EQ(dictionaryFromHex(line.substr(std::string_view("settings alice ").size())), kAlice);
    EXPECT_TRUE(reader.hasLine("settings nobody nil")) << "a user without a file reads nil";
    EXPECT_EQ(std::filesystem::status(settingsFolder() / "Users/alice.plist").permissions(),
              std::filesystem::perms(0644));
    // The writer's consent to send profile information became the machine's.
    EXPECT_EQ(global(kSendMalwareAnalyticsKey), Value(false));
    // This write replaces alice's settings with a dictionary that has no SUSendProfileInfo. The
    // global value must disappear, not keep the false of the write before.
    EXPECT_EQ(write(*connection, {{std::string(kAlertOnDetectKey), Value(false)}}, "alice"), std::nullopt);
    EXPECT_EQ(global(kSendMalwareAnalyticsKey), std::nullopt) << "an absent consent removes the global key";
}

TEST_F(SettingsCommandsTest, NilReadsTheForcedSettingsUnchanged)
{
    startDaemon();
    auto connection = connect();
    EXPECT_EQ(read(*connection, std::nullopt), std::nullopt) << "no override.plist";
    const Dictionary forced{{std::string(kAlertOnDetectKey), Value(true)}};
    // The test puts the file in place while the daemon is running and has already answered nil
    // once, so the next read passes only if the daemon looks at the file again.
    ASSERT_TRUE(writePropertyListFile(settingsFolder() / kForcedSettingsFileName, Value(forced), PropertyListFormat::Xml));
    EXPECT_EQ(read(*connection, std::nullopt), forced) << "no ExtraLoggingForM1 is added to the forced settings";
}

// ExtraLoggingForM1 reads on only while the last successful write left the daemon's extra logging on.
TEST_F(SettingsCommandsTest, ExtraLoggingReadsOnOnlyWhileTheDaemonHasItOn)
{
    startDaemon();
    auto connection = connect();
    const Value on(true);
    const Value off(false);
    const Dictionary withOn{{std::string(kExtraLoggingForM1Key), on}};
    const Dictionary without{{std::string(kAlertOnDetectKey), on}};
    struct Step {
        const char* name;
        std::optional<std::string> writeUser;  // nullopt: no write before the read
        Dictionary written;
        std::string readUser;
        Value readValue;
    };
    // The steps build on each other and must stay in this order. After the second, a's file still
    // says true but reads off, because b's write turned the logging off. The third would turn it
    // on again if a refused write counted. In the last, b's file has no such key, yet the answer
    // must contain it as false.
    const Step steps[] = {
        {"written on, read back on", "a", withOn, "a", on},
        {"a write without the key turns it off for every file", "b", without, "a", off},
        {"a refused write changes nothing", "../a", withOn, "a", off},
        {"on again", "a", withOn, "a", on},
        {"a file without the key reads off while the daemon has it on", std::nullopt, {}, "b", off},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // The result is dropped because the "../a" step is meant to fail; the read that follows is
        // what decides.
        if (step.writeUser)
            (void)write(*connection, step.written, *step.writeUser);
        auto settings = read(*connection, step.readUser);
        ASSERT_TRUE(settings);
        const Value* value = settings->find(kExtraLoggingForM1Key);
        ASSERT_TRUE(value);
        EXPECT_EQ(*value, step.readValue);
    }
    // Only the first and fourth steps are accepted writes with the key on. A third log entry would
    // mean that the refused write had switched the logging as well.
    EXPECT_EQ(logCount("extra logging on"), 2u) << logText();
}

TEST_F(SettingsCommandsTest, BadUserNamesAreRefusedAndNothingIsWrittenButTheLaterStepsRun)
{
    startDaemon();
    Program agent(clientProgram("Orvanta UI Helper"), {"--socket", socket().string()}, root_.path());
    // The agent must be connected before the first write, or it would miss that write's call-back
    // and the count at the end would never be reached.
    ASSERT_TRUE(waitFor([&] { return logCount("Received connection from menu item") == 1; })) << logText();
    auto connection = connect();
    // Creates primer's file and the global file before the snapshot is taken, and sets the global
    // consent to false, the state from which every case starts.
    ASSERT_EQ(write(*connection, {{std::string(kSUSendProfileInfoKey), Value(false)}}, "primer"), std::nullopt);
    ASSERT_TRUE(agent.waitForLine("callback reloadPreferencesCalledFromHelperTool: primer"));
    const std::set<std::string> before = filesBelow(root_.path());
    struct Case {
        const char* name;
        std::optional<std::string> user;
        std::int64_t code;
        const char* reason;
    };
    // Only a nil user has code 2; every name that is refused, the empty one included, has code 1.
    // The NUL case gives its length because a string built from the bare literal would end at the
    // NUL and become the acceptable name "a".
    const Case cases[] = {
        {"nil", std::nullopt, 2, "No username supplied for settings file"},
        {"empty", "", 1, "Unable to write settings file"},
        {"a slash", "a/b", 1, "Unable to write settings file"},
        {"the parent", "..", 1, "Unable to write settings file"},
        {"out of the folder", "../../x", 1, "Unable to write settings file"},
        {"a NUL byte", std::string("a\0b", 3), 1, "Unable to write settings file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(global(kSendMalwareAnalyticsKey), Value(false));
        // The consent is the opposite of the stored one, so the global value changes only if the
        // later steps run after the refusal.
        auto refused = write(*connection, {{std::string(kSUSendProfileInfoKey), Value(true)}}, c.user);
        ASSERT_TRUE(refused);
        EXPECT_EQ(*refused, (Error{"OrvantaHelperTool.WriteSettings", c.code, c.reason}));
        EXPECT_EQ(filesBelow(root_.path()), before);
        // The global step ran all the same; put it back for the next case.
        EXPECT_EQ(global(kSendMalwareAnalyticsKey), Value(true));
        // A nil user is left out because reading with nil asks for the forced settings, not for a
        // user's file.
        if (c.user) {
            EXPECT_EQ(read(*connection, c.user), std::nullopt);
        }
        ASSERT_EQ(write(*connection, {{std::string(kSUSendProfileInfoKey), Value(false)}}, "primer"), std::nullopt);
    }
    // The call-backs go out in order: only the successful writes were announced.
    ASSERT_TRUE(waitFor([&] {
        // One call-back for the first primer write and one for the restoring write of each case: 1
        // + 6 = 7. A refused write that was announced would come before the last of these, so the
        // loop below would find it.
        return static_cast<std::size_t>(std::count_if(agent.lines.begin(), agent.lines.end(), [](const std::string& l) {
                   return l.starts_with("callback");
               })) == 1 + std::size(cases);
    }));
    for (const std::string& line : agent.lines) {
        if (line.starts_with("callback")) {
            EXPECT_TRUE(line.starts_with("callback reloadPreferencesCalledFromHelperTool: primer t=")) << line;
        }
    }
}

TEST_F(SettingsCommandsTest, AClientMayUseOnlyItsOwnUsersSettings)
{
    REQUIRE_TEST_SERVICES(hasTestUser() ? "" : "the test user ovtest does not exist");
    startDaemon();
    auto connection = connect();
    ASSERT_EQ(write(*connection, kAlice, "alice"), std::nullopt);
    const Dictionary own{{std::string(kAlertOnDetectKey), Value(false)},
                         {std::string(kSUSendProfileInfoKey), Value(true)}};
    // Consent is true here while alice's write left the global value false, so a refused write
    // that still ran the global step would show.
    const std::string theirs = hexOf({{std::string(kSUSendProfileInfoKey), Value(true)}});
    auto intruder = clientAs(kTestUser, "Orvanta", {"write-settings:alice:" + theirs, "write-settings:root:" + theirs,
                                                "get-settings:alice", "get-settings:-"});
    ASSERT_TRUE(intruder->waitForLine("settings -")) << logText() << intruder->errors;
    for (const char* expected : {"wrote alice OrvantaHelperTool.WriteSettings 1 Unable to write settings file",
                                 "wrote root OrvantaHelperTool.WriteSettings 1 Unable to write settings file",
                                 "settings alice nil", "settings - nil"}) {
        SCOPED_TRACE(expected);
        EXPECT_TRUE(intruder->hasLine(expected));
    }
    // Alice's extra logging still reads true, which also shows that the refused writes, which lack
    // that key, did not switch the daemon's logging off.
    EXPECT_EQ(read(*connection, "alice"), kAlice) << "alice's file is as she left it";
    EXPECT_FALSE(std::filesystem::exists(settingsFolder() / "Users/root.plist"));
    EXPECT_EQ(global(kSendMalwareAnalyticsKey), Value(false)) << "a refused write runs none of the later steps";

    // The same account and program as before, now naming its own user: the refusals above depended
    // on whose settings were asked for.
    auto client = clientAs(kTestUser, "Orvanta", {"write-settings:ovtest:" + hexOf(own), "get-settings:ovtest"});
    ASSERT_TRUE(client->waitForLine("settings ovtest")) << logText() << client->errors;
    EXPECT_TRUE(client->hasLine("wrote ovtest ok"));
    // The stored file has no ExtraLoggingForM1, and this client's write, the last successful one,
    // turned the logging off. The daemon therefore adds the key as false to what it reads back.
    Dictionary ownRead = own;
    ownRead.set(std::string(kExtraLoggingForM1Key), Value(false));
    const std::string line = *std::find_if(client->lines.begin(), client->lines.end(),
                                           [](const std::string& l) { return l.starts_with("settings ovtest "); });
    EXPECT_EQ(dictionaryFromHex(line.substr(std::string_view("settings ovtest ").size())), ownRead);
    EXPECT_EQ(global(kSendMalwareAnalyticsKey), Value(true));
}

TEST_F(SettingsCommandsTest, TheTogglesAreForAdministratorsOnly)
{
    authorization::PolkitAuthority polkit;
    std::string missing;
    // The conditions are tried in turn and the first unmet one becomes the reason. A failed rights
    // lookup and a right that is not there are treated alike.
    if (!polkit.isAvailable())
        missing = "polkit is not running";
    else if (auto right = authorization::PolkitRightsDatabase().getRight("OrvantaHelperTool.ToggleCommunityDefs");
             !right || !*right)
        missing = "the product's polkit actions are not installed";
    else if (!hasTestUser())
        missing = "the test user ovtest does not exist";
    REQUIRE_TEST_SERVICES(missing);
    startDaemon();
    auto client = clientAs(kTestUser, "Orvanta", {"toggle:community:on", "toggle:analytics:on"});
    ASSERT_TRUE(client->waitForLine("toggle analytics")) << logText() << client->errors;
    // No authentication agent runs for the test user, so nobody can be asked.
    EXPECT_TRUE(client->hasLine("toggle community NSOSStatusErrorDomain -60007"));
    EXPECT_TRUE(client->hasLine("toggle analytics NSOSStatusErrorDomain -60007"));
    // Nothing has been written before this point, so even a global file with unchanged switches
    // would mean that a refused toggle had got through.
    EXPECT_FALSE(std::filesystem::exists(settingsFolder() / kGlobalSettingsFileName));

    auto connection = connect();
    const Data blob = ownForm();
    ASSERT_FALSE(blob.empty());
    // On comes first and off second, so each switch is seen to change both ways and the off pass
    // cannot succeed on a key that was never written.
    for (bool on : {true, false}) {
        SCOPED_TRACE(on);
        // Pairs each global key with the proxy method that must set it; crossing the two would
        // leave the expected key without its value.
        for (auto [key, toggle] : {std::pair{kIncludeCommunityDBKey, &HelperToolProxy::toggleCommunityDefs},
                                   std::pair{kSendMalwareAnalyticsKey, &HelperToolProxy::toggleMalwareAnalytics}}) {
            SCOPED_TRACE(key);
            auto answer = await<std::optional<Error>>([&](auto onAnswer) {
                HelperToolProxy proxy(*connection);
                (proxy.*toggle)(on, blob, std::move(onAnswer));
            });
            ASSERT_TRUE(answer);
            EXPECT_EQ(std::get<0>(*answer), std::nullopt);
            EXPECT_EQ(global(key), Value(on));
        }
    }
}

// ---- the order of a write's steps, with the daemon object in this process ----

class SettingsWriteStepsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Everything the daemon object keeps, its log store too, is under its own root.
        std::filesystem::create_directories(root_ / "var/lib/orvanta/Logs");
        std::filesystem::create_directories(root_ / "var/lib/orvanta/Settings/Users");

        HelperToolOptions options;
        options.paths = Paths(root_.path());
        // Builds a hook that only notes its name. The name is captured by value because the hook
        // is called long after `record` has returned, and the check inside it requires the main
        // thread.
        auto record = [this](std::string step) {
            return [this, step](HelperTool&) {
                EXPECT_TRUE(dispatch::isMainThread()) << step;
                std::lock_guard lock(mutex_);
                steps_.push_back(step);
            };
        };
        options.hooks.writeEngineExclusions = record("exclusions");
        options.hooks.configureSchedules = record("schedules");
        options.hooks.configureVigrel = record("vigrel");
        tool_ = HelperTool::create(std::move(options));
    }

    // Writes from another thread, as a connection's queue does, while the main queue runs.
    std::optional<Error> writeAndWait(const Dictionary& settings, const std::optional<std::string>& user,
                                      bool reconfigureVigrel, std::size_t expectedSteps)
    {
        // The outer optional tells whether the reply was called, the inner one whether it carried
        // an error. A reply that never came turns into an error with code 0, which no case
        // expects.
        std::optional<std::optional<Error>> reply;
        std::jthread writer([&] {
            tool_->settingsService().writeSettings(settings, user, reconfigureVigrel, [&](std::optional<Error> failure) {
                std::lock_guard lock(mutex_);
                steps_.push_back("reply");
                reply = std::move(failure);
            });
            // Added once writeSettings has returned, so "done" in last place proves that the call
            // returns only after its final step.
            std::lock_guard lock(mutex_);
            steps_.push_back("done");
        });
        // The extra one is "done", which callers leave out of expectedSteps. This wait has to come
        // before the join: the hooks run on the main thread, and joining first would block it
        // while the writer waits for them.
        EXPECT_TRUE(waitFor([&] {
            std::lock_guard lock(mutex_);
            return steps_.size() == expectedSteps + 1;
        }));
        writer.join();
        return reply.value_or(Error{"test", 0, "no reply"});
    }

    ov::testing::TempDir root_;
    std::unique_ptr<HelperTool> tool_;
    // Guards steps_, which the writer's thread and the hooks on the main thread both append to.
    std::mutex mutex_;
    std::vector<std::string> steps_;
};

TEST_F(SettingsWriteStepsTest, TheLaterStepsRunInOrderWhateverTheOutcomeOfTheWrite)
{
    struct Case {
        const char* name;
        std::optional<std::string> user;
        bool reconfigureVigrel;
        std::optional<std::int64_t> code;
        std::vector<std::string> steps;
    };
    // The exclusions are written before the client gets its reply, the schedules and vigrel follow
    // it. A refused or missing user must give the very same list.
    const std::vector<std::string> all = {"exclusions", "reply", "schedules", "vigrel", "done"};
    const Case cases[] = {
        {"a written file", "alice", true, std::nullopt, all},
        {"no user", std::nullopt, true, 2, all},
        {"a refused name", "../alice", true, 1, all},
        {"without the monitor", "alice", false, std::nullopt, {"exclusions", "reply", "schedules", "done"}},
    };
    // Flipped before each case, giving true, false, true, false. Each case thus expects a global
    // value other than the one left by the case before, so a skipped global step cannot pass
    // unnoticed.
    bool consent = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        steps_.clear();
        consent = !consent;
        // The lists end with "done", which writeAndWait counts by itself: the full list has 5
        // entries, so 4 is passed and the wait ends at 5.
        auto failure = writeAndWait({{std::string(kSUSendProfileInfoKey), Value(consent)}}, c.user, c.reconfigureVigrel,
                                    c.steps.size() - 1);
        EXPECT_EQ(failure ? std::optional<std::int64_t>(failure->code) : std::nullopt, c.code);
        EXPECT_EQ(steps_, c.steps);
        EXPECT_EQ(OVUtils::globalPrefsValueForKey(kSendMalwareAnalyticsKey, Paths(root_.path())), Value(consent));
    }
    // "../alice" taken from the Users folder would land here, one level up.
    EXPECT_FALSE(std::filesystem::exists(root_ / "var/lib/orvanta/Settings/alice.plist"));
}

}  // namespace
}  // namespace ov
