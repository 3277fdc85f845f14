#include "scanning/EngineInstallation.h"

#include "platform/process/Process.h"
#include "platform/security/codesign/CodeSignature.h"
#include "platform/session/UserDatabase.h"
#include "scanning/ScanTargetWalk.h"
#include "scanning/tests/ScanningTestSupport.h"
#include "testsupport/EngineFixture.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace ov {
namespace {

namespace fs = std::filesystem;
using testing::EngineFixture;
using testing::TempDir;

mode_t modeOf(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

process::RunResult run(const fs::path& program, std::vector<std::string> arguments)
{
    process::LaunchSpec spec;
    spec.program = program;
    spec.arguments = std::move(arguments);
    spec.environment = {"PATH=/usr/bin:/bin"};
    spec.timeLimit = std::chrono::seconds(60);
    auto result = process::run(std::move(spec));
    EXPECT_TRUE(result.has_value());
    return result ? *result : process::RunResult{};
}

TEST(EngineInstallationTest, LaysOutProgramsConfigurationAndDatabaseFolder)
{
    TempDir root("ovin");
    const EngineInstallation installation{Paths(root.path())};
    ASSERT_TRUE(layOutEngineInstallation(installation, {testing::engineLauncherForTesting(), "1.4.6"}));
    const auto kept = root.writeFile("usr/local/Orvanta3/share/clamav/daily.cvd", "database");

    // Laying it out again (an engine update) keeps the databases.
    ASSERT_TRUE(layOutEngineInstallation(installation, {testing::engineLauncherForTesting(), "1.4.7"}));
    EXPECT_EQ(testing::readFile(kept), "database");

    for (const fs::path& program : {installation.clamscan(), installation.clamdscan(), installation.sigtool(),
                                    installation.clamd()}) {
        SCOPED_TRACE(program.string());
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(program)));
        EXPECT_EQ(modeOf(program), 0755U);
    }
    for (const fs::path& folder : {installation.prefix(), installation.databases()})
        EXPECT_EQ(modeOf(folder), 0755U);
    EXPECT_EQ(modeOf(installation.paths().engineEtc()), 0775U);
    EXPECT_EQ(modeOf(installation.clamdConfiguration()), 0664U);

    // freshclam is a stub of the engine account that refuses to run, for root as for anyone.
    struct stat stub {};
    ASSERT_EQ(::lstat(installation.freshclam().c_str(), &stub), 0);
    EXPECT_EQ(stub.st_mode & 07777, 04755U);
    EXPECT_EQ(stub.st_uid, session::userNamed("clamav")->uid);
    EXPECT_EQ(stub.st_gid, 0U);
    EXPECT_FALSE(fs::exists(codesign::signaturePathFor(installation.freshclam())));
    const auto refused = run(installation.freshclam(), {"--datadir=" + root.path().string()});
    EXPECT_EQ(refused.termination, (process::Termination{.exited = true, .exitCode = 1}));
    EXPECT_NE(refused.standardError.find("freshclam is not used by Orvanta"), std::string::npos);
    EXPECT_EQ(installation.clamscan(), root.path() / "usr/local/Orvanta3/bin/clamscan");
    EXPECT_EQ(installation.clamd(), root.path() / "usr/local/Orvanta3/sbin/clamd");
    EXPECT_EQ(testing::readFile(installation.versionFile()), "1.4.7\n");

    const std::string configuration = testing::readFile(installation.clamdConfiguration());
    EXPECT_NE(configuration.find("\nLocalSocket " + (root.path() / "run/orvanta/clamd.socket").string() + "\n"),
              std::string::npos);
    EXPECT_EQ(configuration.find("/tmp/clamd"), std::string::npos);
    EXPECT_NE(configuration.find("\nDatabaseDirectory " + installation.databases().string() + "\n"), std::string::npos);
    EXPECT_NE(configuration.find("\nTemporaryDirectory " + installation.temporaryFolder().string() + "\n"),
              std::string::npos);
    EXPECT_EQ(modeOf(installation.temporaryFolder()), 0700U);
    EXPECT_TRUE(configuration.ends_with("\n#OrvantaExcludeMarker do not delete\n"));
    // The largest recursion limit the daemon and its client take, and names with control
    // characters left to the runner, before the block that the users' settings rewrite.
    EXPECT_NE(configuration.find("\nMaxDirectoryRecursion 2147483647\n"), std::string::npos);
    EXPECT_LT(configuration.find("\nExcludePath [[:cntrl:]]\n"), configuration.find("#OrvantaExcludeMarker"));
    EXPECT_TRUE(configurationExcludesControlCharacters(configuration));

