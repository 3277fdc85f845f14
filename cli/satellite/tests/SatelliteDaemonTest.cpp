// The satellite end to end: the real daemon (its test build) under a private root, a satellite
// program connected to it as the command line is in satellite mode, and the test console. The
// definitions come from a local mirror, signed with the build's development keys, which the daemon
// has built in, and reached through the daemon's download routing.
#include "testsupport/DaemonTestSupport.h"

#include "cli/satellite/SatelliteMessages.h"
#include "definitions/OVDefsUpdaterSettings.h"
#include "foundation/OVUtils.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"
#include "scanning/EngineInstallation.h"
#include "testsupport/ConsoleServer.h"
#include "testsupport/DaemonDefinitionsMirror.h"
#include "testsupport/DefinitionsFixture.h"
#include "testsupport/DsaSigner.h"
#include "testsupport/MirrorServer.h"

namespace ov::cli {
namespace {

namespace fs = std::filesystem;
using namespace ov::daemon_test;
using testing::ConsoleServer;

constexpr std::string_view kVersionPath = DaemonDefinitionsMirror::kVersionPath;
constexpr std::string_view kProductPath = DaemonDefinitionsMirror::kProductPath;
constexpr std::string_view kPlistPath = DaemonDefinitionsMirror::kPlistPath;

class SatelliteDaemonTest : public HelperToolTest {
protected:
    void SetUp() override
    {
        HelperToolTest::SetUp();
        ::chmod(root_.path().c_str(), 0755);
        const auto laidOut =
            layOutEngineInstallation(EngineInstallation(paths_), {ORVANTA_TEST_ENGINE_LAUNCHER, "1.4.6"});
        ASSERT_TRUE(laidOut) << laidOut.error().reason;
        fs::create_directories(paths_.settings());
        OVUtils::setGlobalPrefsValue(Value(console_.address()), "ManagementConsoleURL", paths_);
        OVUtils::setGlobalPrefsValue(Value(console_.caFile().string()), "ManagementConsoleCAFile", paths_);
    }

    // The satellite, connected to the daemon and to the console.
    void startSatellite()
    {
        satellite_ = std::make_unique<Program>(
            SATELLITE_STAND_IN_PATH, std::vector<std::string>{"--socket", socket().string(), "--retry-ms", "100"},
            root_.path());
        ASSERT_TRUE(satellite_->waitForLine("version Orvanta")) << logText() << satellite_->errors;
        ASSERT_TRUE(waitFor([&] { return logCount("Connection is from the satellite tool") == 1; })) << logText();
        ASSERT_TRUE(waitFor([&] { return console_.isConnected(); })) << satellite_->errors;
    }

