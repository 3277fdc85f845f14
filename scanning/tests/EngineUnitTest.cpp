/*
 * Starts the engine daemon through the direct service backend on a freshly laid out installation,
 * waits until its socket answers, then stops it and checks that both the process and the socket
 * are gone.
 */
#include "scanning/EngineUnit.h"

#include "platform/dispatch/Dispatch.h"
#include "platform/process/DetachedProcess.h"
#include "scanning/tests/ScanningTestSupport.h"
#include "testsupport/EngineFixture.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace ov {
namespace {

namespace fs = std::filesystem;

// Without systemd the direct backend runs the installation's own engine daemon, which answers on
// its socket until the backend stops it.
TEST(EngineUnitTest, TheDirectBackendRunsTheInstallationsEngineDaemon)
{
    testing::EngineFixture engine{testing::layOutProductEngine};
    const Paths paths(engine.root());
    const EngineInstallation installation(paths);
    // The run folder takes the pid record read below, and the log folder the clamd error log that
    // is printed if the daemon never answers.
    fs::create_directories(paths.runFolder());
    fs::create_directories(paths.logs());
    const services::Unit unit = engineUnit(paths);
    EXPECT_EQ(unit.name, OV_TEST_VENDOR_PREFIX ".Orvanta.Engine.service");

    services::DirectBackendOptions options;
    options.stateFolder = paths.runFolder();
    options.units = {engineDirectUnit(installation)};
    auto manager = services::makeDirectServiceManager(options);
    ASSERT_TRUE(manager->startUnit(unit));
    // A successful start does not yet mean a listening socket, so the main queue runs until clamd
    // answers or 60 seconds pass.
    ASSERT_TRUE(dispatch::runMainUntil([&] { return testing::clamdAnswers(installation.clamdSocket()); },
                                       std::chrono::seconds(60)))
        << testing::readFile(paths.logs() / kClamdErrorLogName);
    EXPECT_EQ(manager->isUnitRunning(unit), true);
    std::ifstream record(paths.runFolder() / (unit.name + ".pid"));
    pid_t pid = -1;
    record >> pid;
    // The kernel points this link at the binary really executing, which ties the recorded pid to
    // clamd itself.
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), fs::path("/usr/sbin/clamd"));

    ASSERT_TRUE(manager->stopUnit(unit));
    EXPECT_FALSE(process::processStartTime(pid));
    EXPECT_EQ(manager->isUnitRunning(unit), false);
    EXPECT_FALSE(testing::clamdAnswers(installation.clamdSocket()));
}

}  // namespace
}  // namespace ov
