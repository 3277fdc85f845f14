// The daemon's start with an engine installation (the one-time settings migrations, the start-up
// continuation) and the UI helper agent's login, in the real daemon (foreground mode, private
// root). The console user comes from the root's own login records, which the tests write.
#include "foundation/OVUtils.h"
#include "helper-daemon/StartupService.h"
#include "platform/security/authorization/ExternalForm.h"
#include "testsupport/DaemonEngine.h"
#include "testsupport/DaemonTestSupport.h"
#include "testsupport/FakeLogind.h"
#include "testsupport/PrivateBus.h"
#include "xpc/HelperToolProtocol.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace ov::daemon_test;

constexpr auto kConfigureDelay = std::chrono::milliseconds(1500);
constexpr std::string_view kNobody = "No-one logged in yet. Waiting...";

class StartupTest : public HelperToolTest {
protected:
    void SetUp() override
    {
        HelperToolTest::SetUp();
        ::chmod(root_.path().c_str(), 0755);
        fs::create_directories(root_ / "usr/local/Orvanta3");
        fs::create_directories(root_ / "var/run");
        fs::create_directories(root_ / "var/lib/orvanta/Settings/Users");
        root_.writeFile("etc/passwd", "root:x:0:0:root:/root:/bin/sh\nann:x:1000:1000::/home/ann:/bin/sh\n"
                                      "bob:x:1001:1001::/home/bob:/bin/sh\ncid:x:1002:1002::/home/cid:/bin/sh\n");
        paths_ = Paths(root_.path()).withEtcRoot(root_ / "etc");
    }

    // Starts the daemon and waits for the end of its continuation, which finds nobody when
    // `nobody`.
    void start(bool nobody = true)
    {
        const std::size_t before = logCount(kNobody);
        startDaemon({"ORVANTA_ETC_ROOT=" + (root_ / "etc").string(),
                     "ORVANTA_TEST_CONFIGURE_DELAY_MS=" + std::to_string(kConfigureDelay.count())});
        if (nobody) {
            ASSERT_TRUE(waitFor([&] { return logCount(kNobody) > before; })) << logText();
        }
    }

    // The login records: `user` at the display ":0" in this (living) process, or nobody.
    void writeConsoleUser(const std::optional<std::string>& user)
    {
        std::ofstream file(root_ / "var/run/utmp", std::ios::binary | std::ios::trunc);
        if (!user)
            return;
        utmpx record{};
        record.ut_type = USER_PROCESS;
        record.ut_pid = ::getpid();
        std::strncpy(record.ut_line, ":0", sizeof record.ut_line);
        std::strncpy(record.ut_user, user->c_str(), sizeof record.ut_user);
        timeval now{};
        ::gettimeofday(&now, nullptr);
        record.ut_tv.tv_sec = static_cast<decltype(record.ut_tv.tv_sec)>(now.tv_sec);
        file.write(reinterpret_cast<const char*>(&record), sizeof record);
    }

    std::optional<Value> global(std::string_view key) const { return OVUtils::globalPrefsValueForKey(key, paths_); }

    Paths paths_{"/"};
};

Dictionary rootScan() { return Dictionary{{"path", Value("/")}}; }
Dictionary homeScan() { return Dictionary{{"path", Value("/home")}}; }

