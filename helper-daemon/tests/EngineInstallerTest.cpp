// The engine installer of the daemon as it is installed: the daemon's test build and the engine
// archive installed under a private root with `cmake --install` (DESTDIR), the daemon run from
// there with the direct services backend, and this test program as its caller. The old
// installation is laid out with the test signatures as its databases; the archives offered are
// the built one, copies of it tampered with, and archives made here and signed with the build's
// development key, which the daemon has built in.
#include "helper-daemon/EngineInstaller.h"
#include "platform/security/codesign/CodeSignature.h"
#include "scanning/EngineArchive.h"
#include "scanning/EngineInstallation.h"
#include "scanning/EngineUnit.h"
#include "testsupport/DaemonEngine.h"
#include "testsupport/DaemonTestSupport.h"
#include "testsupport/DsaSigner.h"
#include "testsupport/EngineFixture.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ov {
namespace {

namespace fs = std::filesystem;
using daemon_test::Program;
using daemon_test::waitFor;

constexpr const char* kAgentLabel = OV_TEST_VENDOR_PREFIX ".Orvanta.UI-Helper";

// A member of an archive made here: its name, its bytes, its Unix mode.
struct Member {
    std::string name;
    std::string bytes;
    mode_t mode = S_IFREG | 0644;
};

class EngineInstallerTest : public daemon_test::HelperToolTest {
protected:
    void SetUp() override
    {
        HelperToolTest::SetUp();
        daemon_test::installComponents(OV_CMAKE_COMMAND, OV_BUILD_DIR, root_.path(), {"helper-daemon-test-build", "engine"});
        if (HasFatalFailure())
            return;
        archive_ = root_ / "usr/local/share/orvanta" / std::string(kEngineArchiveFileName);
        ASSERT_TRUE(fs::exists(engineArchiveSignaturePath(archive_)));
        ASSERT_TRUE(daemon_test::installEngineWithTestSignatures(paths_));
        oldDatabases_ = databaseNames();
        ASSERT_FALSE(oldDatabases_.empty());
        std::ofstream(installation_.prefix() / "old-marker") << "old";
        fs::create_directories(root_ / "offer");
    }

    void TearDown() override
    {
        // The engine daemon the test or the installer started ends with the test.
        (void)makeEngineServiceManager(paths_)->stopUnit(engineUnit(paths_));
    }

    void startInstalledDaemon(const std::vector<std::string>& environment = {})
    {
        startDaemon(environment, root_ / "usr/local/libexec/orvanta/OrvantaHelperTool");
    }

    // One install request and its answer: the error code, or 0 for none.
    std::int64_t install(xpc::Connection& connection, std::optional<fs::path> archive, bool keep)
    {
        return awaitErrorCode(kEngineInstallerErrorDomain, [&](auto onAnswer) {
            protocols::HelperToolProxy(connection).installScanningEngineFromURL(archive, keep, std::move(onAnswer));
        });
    }

    // A ZIP archive of `members` at offer/<name>/engine.zip, signed with the build's key.
    fs::path offer(const std::string& name, const std::vector<Member>& members)
    {
        const fs::path archive = root_ / "offer" / name / "engine.zip";
        fs::create_directories(archive.parent_path());
        int error = 0;
        zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        EXPECT_TRUE(zip);
        for (const Member& member : members) {
            zip_source_t* source = zip_source_buffer(zip, member.bytes.data(), member.bytes.size(), 0);
            const zip_int64_t index = zip_file_add(zip, member.name.c_str(), source, ZIP_FL_ENC_UTF_8);
            EXPECT_GE(index, 0) << member.name << ": " << zip_strerror(zip);
            EXPECT_EQ(zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                                       static_cast<zip_uint32_t>(member.mode) << 16),
                      0);
        }
        EXPECT_EQ(zip_close(zip), 0);
        sign(archive);
        return archive;
    }

    void sign(const fs::path& archive)
    {
        testing::DsaSigner signer(archive.parent_path(), fs::path(ORVANTA_TEST_KEYS_DIR) / "development-dsa-private.pem");
        signer.writeSignatureFile(archive);
    }

