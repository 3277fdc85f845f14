// Quarn against the real daemon in foreground mode under the test's root: the version, the
// satellite mode against the test console and the certificate, pruning the daemon's store,
// definitions updates from the local mirror and from containers, the quick scan as the daemon
// answers it, and the ends of the connection.
#include "cli/tests/QuarnTestSupport.h"

#include "foundation/logstore/OVLogger.h"
#include "foundation/OVUtils.h"
#include "helper-daemon/DefsUpdateService.h"
#include "platform/paths/Paths.h"
#include "platform/plist/PropertyList.h"
#include "platform/plist/Value.h"
#include "platform/security/authorization/ExternalForm.h"
#include "testsupport/Command.h"
#include "testsupport/ConsoleServer.h"
#include "testsupport/ContainerBuilder.h"
#include "testsupport/DaemonEngine.h"
#include "testsupport/DaemonDefinitionsMirror.h"
#include "testsupport/EngineFixture.h"
#include "testsupport/SignedDefinitions.h"
#include "testsupport/TempDir.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ov::cli_test {
namespace {

namespace fs = std::filesystem;
using daemon_test::DaemonDefinitionsMirror;
using daemon_test::DevelopmentKeys;
using daemon_test::waitFor;
using Json = nlohmann::json;

Data ownForm()
{
    auto form = authorization::makeExternalFormForThisProcess();
    EXPECT_TRUE(form);
    return form ? Data(form->begin(), form->end()) : Data();
}

class QuarnDaemonTest : public QuarnTest {
protected:
    ov::testing::TempDir work_{"ovqd"};
};

TEST_F(QuarnDaemonTest, VersionInAnyCaseAndTheSatelliteWords)
{
    startDaemon();
    for (const char* word : {"--version", "--VERSION"}) {
        SCOPED_TRACE(word);
        const QuarnRun run = runQuarn({word});
        ASSERT_EQ(run.records.size(), 1u) << run.text();
        EXPECT_TRUE(run.records[0].starts_with("Orvanta 3.5(9317)/")) << run.records[0];
        EXPECT_EQ(run.status, 0);
    }
    // A later unknown word ends the walk, whatever was sent before it.
    const QuarnRun unknown = runQuarn({"--version", "--Bogus"});
    EXPECT_TRUE(unknown.has("Unknown command --bogus")) << unknown.text();
    EXPECT_EQ(unknown.status, 1);

    // The satellite's own words end the walk as any command does when an unknown word follows.
    const QuarnRun later = runQuarn({"--satellite", "--bogus"});
    EXPECT_EQ(later.records, (std::vector<std::string>{"Not launching HTTPS server", "Unknown command --bogus"}));
    EXPECT_EQ(later.status, 1);
}

// Quarn in satellite mode is the satellite library's client: it connects to the test console named
// by the global settings, is filed by the daemon as the satellite (root asks), answers the
// console's device request with its own version and carries out a startScan through the daemon.
TEST_F(QuarnDaemonTest, TheSatelliteModeServesTheConsole)
{
    ov::testing::ConsoleServer console;
    const Paths paths(root_.path());
    fs::create_directories(paths.settings());
    OVUtils::setGlobalPrefsValue(Value(console.address()), "ManagementConsoleURL", paths);
    OVUtils::setGlobalPrefsValue(Value(console.caFile().string()), "ManagementConsoleCAFile", paths);
    startDaemon();
    auto quarn = startQuarn({"--satellite"});
    ASSERT_TRUE(waitFor([&] { return console.isConnected() || quarn->ended.has_value(); })) << quarn->errors;
    ASSERT_FALSE(quarn->ended) << resultOf(*quarn).text();
    ASSERT_TRUE(waitFor([&] { return logCount("Connection is from the satellite tool") == 1; })) << logText();
    EXPECT_EQ(recordsOf(quarn->output).front(), "Not launching HTTPS server");

    const auto answerTo = [&](std::string request, std::string_view endPoint) {
        std::optional<Json> found;
        const std::size_t from = console.messages().size();
        EXPECT_TRUE(console.send(std::move(request)));
        waitFor([&] {
            const auto messages = console.messages();
            for (std::size_t i = from; i < messages.size() && !found; ++i)
                if (Json message = Json::parse(messages[i]); message["endPoint"] == endPoint)
                    found = std::move(message);
            return found.has_value();
        });
        return found;
    };
    const auto device = answerTo(R"({"endPoint":"requestDeviceInfo","consoleUUID":"D-1"})", "requestDeviceInfo");
    ASSERT_TRUE(device) << quarn->errors;
    EXPECT_EQ(device->at("consoleUUID"), "DrassenServer");
    EXPECT_EQ(device->at("result").at("device").at("version"), "3.4");

    const auto scan = answerTo(R"({"endPoint":"startScan","consoleUUID":"S-1"})", "startScan");
    ASSERT_TRUE(scan) << quarn->errors;
    EXPECT_EQ(scan->at("result").at("started"), true);
    // The request reached the daemon's system scan, which ends at once here: this root holds no
    // definitions.
    ASSERT_TRUE(waitFor([&] { return logCount("Unable to read Orvanta System Infection Definitions file") > 0; }))
        << logText();
    EXPECT_FALSE(quarn->ended) << "in satellite mode the daemon's answers end nothing";
}

// --generate-cert is the satellite library's generator under the product's folders: the three
// files for the host's address, or its status 255 when the certificate folder is missing.
TEST_F(QuarnDaemonTest, TheCertificateIsTheGeneratorsWithItsStatus)
{
    const Paths paths(root_.path());
    const fs::path folder = paths.ostrellCertificates();
    struct Case {
        const char* name;
        bool folderExists;
        int status;
    };
    for (const Case& c : {Case{"the folder exists", true, 0}, Case{"no certificate folder", false, 255}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        if (c.folderExists)
            fs::create_directories(folder);
        const QuarnRun run = runQuarn({"--generate-cert"});
        if (!run.records.front().starts_with("IPv4 address: ")) {
            EXPECT_EQ(run.records, (std::vector<std::string>{"No IPv4 address other than 127.0.0.1 to make the "
                                                             "certificate for"}));
            EXPECT_EQ(run.status, 1);
            GTEST_SKIP() << "this host has no IPv4 address other than 127.0.0.1";
        }
        const std::string address = run.records.front().substr(std::string_view("IPv4 address: ").size());
        ASSERT_GE(run.records.size(), 2u) << run.text();
        // The generator's own messages are plain lines, so they stand in the same record.
        EXPECT_TRUE(run.records[1].starts_with("Generating HTTPS certs")) << run.text();
        EXPECT_EQ(run.status, c.status) << run.text();
        if (!c.folderExists) {
            EXPECT_TRUE(run.has("Error cant open pkcs12 certificate file for writing.")) << run.text();
            EXPECT_FALSE(fs::exists(folder)) << "the folder is not created";
            continue;
        }
        const std::string subject = ov::testing::runCommand(
            {"openssl", "x509", "-in", (folder / "satelliteCert.pem").string(), "-noout", "-subject"});
        EXPECT_NE(subject.find("O = Orvanta Satellite, CN = " + address), std::string::npos) << subject;
        for (const char* name : {"satelliteKey.pem", "SatelliteP12.p12"}) {
            struct stat info {};
            ASSERT_EQ(::lstat((folder / name).c_str(), &info), 0) << name;
            EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
        }
    }
}

TEST_F(QuarnDaemonTest, AProgramTheDaemonRefusesEndsWithOne)
{
    startDaemon();
    // The same program without its signature beside it.
    const fs::path copy = root_ / "unsigned/Quarn";
    fs::create_directories(copy.parent_path());
    fs::copy_file(QUARN_PATH, copy);
    const QuarnRun run = runQuarn({"--version"}, {}, copy);
    EXPECT_EQ(run.records.back(), "connection invalidated") << run.text();
    EXPECT_EQ(run.status, 1);
}

TEST_F(QuarnDaemonTest, PrunesTheDaemonsStore)
{
    // Records of 200, 60 and 10 days ago, written before the daemon opens the store.
    const double now = Date::now().unixTime();
    {
        OVLoggerOptions options;
        options.storeFile = Paths(root_.path()).logs() / std::string(kLogStoreFileName);
        options.readOnly = false;
        double when = 0;
        options.clock = [&] { return Date::fromUnixTime(when); };
        auto writer = OVLogger::create(std::move(options));
        for (double days : {200.0, 60.0, 10.0}) {
            when = now - days * 86400;
            const auto id = writer->insertScanEventForItem("/home/" + std::to_string(static_cast<int>(days)), "3.5", false);
            writer->updateScanEvent(id, 0, 1);
            bool done = false;
            dispatch::mainQueue().async([&] { done = true; });
            ASSERT_TRUE(waitFor([&] { return done; }));
        }
        writer->saveLogDB();
        dispatch::drainMainQueueForTesting();
    }
    const auto storedPaths = [&] {
        std::vector<std::string> paths;
        auto events = OVLogger::sharedInstanceReadOnlyFromPath(Paths(root_.path()).logs() / std::string(kLogStoreFileName))
                          ->getAllScanEventsAscending(true, std::nullopt, std::nullopt);
        for (const auto& event : events.value_or(std::vector<OVLoggerScanEvent>{}))
            paths.push_back(event.scannedItemPath.value_or(""));
        return paths;
    };
    ASSERT_EQ(storedPaths(), (std::vector<std::string>{"/home/200", "/home/60", "/home/10"}));
    startDaemon();

    const QuarnRun byDefault = runQuarn({"--prune-logs"});
    EXPECT_EQ(byDefault.records, (std::vector<std::string>{"Pruning logs older than 120 days", "Pruning complete."}))
        << byDefault.text();
    EXPECT_EQ(byDefault.status, 0);
    EXPECT_EQ(storedPaths(), (std::vector<std::string>{"/home/60", "/home/10"}));

    // The words after the day count are not read.
    const QuarnRun thirty = runQuarn({"--PRUNE-LOGS", "30", "--bogus"});
    EXPECT_EQ(thirty.records, (std::vector<std::string>{"Pruning logs older than 30 days", "Pruning complete."}))
        << thirty.text();
    EXPECT_EQ(thirty.status, 0);
    EXPECT_EQ(storedPaths(), (std::vector<std::string>{"/home/10"}));
}

// The daemon takes the request (it logs it) and announces no system scan's end here: Quarn waits
// for that end, printing the other clients' scans as they end.
TEST_F(QuarnDaemonTest, AQuickScanWaitsForItsEndAndFollowsOtherScans)
{
    const auto engine = daemon_test::installEngineWithTestSignatures(Paths(root_.path()));
    ASSERT_TRUE(engine) << engine.error().reason;
    const fs::path infected = root_.writeFile("tree/infected.bin", std::string("x") + std::string(ov::testing::kTestMarker));
    // The system scan's one definition runs a command (once for each user of the machine) that
    // waits the first time on a named pipe for as long as the test holds it open.
    const fs::path gate = root_ / "gate";
    const fs::path passed = root_ / "passed";
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    const std::string command =
        "[ -e '" + passed.string() + "' ] || { cat '" + gate.string() + "'; : > '" + passed.string() + "'; }";
    const Dictionary gated{{"MalwareID", Value("3")},
                           {"MalwareDetails", Value(Dictionary{{"MalwareName", Value("Gate")},
                                                               {"Dynamic Files to Remove",
                                                                Value(Array{Value(Dictionary{{"command", Value(command)}})})}})}};
    if (!daemon_test::writeSignedDefinitions(OVDefinitionsFile::builtIn(Paths(root_.path())),
                                             Dictionary{{"MalwareDefs", Value(Array{Value(gated)})}}, work_.path()))
        GTEST_SKIP() << "the build has no development keys to sign definitions with";
    startDaemon();

    auto quarn = startQuarn({"--quick-scan"});
    ASSERT_TRUE(waitFor([&] { return logCount("Connection is NOT from the satellite tool") == 1; })) << logText();
    int writer = -1;
    ASSERT_TRUE(waitFor([&] { return (writer = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }))
        << logText();

    auto connection = connect();
    auto answer = await<std::optional<Error>>([&](auto onAnswer) {
        protocols::HelperToolProxy(*connection)
            .runScan("DragDrop", "", {infected.parent_path().string()}, false, {}, {}, false, std::nullopt, false,
                     true, false, std::nullopt, "tests", ownForm(), std::move(onAnswer));
    });
    ASSERT_TRUE(answer && !std::get<0>(*answer)) << logText();
    ASSERT_TRUE(quarn->waitForLine("Finished Scan DragDrop with status 1")) << logText();
    EXPECT_FALSE(quarn->ended) << "a quick scan waits for the system scan's end";
    ::close(writer);
    const QuarnRun run = waitForEnd(*quarn);
    EXPECT_TRUE(quarn->hasLine("Quick Scan clean")) << quarn->output;
    EXPECT_EQ(run.status, 0);
}

class QuarnUpdateTest : public QuarnDaemonTest {
protected:
    void SetUp() override
    {
        QuarnDaemonTest::SetUp();
        if (!DevelopmentKeys().available())
            GTEST_SKIP() << "the build has no development signing key";
        ::chmod(root_.path().c_str(), 0755);
        mirror_ = std::make_unique<DaemonDefinitionsMirror>(root_.path());
        // The containers' password, as the daemon reads it from the global settings.
        ASSERT_TRUE(writePropertyListFile(Paths(root_.path()).settings() / "global.plist",
                                          Value(Dictionary{{std::string(kArchivePasswordKey), Value(kPassword)}}),
                                          PropertyListFormat::Xml));
        startDaemon();
    }

    // A container of the product's database and the plist at `version`, each with its signature.
    fs::path container(int version, const fs::path& file)
    {
        std::vector<ov::testing::ContainerMember> members;
        for (const auto& [name, built] : {std::pair<std::string, fs::path>{"Orvanta.cud", mirror_->product(version)},
                                          {"Orvanta.database", mirror_->plist(version)}}) {
            members.push_back({name, ov::testing::readFile(built), false});
            members.push_back({name + ".signature", mirror_->signature(built), false});
        }
        fs::create_directories(file.parent_path());
        ov::testing::writeContainer(file, members, kPassword);
        return file;
    }

    static constexpr const char* kPassword = "quarn-test-password";
    std::unique_ptr<DaemonDefinitionsMirror> mirror_;
};

TEST_F(QuarnUpdateTest, UpdatesFromTheMirrorAndFromContainers)
{
    mirror_->publish(2, 2);
    const QuarnRun updated = runQuarn({"--update"});
    EXPECT_EQ(updated.records.back(), "Database updated successfully: 2.2") << updated.text() << logText();
    EXPECT_EQ(updated.status, 0);
    const auto progress = std::count_if(updated.records.begin(), updated.records.end(), [](const std::string& record) {
        return record.ends_with("%]\r");
    });
    EXPECT_GT(progress, 0) << "the update's progress, each overwriting the last: " << updated.text();

    const QuarnRun current = runQuarn({"-U"});
    EXPECT_EQ(current.records.back(), "Database already up-to-date: 2.2") << current.text();
    EXPECT_EQ(current.status, 0);

    // A version file announcing a database the mirror does not have: the update fails.
    mirror_->publish(3, 3, false);
    const QuarnRun failed = runQuarn({"--update"});
    EXPECT_TRUE(failed.records.back().starts_with("Error updating virus defs Error Domain=OrvantaHelperTool.DefsUpdater "
                                                  "Code=3 "))
        << failed.text();
    EXPECT_TRUE(failed.records.back().ends_with(". Current version string: 3.2")) << failed.text();
    EXPECT_EQ(failed.status, 5);

    // A container in a folder with capitals: the path is sent as typed, also when --file comes
    // before --update.
    const fs::path good = container(4, root_ / "Containers/Orvanta-Defs.QRNZ");
    const QuarnRun installed = runQuarn({"--file", good.string(), "--update"});
    EXPECT_EQ(installed.records.back(), "Database updated successfully: 4.4") << installed.text() << logText();
    EXPECT_EQ(installed.status, 0);
    EXPECT_EQ(logCount("Unable to open the definitions container"), 0u);

    // One that is not there: the daemon's error code is the status, and nothing is printed.
    const QuarnRun missing = runQuarn({"--update", "--file", (root_ / "Containers/Missing.QRNZ").string()});
    EXPECT_EQ(missing.status, static_cast<int>(kContainerNotOpenedCode)) << missing.text();
    EXPECT_TRUE(std::none_of(missing.records.begin(), missing.records.end(),
                             [](const std::string& record) { return record.starts_with("Database"); }))
        << missing.text();
}

TEST_F(QuarnUpdateTest, AnUpdateAlreadyRunningIsNotStartedAgain)
{
    mirror_->publish(2, 2);
    // The product's database stops coming after a few bytes: the update waits until it ends.
    mirror_->server().setBehaviour(DaemonDefinitionsMirror::kProductPath,
                                   ov::testing::MirrorServer::Behaviour::stallAfter(16));
    auto first = startQuarn({"--update"});
    ASSERT_TRUE(waitFor([&] { return first->output.find("%]\r") != std::string::npos; })) << logText();
    const QuarnRun second = runQuarn({"--update"});
    EXPECT_EQ(second.records.back(), "Ignoring defs update request - one is already in progress") << second.text();
    EXPECT_EQ(second.status, 0);

    // The daemon ends while the first one waits: it is told, and ends with 2.
    ASSERT_TRUE(daemon_->killAndWait());
    const QuarnRun interrupted = waitForEnd(*first);
    EXPECT_EQ(interrupted.records.back(), "Connection interrupted") << interrupted.text();
    EXPECT_EQ(interrupted.status, 2);
}

}  // namespace
}  // namespace ov::cli_test