// Each start with the users' settings as stored (an absent user has no file) and the global
// settings already there: what the global switches and the users' scan settings are afterwards.
TEST_F(StartupTest, TheOneTimeMigrationsFollowTheUsersSettingsOnce)
{
    const Dictionary done{{"VigrelSettingMigrated", Value(true)},
                          {"RootVolumeUUIDMigrated", Value(true)},
                          {"SendMalwareAnalyticsSettingMigrated", Value(true)},
                          {"VigrelEnabled", Value(true)},
                          {"VigrelScanVolumes", Value(true)},
                          {"SendMalwareAnalytics", Value(true)}};
    const struct {
        const char* name;
        std::optional<Dictionary> globals;  // nullopt: no global file yet
        std::optional<Dictionary> ann, bob, cid;
        bool enabled, scanVolumes, analytics;
        std::optional<Dictionary> annScans;  // ann's ScanSettings afterwards
    } cases[] = {
        {"one user without the monitor switches the machine's off", std::nullopt,
         Dictionary{{"VigrelEnabled", Value(true)}, {"VigrelScanVolumes", Value(true)}},
         Dictionary{{"VigrelEnabled", Value(1)}, {"VigrelScanVolumes", Value(true)}},
         Dictionary{{"VigrelScanVolumes", Value(true)}}, false, true, true, std::nullopt},
        {"a user without a file is skipped; profile info NO turns analytics off", std::nullopt,
         Dictionary{{"VigrelEnabled", Value(true)}, {"VigrelScanVolumes", Value(true)}, {"SUSendProfileInfo", Value(false)}},
         std::nullopt, std::nullopt, true, true, false, std::nullopt},
        {"the root volume's entry is re-keyed, others stay", std::nullopt,
         Dictionary{{"ScanSettings", Value(Dictionary{{"abc", Value(rootScan())}, {"home", Value(homeScan())}})}},
         std::nullopt, std::nullopt, false, false, true,
         Dictionary{{"home", Value(homeScan())}, {"orvanta-uuid-/", Value(rootScan())}}},
        {"markers set: nothing changes", done,
         Dictionary{{"SUSendProfileInfo", Value(false)},
                    {"ScanSettings", Value(Dictionary{{"abc", Value(rootScan())}})}},
         std::nullopt, std::nullopt, true, true, true, Dictionary{{"abc", Value(rootScan())}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        daemon_.reset();
        fs::remove(paths_.settings() / "global.plist");
        if (c.globals)
            for (const auto& [key, value] : *c.globals)
                OVUtils::setGlobalPrefsValue(value, key, paths_);
        const std::pair<const char*, const std::optional<Dictionary>*> users[] = {{"ann", &c.ann}, {"bob", &c.bob},
                                                                                   {"cid", &c.cid}};
        for (const auto& [user, settings] : users) {
            fs::remove(paths_.settingsUsers() / (std::string(user) + ".plist"));
            if (*settings) {
                ASSERT_TRUE(OVUtils::writeSettings(**settings, user, paths_));
            }
        }
        start();
        EXPECT_EQ(global("VigrelEnabled"), Value(c.enabled));
        EXPECT_EQ(global("VigrelScanVolumes"), Value(c.scanVolumes));
        EXPECT_EQ(global("SendMalwareAnalytics"), Value(c.analytics));
        for (const char* marker : {"VigrelSettingMigrated", "RootVolumeUUIDMigrated", "SendMalwareAnalyticsSettingMigrated"})
            EXPECT_EQ(global(marker), Value(true)) << marker;
        const auto ann = OVUtils::settingsForUser("ann", paths_);
        const Value* scans = ann ? ann->find("ScanSettings") : nullptr;
        if (c.annScans)
            EXPECT_TRUE(scans && *scans == Value(*c.annScans));
        else
            EXPECT_EQ(scans, nullptr);
    }
}

// The extra on-access logging is read again at every start, migrated or not.
TEST_F(StartupTest, ExtraLoggingIsSwitchedOnAtEveryStartByAnyUser)
{
    ASSERT_TRUE(OVUtils::writeSettings(Dictionary{{"ExtraLoggingForM1", Value(true)}}, "bob", paths_));
    for (int run = 0; run < 2; ++run) {
        start();
        EXPECT_EQ(logCount("enable extra logging"), static_cast<std::size_t>(run + 1));
    }
}

// Nobody at the console: nothing is armed. An agent of a uid that is neither root's nor the
// console user's changes nothing; the console user's agent continues the start-up, and the
// schedules and the monitor are configured the delay after its connection.
TEST_F(StartupTest, TheConsoleUsersAgentArmsTheDaemonAfterTheDelay)
{
    writeConsoleUser(std::nullopt);
    start();
    const std::string configured = "Configuring the schedules and the on-access monitor";

    auto stranger = clientAs(kTestUser, "Orvanta UI Helper", {"version"});
    ASSERT_TRUE(stranger->waitForLine("version")) << stranger->errors << logText();
    ASSERT_TRUE(waitFor([&] { return logCount("is not the console user's: the start-up is not continued") == 1; }))
        << logText();
    stranger.reset();
    ASSERT_TRUE(waitFor([&] { return logCount("is not the console user's: nothing is paused") == 1; })) << logText();
    EXPECT_EQ(logCount("No-one logged in yet. Waiting..."), 1u);
    EXPECT_EQ(logCount("User logged out."), 0u);

    writeConsoleUser(kTestUser);
    const auto connected = std::chrono::steady_clock::now();
    auto agent = clientAs(kTestUser, "Orvanta UI Helper", {"version"});
    ASSERT_TRUE(waitFor([&] { return logCount(std::string(kTestUser) + " logged in") == 1; })) << logText();
    EXPECT_EQ(logCount(configured), 0u);
    ASSERT_TRUE(waitFor([&] { return logCount(configured) == 1; })) << logText();
    EXPECT_GE(std::chrono::steady_clock::now() - connected, kConfigureDelay);

    // The agent's end pauses the monitor; without logind no wake comes, so the next agent
    // connection runs the waking steps before it continues.
    agent.reset();
    ASSERT_TRUE(waitFor([&] { return logCount("User logged out.") == 1; })) << logText();
    auto again = clientAs(kTestUser, "Orvanta UI Helper", {"version"});
    ASSERT_TRUE(waitFor([&] { return logCount(std::string(kTestUser) + " logged in") == 2; })) << logText();
    EXPECT_EQ(logCount("Wakey wakey!"), 1u);
    ASSERT_TRUE(waitFor([&] { return logCount(configured) == 2; })) << logText();
}

// Sleep and wake through a stand-in for logind on a private bus: a sleep suspends the running scan
// and pauses the monitor before the daemon lets the sleep go ahead; the wake resumes both and a new
// inhibitor is taken. A monitor the user paused stays paused through a sleep and its wake.
TEST_F(StartupTest, SleepSuspendsTheScansAndPausesTheMonitorUntilTheWake)
{
    const auto engine = daemon_test::installEngineWithTestSignatures(Paths(root_.path()));
    ASSERT_TRUE(engine) << engine.error().reason;
    const auto bus = ov::testing::PrivateBus::start();
    ASSERT_TRUE(bus);
    const auto logind = ov::testing::FakeLogind::start(bus->address());
    ASSERT_TRUE(logind);
    startDaemon({"ORVANTA_ETC_ROOT=" + (root_ / "etc").string(), "DBUS_SYSTEM_BUS_ADDRESS=" + bus->address()});
    ASSERT_TRUE(waitFor([&] { return logind->inhibitorsTaken() == 1 && logind->latestInhibitorHeld(); })) << logText();
    auto connection = connect();
    protocols::HelperToolProxy daemon(*connection);
    const auto status = [&] {
        auto answer = await<bool, bool>([&](auto a) { daemon.getVigrelStatus(std::move(a)); });
        EXPECT_TRUE(answer);
        return answer ? std::get<0>(*answer) : false;
    };

    // A scan long enough to be running through the sleep.
    auto started = await<std::optional<Error>>([&](auto a) {
        daemon.runScan("Asleep", "", {"/usr"}, false, {}, {}, false, std::nullopt, false, true, false, std::nullopt,
                       "tests", ownForm(), std::move(a));
    });
    ASSERT_TRUE(started && !std::get<0>(*started)) << logText();
    std::map<pid_t, char> engines;
    ASSERT_TRUE(waitFor([&] { return !(engines = descendants(daemon_->process().pid())).empty(); }));
    const auto allIn = [&](char state) {
        const auto now = descendants(daemon_->process().pid());
        return std::all_of(engines.begin(), engines.end(), [&](const auto& engine) {
            return now.contains(engine.first) && now.at(engine.first) == state;
        });
    };

    ASSERT_TRUE(logind->prepareForSleep(true));
    ASSERT_TRUE(waitFor([&] { return !logind->latestInhibitorHeld(); })) << logText();
    EXPECT_TRUE(allIn('T')) << "the engine is stopped before the sleep goes ahead";
    EXPECT_EQ(logCount("Nighty night!"), 1u);
    EXPECT_TRUE(status());

    ASSERT_TRUE(logind->prepareForSleep(false));
    ASSERT_TRUE(waitFor([&] { return logCount("Wakey wakey!") == 1; })) << logText();
    ASSERT_TRUE(waitFor([&] { return !allIn('T'); })) << "the engine runs again";
    EXPECT_FALSE(status());
    ASSERT_TRUE(waitFor([&] { return logind->inhibitorsTaken() == 2 && logind->latestInhibitorHeld(); }));
    EXPECT_TRUE(daemon.stopScanningFilesForScanWithID("Asleep"));

    auto paused = await<std::optional<Error>>([&](auto a) { daemon.pauseVigrel(std::move(a)); });
    ASSERT_TRUE(paused && !std::get<0>(*paused));
    ASSERT_TRUE(logind->prepareForSleep(true));
    ASSERT_TRUE(waitFor([&] { return logCount("Nighty night!") == 2 && !logind->latestInhibitorHeld(); }));
    ASSERT_TRUE(logind->prepareForSleep(false));
    ASSERT_TRUE(waitFor([&] { return logCount("Wakey wakey!") == 2; })) << logText();
    EXPECT_TRUE(status()) << "the user's pause outlives the sleep";
}

}  // namespace
}  // namespace ov