    std::set<std::string> databaseNames() const
    {
        std::set<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(installation_.databases(), error))
            names.insert(entry.path().filename().string());
        return names;
    }

    // The old installation as SetUp left it.
    void expectOldInstallation()
    {
        EXPECT_TRUE(fs::exists(installation_.prefix() / "old-marker"));
        EXPECT_EQ(testing::readFile(installation_.versionFile()), "1.4.6\n");
        EXPECT_EQ(databaseNames(), oldDatabases_);
        for (const auto& entry : fs::directory_iterator(root_ / "usr/local"))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".Orvanta3-install")) << entry.path();
    }

    // A process running a program of the installation.
    std::unique_ptr<Program> stray()
    {
        fs::copy_file("/bin/sleep", installation_.prefix() / "bin/stray", fs::copy_options::overwrite_existing);
        auto program = std::make_unique<Program>(installation_.prefix() / "bin/stray", std::vector<std::string>{"60"},
                                                 root_.path());
        return program;
    }

    const Paths paths_{root_.path()};
    const EngineInstallation installation_{paths_};
    fs::path archive_;
    std::set<std::string> oldDatabases_;
};

// The built archive replaces the installation: first keeping the databases, with the engine
// daemon answering on them afterwards, then without them. Everything running from the old
// installation ends, and the agent's unit file and autostart entry go.
TEST_F(EngineInstallerTest, TheBuiltArchiveReplacesTheInstallationKeepingTheDatabasesWhenAsked)
{
    const auto engineManager = makeEngineServiceManager(paths_);
    ASSERT_TRUE(engineManager->startUnit(engineUnit(paths_)));
    ASSERT_TRUE(waitFor([&] { return testing::clamdAnswers(installation_.clamdSocket()); })) << "the old engine daemon runs";
    auto running = stray();
    for (const fs::path& agent : {paths_.userUnit(kAgentLabel), paths_.systemAutostartEntry(kAgentLabel)}) {
        fs::create_directories(agent.parent_path());
        std::ofstream(agent) << "[Unit]\n";
    }
    startInstalledDaemon();
    auto connection = connect();
    auto app = client("Orvanta", "Received connection from main app");
    auto agent = client("Orvanta UI Helper", "Received connection from menu item");
    const auto keepAlives = [](const Program& program) {
        return std::count_if(program.lines.begin(), program.lines.end(), [](const std::string& line) {
            return line.starts_with("callback updateProgressForDefsUpdateWithPercentDone:andMessage: 0  t=");
        });
    };

    EXPECT_EQ(install(*connection, archive_, true), 0) << logText();
    // After the stops, the databases and the swap, and at the end: to the main application alone.
    EXPECT_TRUE(waitFor([&] { return keepAlives(*app) == 4; })) << keepAlives(*app);
    EXPECT_EQ(keepAlives(*agent), 0);
    EXPECT_TRUE(waitFor([&] { return running->ended.has_value(); })) << "the program of the old installation ended";
    EXPECT_FALSE(fs::exists(installation_.prefix() / "old-marker"));
    EXPECT_EQ(databaseNames(), oldDatabases_) << "the databases were kept";
    std::ifstream version(fs::path(OV_SOURCE_DIR) / "scanning/resources/Orvanta_Scanning_Engine_version.txt");
    std::string bundled;
    std::getline(version, bundled);
    EXPECT_EQ(testing::readFile(installation_.versionFile()), bundled + "\n");
    for (const fs::path& program : {installation_.clamscan(), installation_.clamdscan(), installation_.sigtool(),
                                    installation_.clamd()}) {
        SCOPED_TRACE(program.string());
        EXPECT_TRUE(codesign::verifyFile(program)) << "each program came with its signature";
        struct stat info {};
        ASSERT_EQ(::stat(program.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0755u);
        EXPECT_EQ(info.st_uid, 0u);
    }
    struct stat freshclam {};
    ASSERT_EQ(::stat(installation_.freshclam().c_str(), &freshclam), 0);
    EXPECT_EQ(freshclam.st_mode & 07777, 04755u);
    EXPECT_EQ(freshclam.st_uid, ::getpwnam("clamav")->pw_uid);
    const std::string configuration = installation_.clamdConfigurationText();
    EXPECT_EQ(testing::readFile(installation_.clamdConfiguration()).substr(0, configuration.size()), configuration)
        << "the configuration names this root's places";
    const fs::path unit = paths_.systemUnit(OV_TEST_VENDOR_PREFIX ".Orvanta.Engine");
    EXPECT_NE(testing::readFile(unit).find("ExecStart=/usr/local/Orvanta3/sbin/clamd"), std::string::npos);
    EXPECT_FALSE(fs::exists(installation_.prefix() / unit.filename())) << "the unit file moved out";
    EXPECT_NE(testing::readFile(paths_.logs() / kClamdErrorLogName).find(std::string(kEngineReinstallLine) + "\n"),
              std::string::npos);
    for (const fs::path& agent : {paths_.userUnit(kAgentLabel), paths_.systemAutostartEntry(kAgentLabel)})
        EXPECT_FALSE(fs::exists(agent)) << agent;
    EXPECT_TRUE(waitFor([&] { return testing::clamdAnswers(installation_.clamdSocket()); }))
        << "the new engine daemon answers PING\n" << testing::readFile(paths_.logs() / kClamdErrorLogName);
    for (const auto& entry : fs::directory_iterator(root_ / "usr/local"))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".Orvanta3-install")) << entry.path();

    EXPECT_EQ(install(*connection, archive_, false), 0) << logText();
    EXPECT_TRUE(databaseNames().empty()) << "the old databases went with the old installation";
    EXPECT_TRUE(codesign::verifyFile(installation_.clamd()));
}

