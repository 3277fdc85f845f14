// Uninstall as the product is installed: the daemons, their units and the polkit actions put
// under a private root with `cmake --install` (DESTDIR), the daemon's test build in the daemon's
// place, run from there with the direct services backend and its users from a passwd file of the
// root's own. The engine, the agent, its unit (the root's systemd folder says systemd runs it),
// the users' watcher entries, the main application and the settings are laid out beside them.
#include "helper-daemon/UIHelperAgent.h"
#include "platform/security/authorization/ExternalForm.h"
#include "testsupport/DaemonTestSupport.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <string>

namespace ov {
namespace {

namespace fs = std::filesystem;
using daemon_test::waitFor;

const std::string kWatcherUnit = ".config/systemd/user/" + std::string(OV_TEST_VENDOR_PREFIX) + ".Orvanta.UninstallWatcher.service";

class UninstallServiceTest : public daemon_test::HelperToolTest {
protected:
    void SetUp() override
    {
        HelperToolTest::SetUp();
        // The test build last: it takes the product daemon's place.
        const fs::path daemon = root_ / "usr/local/libexec/orvanta/OrvantaHelperTool";
        daemon_test::installComponents(OV_CMAKE_COMMAND, OV_BUILD_DIR, root_.path(),
                                       {"helper-daemon", "helper-updater", "Unspecified", "helper-daemon-test-build"});
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(fs::exists(root_ / "usr/local/bin/Quarn"));
        ASSERT_EQ(fs::file_size(daemon), fs::file_size(HELPER_TOOL_PATH)) << "the test build is installed";
        fs::create_directories(root_ / "run/systemd/system");
        root_.writeFile("etc/passwd", "root:x:0:0:root:/root:/bin/sh\n"
                                      "alice:x:1000:1000::" + (root_ / "home/alice").string() + ":/bin/sh\n"
                                      "bob:x:1001:1001::" + (root_ / "home/bob").string() + ":/bin/sh\n");
        root_.writeFile("home/alice/" + kWatcherUnit, "[Unit]\n");
        // Bob's configuration folder is his link to a folder elsewhere: the uninstall never follows it.
        root_.writeFile("elsewhere/systemd/user/" + fs::path(kWatcherUnit).filename().string(), "[Unit]\n");
        fs::create_directories(root_ / "home/bob");
        fs::create_directory_symlink(root_ / "elsewhere", root_ / "home/bob/.config");
        ASSERT_EQ(::chown((root_ / "home/bob").c_str(), 1001, 1001), 0);
        ASSERT_EQ(::lchown((root_ / "home/bob/.config").c_str(), 1001, 1001), 0);
        const std::string empty = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict/></plist>\n";
        root_.writeFile("var/lib/orvanta/Settings/global.plist", empty);
        root_.writeFile("var/lib/orvanta/Settings/override.plist", empty);
        root_.writeFile("var/lib/orvanta/Quarantine/item", "kept");
        root_.writeFile("Applications/Orvanta.app/Orvanta", "app");
    }

    void startInstalledDaemon()
    {
        startDaemon({"ORVANTA_ETC_ROOT=" + (root_ / "etc").string()}, root_ / "usr/local/libexec/orvanta/OrvantaHelperTool");
    }

    // The engine and the agent, laid out once the daemon runs (its start looks at the engine).
    void layOutEngineAndAgent()
    {
        root_.writeFile("usr/local/Orvanta3/share/clamav/main.cvd", "db");
        root_.writeFile("usr/local/Orvanta3/bin/" + std::string(kUIHelperAgentName), "agent");
        root_.writeFile("etc/systemd/system/" + std::string(OV_TEST_VENDOR_PREFIX) + ".Orvanta.Engine.service", "[Unit]\n");
        root_.writeFile(uiHelperAgentJobFile(Paths(root_.path())).lexically_relative(root_.path()).string(), "[Unit]\n");
    }

    std::optional<Error> uninstall(xpc::Connection& connection, bool removeSettings)
    {
        auto form = authorization::makeExternalFormForThisProcess();
        EXPECT_TRUE(form);
        auto answer = await<std::optional<Error>>([&](auto onAnswer) {
            protocols::HelperToolProxy(connection).uninstallRemoveSettings(removeSettings, Data(form->begin(), form->end()),
                                                                           std::move(onAnswer));
        });
        EXPECT_TRUE(answer) << (answer ? "" : answer.error().reason);
        return answer ? std::get<0>(*answer) : Error{"test", 0, "no answer"};
    }