    // The first message after the `from`-th whose endPoint is `endPoint`, waited for.
    std::optional<Json> waitForMessage(std::string_view endPoint, std::size_t from = 0)
    {
        std::optional<Json> found;
        waitFor([&] {
            const auto messages = console_.messages();
            for (std::size_t i = from; i < messages.size(); ++i) {
                Json message = Json::parse(messages[i]);
                if (message["endPoint"] == endPoint) {
                    found = std::move(message);
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // ---- the definitions ----
    // Installs version 1 and routes the mirror names to a local mirror; false when the build has no
    // development keys to sign with.
    bool prepareDefinitions()
    {
        const DevelopmentKeys keys;
        if (!keys.available())
            return false;
        signer_.emplace(work_ / "signer", keys.privateKey);
        files_.emplace(*signer_, keys.definitionsKeyText);
        fs::create_directories(paths_.engineDatabases());
        fs::copy_file(files_->container("Orvanta", 1), paths_.engineDatabases() / "Orvanta.cud");
        fs::copy_file(files_->definitionsPlist(1), paths_.engineDatabases() / "Orvanta.database");
        signer_->writeSignatureFile(paths_.engineDatabases() / "Orvanta.database");

        mirror_ = startRoutedMirror(paths_);
        return true;
    }
    void publish(int version)
    {
        mirror_->writeFile(fs::path(kVersionPath).relative_path().string(),
                           ov::testing::DefinitionsFiles::versionFileText(version, version));
        files_->publish(mirror_->root(), kPlistPath, files_->definitionsPlist(version));
        files_->publish(mirror_->root(), kProductPath, files_->container("Orvanta", version));
    }

    Paths paths_{root_.path()};
    ConsoleServer console_;
    ov::testing::TempDir work_{"ovsatd"};
    std::optional<ov::testing::DsaSigner> signer_;
    std::optional<ov::testing::DefinitionsFiles> files_;
    std::unique_ptr<ov::testing::MirrorServer> mirror_;
    std::unique_ptr<Program> satellite_;
};

TEST_F(SatelliteDaemonTest, TheConsoleStartsAnUpdateAndHearsOfItsEnd)
{
    if (!prepareDefinitions())
        GTEST_SKIP() << "the build has no development keys to sign definitions with";
    publish(2);
    startDaemon();
    startSatellite();

    ASSERT_TRUE(console_.send(R"({"endPoint":"startUpdate","consoleUUID":"U-1"})"));
    const auto acknowledgement = waitForMessage("startUpdate");
    ASSERT_TRUE(acknowledgement) << logText();
    EXPECT_EQ(acknowledgement->at("result"), Json::parse(R"({"started":true})"));
    EXPECT_TRUE(acknowledgement->at("consoleUUID").is_null());
    const auto complete = waitForMessage("updateComplete");
    ASSERT_TRUE(complete) << logText();
    EXPECT_EQ(complete->at("params"), Json::parse(R"({"status":"success","error":null})"));
    EXPECT_EQ(complete->at("machineUUID"), Json(*OVUtils::getMachineUUID()));
    EXPECT_TRUE(satellite_->waitForLine("update answered 1"));

    // The update's record, from the daemon's store, and the version it installed.
    const std::size_t before = console_.messages().size();
    ASSERT_TRUE(console_.send(R"({"endPoint":"getUpdateLogs","consoleUUID":"L-1"})"));
    const auto logs = waitForMessage("getUpdateLogs", before);
    ASSERT_TRUE(logs);
    ASSERT_FALSE(logs->at("result").at("logs").empty());
    const Json& last = logs->at("result").at("logs").back();
    EXPECT_EQ(last["result"], "success");
    EXPECT_EQ(last["version"], "2.2");
    ASSERT_TRUE(console_.send(R"({"endPoint":"requestDeviceInfo"})"));
    const auto device = waitForMessage("requestDeviceInfo");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->at("result").at("device").at("dbVersion"), "2.2");

    // An update that changes nothing is reported too, as already up to date.
    const std::size_t second = console_.messages().size();
    ASSERT_TRUE(console_.send(R"({"endPoint":"startUpdate"})"));
    const auto again = waitForMessage("updateComplete", second);
    ASSERT_TRUE(again) << logText();
    EXPECT_EQ(again->at("params").at("status"), "alreadyUpToDate");
}

TEST_F(SatelliteDaemonTest, AStartScanRequestIsHandedToTheDaemon)
{
    startDaemon();
    startSatellite();
    ASSERT_TRUE(console_.send(R"({"endPoint":"startScan","consoleUUID":"S-1"})"));
    const auto answer = waitForMessage("startScan");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at("consoleUUID"), "S-1");
    EXPECT_EQ(answer->at("result").at("started"), true);
    EXPECT_TRUE(satellite_->waitForLine("scan request sent"));
}

// The satellite is told of every system scan's end, also of one another client started (here one
// without definitions, which finds nothing).
TEST_F(SatelliteDaemonTest, ASystemScanAnotherClientStartedIsReported)
{
    startDaemon();
    startSatellite();
    auto other = connect();
    ASSERT_TRUE(protocols::HelperToolProxy(*other).runSystemScanFromCallerApp("Orvanta"));
    const auto complete = waitForMessage("scanComplete");
    ASSERT_TRUE(complete) << logText();
    EXPECT_TRUE(complete->at("consoleUUID").is_null());
    EXPECT_TRUE(complete->at("params").at("error").is_null());
    EXPECT_EQ(complete->at("params").at("status"), "ok");
}

}  // namespace
}  // namespace ov::cli