    TempDir odd("ovin");
    const EngineInstallation broken{Paths(odd.path() / "a\nb")};
    EXPECT_FALSE(layOutEngineInstallation(broken, {testing::engineLauncherForTesting(), "1"}));
}

TEST(EngineInstallationTest, EveryLauncherCopyCarriesASignatureThatVerifies)
{
    TempDir root("ovin");
    const EngineInstallation installation{Paths(root.path())};
    ASSERT_TRUE(layOutEngineInstallation(installation, {testing::engineLauncherForTesting(), "1.4.6"}));
    for (const fs::path& program : {installation.clamscan(), installation.clamdscan(), installation.sigtool(),
                                    installation.clamd()}) {
        SCOPED_TRACE(program.string());
        EXPECT_EQ(modeOf(codesign::signaturePathFor(program)), 0644U);
        const auto verified = codesign::verifyFile(program);
        ASSERT_TRUE(verified) << verified.error().reason;
        EXPECT_TRUE(codesign::satisfiesRequirement(*verified));
    }

    // A launcher without its signature is not laid out: its copies could never pass a check.
    TempDir unsigned_("ovin");
    const fs::path bare = unsigned_.path() / "launcher";
    fs::copy_file(testing::engineLauncherForTesting(), bare);
    const auto refused = layOutEngineInstallation(EngineInstallation{Paths(unsigned_.path() / "root")}, {bare, "1"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ENOENT) << refused.error().reason;
}

TEST(EngineInstallationTest, LaunchersAddTheInstallationsPartsOnlyWhenTheCallerNamesNone)
{
    EngineFixture engine(testing::layOutProductEngine);
    const EngineInstallation installation{Paths(engine.root())};
    TempDir files("ovlf");
    const auto infected = files.writeFile("first.txt", std::string(testing::kTestMarker));
    // A database of the second signature only.
    testing::ContainerSpec other;
    other.files = {{"Orvanta.ndb", testing::ndbText({{std::string(testing::kSecondSignatureName),
                                                      std::string(testing::kSecondMarker)}})}};
    const fs::path otherDatabase = files.path() / "other";
    testing::buildSignatureContainer(otherDatabase, other);

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int exitCode;
    };
    const std::vector<Case> cases = {
        {"installation databases", {"--no-summary", "--", infected.string()}, 1},
        {"caller's --database only", {"--no-summary", "--database=" + otherDatabase.string(), infected.string()}, 0},
        {"caller's -d only", {"--no-summary", "-d", otherDatabase.string(), infected.string()}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run(installation.clamscan(), c.arguments);
        EXPECT_EQ(result.termination, (process::Termination{.exited = true, .exitCode = c.exitCode}))
            << result.standardOutput << result.standardError;
    }

    // The daemon runs as the system's clamd under the launcher's path, with the configuration.
    engine.startClamd();
    const std::string pid = std::to_string(engine.clamdPid());
    EXPECT_EQ(fs::read_symlink("/proc/" + pid + "/exe"), fs::path("/usr/sbin/clamd"));
    const std::string commandLine = testing::readFile("/proc/" + pid + "/cmdline");
    EXPECT_EQ(commandLine, installation.clamd().string() + '\0' + "--config-file=" +
                               installation.clamdConfiguration().string() + '\0');
    const auto client = run(installation.clamdscan(), {"--no-summary", "--fdpass", infected.string()});
    EXPECT_EQ(client.termination.exitCode, 1) << client.standardOutput << client.standardError;
    EXPECT_NE(client.standardOutput.find(std::string(testing::kTestSignatureName)), std::string::npos);
    engine.stopClamd();

    // A copy under a name it does not know refuses to run anything.
    const fs::path stranger = installation.paths().engineBin() / "clamstranger";
    fs::copy_file(installation.clamscan(), stranger);
    const auto refused = run(stranger, {});
    EXPECT_EQ(refused.termination.exitCode, 127);
    EXPECT_NE(refused.standardError.find("does not know the engine program clamstranger"), std::string::npos);
}

}  // namespace
}  // namespace ov
