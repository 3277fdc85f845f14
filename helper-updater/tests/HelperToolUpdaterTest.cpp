// The updater daemon as it is installed: the product's helper daemon and the updater's test build
// installed under a private root with `cmake --install` (DESTDIR), the updater run from there with
// the direct services backend, and this test program (signed by the test chain) as its caller.
// The new helper daemons offered are copies of the installed one with another build number in
// their info list, signed again with the build's development identity, or signed otherwise.
#include "helper-updater/CommonForPHTUpdater.h"
#include "helper-updater/HelperToolUpdater.h"
#include "platform/bundle/InfoList.h"
#include "platform/security/codesign/CodeSignature.h"
#include "platform/security/codesign/tests/CodesignTestSupport.h"
#include "testsupport/Command.h"
#include "testsupport/DaemonTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace ov {
namespace {

namespace fs = std::filesystem;
using daemon_test::Program;
using daemon_test::waitFor;

const fs::path kKeys = OV_CODESIGN_KEYS_DIR;

codesign::SigningIdentityFiles developmentIdentity()
{
    return {kKeys / "leaf-key.pem", kKeys / "leaf.pem", kKeys / "intermediate.pem"};
}

// A leaf issued by the development intermediate whose OU is not the product's team.
codesign::SigningIdentityFiles otherTeamIdentity(const fs::path& folder)
{
    return testing::makeLeafIssuedBy(folder, kKeys / "intermediate.pem", kKeys / "intermediate-key.pem", "OTHERTEAM",
                                     "Other Developer");
}

// Rewrites the CFBundleVersion of `program`'s info list (same length, so the section keeps its size).
void setBuild(const fs::path& program, const std::string& build)
{
    const fs::path section = program.string() + ".info";
    testing::runCommand({"objcopy", "-O", "binary", "--only-section=.orvanta.info", program, section});
    std::string text = testing::readFile(section);
    const std::string key = "<key>CFBundleVersion</key>\n\t<string>";
    const auto at = text.find(key);
    ASSERT_NE(at, std::string::npos) << text;
    const auto end = text.find("</string>", at + key.size());
    ASSERT_EQ(end - at - key.size(), build.size()) << "the build keeps its length";
    text.replace(at + key.size(), build.size(), build);
    std::ofstream(section, std::ios::binary | std::ios::trunc) << text;
    testing::runCommand({"objcopy", "--update-section", ".orvanta.info=" + section.string(), program});
    fs::remove(section);
}

class HelperToolUpdaterTest : public daemon_test::HelperToolTest {
protected:
    void SetUp() override
    {
        HelperToolTest::SetUp();
        daemon_test::installComponents(OV_CMAKE_COMMAND, OV_BUILD_DIR, root_.path(), {"helper-daemon", "helper-updater-test-build"});
        if (HasFatalFailure())
            return;
        installed_ = root_ / "usr/local/libexec/orvanta/OrvantaHelperTool";
        ASSERT_TRUE(fs::exists(codesign::signaturePathFor(installed_)));
        installedBytes_ = testing::readFile(installed_);
        // What the main application offers lives in a folder of its own, named as the daemon is.
        fs::create_directories(root_ / "offer");
    }

    void startUpdater()
    {
        updater_ = std::make_unique<Program>(root_ / "usr/local/libexec/orvanta/OrvantaHelperToolUpdater",
                                             std::vector<std::string>{"--foreground"}, root_.path());
        ASSERT_TRUE(waitFor([&] { return updaterLog().find("Listening for clients on") != std::string::npos || updater_->ended; }))
            << updaterLog();
        ASSERT_FALSE(updater_->ended) << updaterLog();
    }

    std::string updaterLog() const
    {
        return testing::readFile(root_ / "var/lib/orvanta/Logs/Orvanta-helperupdater.log") + (updater_ ? updater_->errors : "");
    }

    // A copy of the installed daemon with `build`, signed by `identity` (none: unsigned).
    fs::path offer(const std::string& name, const std::string& build,
                   const std::optional<codesign::SigningIdentityFiles>& identity, const std::string& fileName = "OrvantaHelperTool")
    {
        const fs::path program = root_ / "offer" / name / fileName;
        fs::create_directories(program.parent_path());
        fs::copy_file(installed_, program);
        setBuild(program, build);
        if (identity)
            testing::signWithTool(program, *identity);
        return program;
    }

    std::unique_ptr<xpc::Connection> connectToUpdater()
    {
        xpc::ConnectionOptions options;
        options.queue = &dispatch::mainQueue();
        auto connection = xpc::Connection::connect(root_ / "run/orvanta/OrvantaHelperToolUpdater", options);
        connection->resume();
        return connection;
    }

    // Sends one update request and waits for its answer: (installed, error code or 0).
    std::pair<bool, std::int64_t> update(xpc::Connection& connection, std::optional<fs::path> program)
    {
        auto answer = await<bool, std::optional<Error>>([&](auto onAnswer) {
            protocols::HelperToolUpdaterProxy(connection).updateHelperTool(program, std::move(onAnswer));
        });
        EXPECT_TRUE(answer) << (answer ? "" : answer.error().reason);
        if (!answer)
            return {false, -1};
        const auto& error = std::get<1>(*answer);
        if (error) {
            EXPECT_EQ(error->domain, kUpdateHelperToolErrorDomain);
        }
        return {std::get<0>(*answer), error ? error->code : 0};
    }

    std::string installedBuild() const
    {
        auto list = readInfoList(installed_);
        return list ? list->stringFor("CFBundleVersion").value_or("") : "";
    }