// What is not the product's signed archive, or not a safe one, changes nothing: nothing is stopped
// and the old installation stays as it was.
TEST_F(EngineInstallerTest, ArchivesThatAreNotSignedOrNotSafeChangeNothing)
{
    const fs::path unsigned_ = root_ / "offer/unsigned/engine.zip";
    fs::create_directories(unsigned_.parent_path());
    fs::copy_file(archive_, unsigned_);
    const fs::path tampered = root_ / "offer/tampered/engine.zip";
    fs::create_directories(tampered.parent_path());
    fs::copy_file(archive_, tampered);
    fs::copy_file(engineArchiveSignaturePath(archive_), engineArchiveSignaturePath(tampered));
    {
        std::fstream bytes(tampered, std::ios::in | std::ios::out | std::ios::binary);
        bytes.seekp(static_cast<std::streamoff>(fs::file_size(tampered) / 2));
        bytes.put('\x5a');
    }
    struct Case {
        const char* name;
        std::optional<fs::path> archive;
        std::int64_t code;
    };
    const Case cases[] = {
        {"no path", std::nullopt, 9},
        {"nothing there", root_ / "offer/missing/engine.zip", 4},
        {"no signature", unsigned_, 5},
        {"tampered with", tampered, 5},
        {"a member above the folder", offer("dots", {{"Orvanta3/bin/x", "x"}, {"../x", "x"}}), 6},
        {"an absolute member", offer("absolute", {{"Orvanta3/bin/x", "x"}, {"/x", "x"}}), 6},
        {"a link", offer("link", {{"Orvanta3/bin/x", "x"}, {"Orvanta3/bin/link", "/etc/passwd", S_IFLNK | 0777}}), 6},
        {"a member outside the installation's folder", offer("outside", {{"Orvanta3/bin/x", "x"}, {"etc/x", "x"}}), 6},
        {"no installation folder", offer("no-folder", {{"Orvanta3", "a file"}}), 7},
    };
    auto running = stray();
    startInstalledDaemon();
    auto connection = connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(install(*connection, c.archive, true), c.code) << logText();
        expectOldInstallation();
        EXPECT_FALSE(fs::exists(root_ / "usr/local/x") || fs::exists(root_ / "usr/local/etc/x"));
        dispatch::drainMainQueueForTesting();
        EXPECT_FALSE(running->ended) << "nothing was stopped";
    }
    EXPECT_NE(logText().find("Sorry, we don't trust this new scanning engine"), std::string::npos);
}

// An unpack that takes longer than the limit ends with code 10 and changes nothing.
TEST_F(EngineInstallerTest, AnUnpackPastTheTimeLimitChangesNothing)
{
    const fs::path slow = offer("slow", {{"Orvanta3/share/big", std::string(std::size_t{64} << 20, '\0')},
                                         {"Orvanta3/bin/x", "x"}});
    auto running = stray();
    startInstalledDaemon({"ORVANTA_TEST_ENGINE_UNPACK_LIMIT_MS=1"});
    auto connection = connect();
    EXPECT_EQ(install(*connection, slow, true), 10) << logText();
    expectOldInstallation();
    EXPECT_NE(logText().find("Unpack engine timed out"), std::string::npos);
    dispatch::drainMainQueueForTesting();
    EXPECT_FALSE(running->ended) << "nothing was stopped";
}

}  // namespace
}  // namespace ov
