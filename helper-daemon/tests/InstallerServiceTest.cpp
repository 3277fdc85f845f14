// The installers of the real daemon (its test build, signed by the test chain) under a private
// root, asked by this test program over the daemon's socket. The helper-tool updaters offered are
// copies of the product's updater and daemon programs, signed by the build's development identity,
// unsigned, or signed by a leaf of another team from the development intermediate.
#include "helper-daemon/InstallerService.h"
#include "platform/security/codesign/CodeSignature.h"
#include "platform/security/codesign/tests/CodesignTestSupport.h"
#include "testsupport/DaemonTestSupport.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace ov::daemon_test;

const fs::path kKeys = OV_CODESIGN_KEYS_DIR;

class InstallerServiceTest : public daemon_test::HelperToolTest {
protected:
    // A copy of `program` at offer/<folder>/<name>, with its signature, without one, or re-signed.
    enum class Signature { Kept, None, OtherTeam };
    fs::path offer(const fs::path& program, const std::string& folder, const std::string& name, Signature signature)
    {
        const fs::path copy = root_ / "offer" / folder / name;
        fs::create_directories(copy.parent_path());
        testing::copyExecutable(program, copy, signature == Signature::Kept);
        if (signature == Signature::OtherTeam)
            testing::signWithTool(copy, testing::makeLeafIssuedBy(root_ / "offer" / folder / "keys",
                                                                   kKeys / "intermediate.pem",
                                                                   kKeys / "intermediate-key.pem", "OTHERTEAM",
                                                                   "Other Developer"));
        return copy;
    }

    // One updateHelperToolUpdater: request and its answer: (installed, error code or 0).
    std::pair<bool, std::int64_t> update(xpc::Connection& connection, std::optional<fs::path> updater)
    {
        auto answer = await<bool, std::optional<Error>>([&](auto onAnswer) {
            protocols::HelperToolProxy(connection).updateHelperToolUpdater(updater, std::move(onAnswer));
        });
        EXPECT_TRUE(answer) << (answer ? "" : answer.error().reason);
        if (!answer)
            return {false, -1};
        const auto& error = std::get<1>(*answer);
        if (error) {
            EXPECT_EQ(error->domain, kUpdateHelperToolUpdaterErrorDomain);
            EXPECT_FALSE(error->reason.empty());
        }
        return {std::get<0>(*answer), error ? error->code : 0};
    }
};

TEST_F(InstallerServiceTest, ASignedUpdaterIsInstalledAndEveryOtherOfferIsRefused)
{
    const fs::path updater = HELPER_UPDATER_PATH;
    const fs::path daemon = RELEASE_HELPER_TOOL_PATH;
    const fs::path installed = root_ / "usr/local/libexec/orvanta/OrvantaHelperToolUpdater";
    struct Case {
        const char* name;
        fs::path offered;
        std::int64_t code;
    };
    const Case refused[] = {
        {"unsigned", offer(updater, "unsigned", "OrvantaHelperToolUpdater", Signature::None), 4},
        {"another team from the development intermediate",
         offer(updater, "other-team", "OrvantaHelperToolUpdater", Signature::OtherTeam), 5},
        // Signed by the product, but the helper daemon: it would run as the updater.
        {"the helper daemon as the updater", offer(daemon, "daemon", "OrvantaHelperToolUpdater", Signature::Kept), 5},
        {"the updater under another name", offer(updater, "renamed", "Updater", Signature::Kept), 5},
        {"a folder", root_ / "offer", 6},
        {"nothing there", root_ / "offer/missing/OrvantaHelperToolUpdater", 6},
    };
    startDaemon();
    auto connection = connect();
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(update(*connection, c.offered), std::make_pair(false, c.code)) << logText();
        EXPECT_FALSE(fs::exists(installed)) << "nothing is installed";
    }
    EXPECT_EQ(update(*connection, std::nullopt), std::make_pair(false, std::int64_t{8}));
    EXPECT_NE(logText().find("Sorry, we don't trust this new helper tool"), std::string::npos);

    const fs::path signedUpdater = offer(updater, "signed", "OrvantaHelperToolUpdater", Signature::Kept);
    EXPECT_EQ(update(*connection, signedUpdater), std::make_pair(true, std::int64_t{0})) << logText();
    EXPECT_EQ(testing::readFile(installed), testing::readFile(updater));
    EXPECT_TRUE(codesign::verifyFile(installed)) << "its signature came with it";
    struct stat info {};
    ASSERT_EQ(::stat(installed.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0544u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_NE(logText().find("New helper tool is trusted - "), std::string::npos);
    for (const auto& entry : fs::directory_iterator(installed.parent_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".staging")) << entry.path();
}

}  // namespace
}  // namespace ov