    fs::path installed_;
    std::string installedBytes_;
    std::unique_ptr<Program> updater_;
};

TEST_F(HelperToolUpdaterTest, ANewerSignedBuildReplacesTheDaemonAndEveryOtherOfferIsRefused)
{
    ASSERT_EQ(installedBuild(), "4265");
    struct Case {
        const char* name;
        fs::path program;
        std::int64_t code;
    };
    testing::TempDir keys;
    const Case refused[] = {
        {"older", offer("older", "4264", developmentIdentity()), 7},
        {"unsigned", offer("unsigned", "4266", std::nullopt), 4},
        {"another team from the development intermediate", offer("other-team", "4266", otherTeamIdentity(keys.path())), 5},
        // Signed by the product, but not the daemon: it would become the daemon.
        {"another name", offer("renamed", "4266", developmentIdentity(), "OrvantaHelperToolUpdater"), 5},
        {"unreadable", root_ / "offer/missing/OrvantaHelperTool", 6},
    };
    startUpdater();
    auto connection = connectToUpdater();
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(update(*connection, c.program), std::make_pair(false, c.code)) << updaterLog();
        EXPECT_EQ(testing::readFile(installed_), installedBytes_) << "the installed daemon is untouched";
    }
    EXPECT_EQ(update(*connection, std::nullopt), std::make_pair(false, std::int64_t{8}));

    const fs::path newer = offer("newer", "4266", developmentIdentity());
    EXPECT_EQ(update(*connection, newer), std::make_pair(true, std::int64_t{0})) << updaterLog();
    EXPECT_EQ(installedBuild(), "4266");
    EXPECT_EQ(testing::readFile(installed_), testing::readFile(newer));
    EXPECT_TRUE(codesign::verifyFile(installed_)) << "its signature came with it";
    struct stat info {};
    ASSERT_EQ(::stat(installed_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0544u);
    EXPECT_EQ(info.st_uid, 0u);
    // The same build again is installed; nothing is left in the staging folders.
    EXPECT_EQ(update(*connection, newer), std::make_pair(true, std::int64_t{0}));
    for (const auto& entry : fs::directory_iterator(installed_.parent_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".staging")) << entry.path();
    EXPECT_NE(updaterLog().find("Sorry, we don't trust this new helper tool"), std::string::npos);
}

// Two requests at once run one after the other, and the process ends only after the last
// reply (a second request inside the 11 s keeps it).
TEST_F(HelperToolUpdaterTest, UpdatesAreSerialisedAndTheUpdaterQuitsAfterTheLastReply)
{
    const fs::path first = offer("first", "4266", developmentIdentity());
    const fs::path second = offer("second", "4267", developmentIdentity());
    startUpdater();
    auto one = connectToUpdater();
    auto two = connectToUpdater();
    std::vector<std::pair<bool, std::int64_t>> answers;
    protocols::HelperToolUpdaterProxy(*one).updateHelperTool(first, [&](auto answer) {
        answers.emplace_back(answer && std::get<0>(*answer), answer && std::get<1>(*answer) ? std::get<1>(*answer)->code : 0);
    });
    protocols::HelperToolUpdaterProxy(*two).updateHelperTool(second, [&](auto answer) {
        answers.emplace_back(answer && std::get<0>(*answer), answer && std::get<1>(*answer) ? std::get<1>(*answer)->code : 0);
    });
    ASSERT_TRUE(waitFor([&] { return answers.size() == 2; })) << updaterLog();
    // Whichever came second saw the first one's build installed: the lower one, when it came
    // second, is refused as a downgrade. Either way the higher build is what is installed.
    for (const auto& answer : answers)
        EXPECT_TRUE(answer == std::make_pair(true, std::int64_t{0}) || answer == std::make_pair(false, std::int64_t{7}));
    EXPECT_TRUE(answers[0].first || answers[1].first);
    EXPECT_EQ(installedBuild(), "4267");
    EXPECT_TRUE(codesign::verifyFile(installed_));
    // One after the other: the first had ended before the second was checked.
    const std::string log = updaterLog();
    const auto firstChecked = log.find("New helper tool is trusted");
    const auto secondChecked = log.find("New helper tool is trusted", firstChecked + 1);
    ASSERT_NE(secondChecked, std::string::npos) << log;
    EXPECT_NE(log.substr(firstChecked, secondChecked - firstChecked).find("Installed helper tool build"), std::string::npos)
        << log;
    const auto replied = std::chrono::steady_clock::now();
    ASSERT_TRUE(dispatch::runMainUntil([&] { return updater_->ended.has_value(); }, std::chrono::seconds(40))) << updaterLog();
    EXPECT_GE(std::chrono::steady_clock::now() - replied, std::chrono::seconds(10));
    EXPECT_TRUE(updater_->ended->exited && updater_->ended->exitCode == 0) << updaterLog();
}

TEST(CommonForPHTUpdaterTest, TheTableHoldsTheOneRightOfTheUpdateCommand)
{
    EXPECT_EQ(CommonForPHTUpdater::authorizationRightForCommand("updateHelperTool:withReply:"),
              "OrvantaHelperToolUpdater.UpdateHelperTool");
    EXPECT_EQ(CommonForPHTUpdater::authorizationRightForCommand("getVersionWithReply:"), std::nullopt);
    int rows = 0;
    CommonForPHTUpdater::enumerateRights([&](std::string_view, std::string_view rule, std::string_view description) {
        ++rows;
        EXPECT_EQ(rule, "allow");
        EXPECT_EQ(description, "Orvanta is trying to update its helper tool.");
    });
    EXPECT_EQ(rows, 1);
}

}  // namespace
}  // namespace ov