    // Every file and link below the root, relative to it, but the test's own fixtures and the
    // run-time folder.
    std::set<std::string> filesLeft() const
    {
        std::set<std::string> left;
        for (auto it = fs::recursive_directory_iterator(root_.path()); it != fs::recursive_directory_iterator(); ++it) {
            const std::string relative = it->path().lexically_relative(root_.path()).string();
            if (relative == "run" || relative == "elsewhere" || relative == "etc/passwd") {
                it.disable_recursion_pending();
                continue;
            }
            if (!it->is_directory() || it->is_symlink())
                left.insert(relative);
        }
        return left;
    }
};

TEST_F(UninstallServiceTest, RemovesEverythingButTheGlobalSettingsTheLogsAndTheQuarantineAndEndsTheDaemon)
{
    startInstalledDaemon();
    layOutEngineAndAgent();
    root_.writeFile("var/lib/orvanta/Settings/Users/alice.plist", "x");
    auto connection = connect();
    const std::optional<Error> failed = uninstall(*connection, true);
    EXPECT_FALSE(failed) << failed->reason << "\n" << logText();
    EXPECT_TRUE(waitFor([&] { return daemon_->ended.has_value(); })) << "the daemon ends after its reply";

    std::set<std::string> left = filesLeft();
    std::erase_if(left, [](const std::string& file) { return file.starts_with("var/lib/orvanta/Logs/"); });
    const std::set<std::string> kept = {
        "var/lib/orvanta/Settings/global.plist", "var/lib/orvanta/Settings/override.plist",
        "var/lib/orvanta/Quarantine/item", "home/bob/.config",
    };
    EXPECT_EQ(left, kept) << logText();
    EXPECT_TRUE(fs::exists(root_ / "elsewhere/systemd/user" / fs::path(kWatcherUnit).filename()))
        << "a watcher entry reached through a link stays";
    EXPECT_NE(logText().find("Uninstall complete"), std::string::npos);
}

// With the per-user settings folder missing, the engine goes and the run stops with the settings'
// error; a second run then stops at the agent's job file, which the first removed.
TEST_F(UninstallServiceTest, AMissingSettingsFolderStopsAfterTheEngineAndASecondRunStopsAtTheAgentsJobFile)
{
    startInstalledDaemon();
    layOutEngineAndAgent();
    fs::remove_all(root_ / "var/lib/orvanta/Settings/Users");
    auto connection = connect();
    std::optional<Error> failed = uninstall(*connection, true);
    ASSERT_TRUE(failed) << logText();
    EXPECT_EQ(std::make_pair(failed->domain, failed->code), std::make_pair(std::string(kPosixErrorDomain), std::int64_t{ENOENT}));
    EXPECT_FALSE(fs::exists(root_ / "usr/local/Orvanta3"));
    EXPECT_FALSE(fs::exists(uiHelperAgentJobFile(Paths(root_.path()))));
    for (const char* installed : {"usr/local/libexec/orvanta/OrvantaHelperTool", "usr/local/libexec/orvanta/OrvantaHelperToolUpdater",
                                  "etc/systemd/system/OrvantaHelperTool.service", "etc/systemd/system/OrvantaHelperToolUpdater.socket",
                                  "Applications/Orvanta.app/Orvanta"})
        EXPECT_TRUE(fs::exists(root_ / installed)) << installed;
    ASSERT_TRUE(version(*connection)) << "the daemon still runs";

    root_.writeFile("usr/local/Orvanta3/share/clamav/main.cvd", "db");
    failed = uninstall(*connection, false);
    ASSERT_TRUE(failed) << logText();
    EXPECT_EQ(std::make_pair(failed->domain, failed->code), std::make_pair(std::string(kPosixErrorDomain), std::int64_t{ENOENT}));
    EXPECT_TRUE(fs::exists(root_ / "usr/local/Orvanta3/share/clamav/main.cvd")) << "nothing after the job file went";
    EXPECT_FALSE(fs::exists(root_ / "home/alice" / kWatcherUnit));
}

TEST_F(UninstallServiceTest, AnotherUserIsNotAuthorizedAndNothingIsRemoved)
{
    startDaemon({}, root_ / "usr/local/libexec/orvanta/OrvantaHelperTool");
    layOutEngineAndAgent();
    const std::set<std::string> before = filesLeft();
    auto client = clientAs(daemon_test::kTestUser, "Orvanta", {"auth:uninstall:own"});
    ASSERT_TRUE(client->waitForLine("auth uninstall own")) << client->output << client->errors << logText();
    EXPECT_TRUE(client->hasLine("auth uninstall own NSOSStatusErrorDomain -60007")) << client->output;
    EXPECT_EQ(filesLeft(), before);
}

}  // namespace
}  // namespace ov
