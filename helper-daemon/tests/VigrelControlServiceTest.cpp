// The on-access monitor's control in the real daemon (foreground mode, private root): the engine
// daemon of the root's engine installation on its private socket, real fanotify on the root's
// watched folders, polkit for the switches, and the Full Disk Access probe on real files.
#include "helper-daemon/VigrelControlService.h"

#include "platform/security/authorization/ExternalForm.h"
#include "scanning/EngineInstallation.h"
#include "testsupport/DaemonTestSupport.h"
#include "testsupport/EngineFixture.h"
#include "xpc/HelperToolProtocol.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace ov::protocols;
using namespace ov::daemon_test;

Data ownForm()
{
    auto form = authorization::makeExternalFormForThisProcess();
    EXPECT_TRUE(form);
    return form ? Data(form->begin(), form->end()) : Data();
}

TEST(VigrelCallerTextTest, EveryProductNameBecomesTheMonitorsName)
{
    EXPECT_EQ(vigrelCallerText("Orvanta 1.2(3)/1.4.6 27000"), "Vigrel 1.2(3)/1.4.6 27000");
    EXPECT_EQ(vigrelCallerText("Orvanta Orvanta x"), "Vigrel Vigrel x");
    EXPECT_EQ(vigrelCallerText("OrvantaX 1"), "OrvantaX 1");
}

class VigrelControlTest : public HelperToolTest {
protected:
    void SetUp() override
    {
        HelperToolTest::SetUp();
        ::chmod(root_.path().c_str(), 0755);
        // The machine's users for the probe: one user, whose home is under the root.
        home_ = root_ / "home/probe";
        fs::create_directories(home_);
        root_.writeFile("etc/passwd", "root:x:0:0:root:/root:/bin/sh\nprobe:x:1000:1000::" + home_.string() +
                                          ":/bin/sh\n");
        fs::create_directories(root_ / "tmp");
    }

    void startEngineAndDaemon(std::vector<std::string> environment = {})
    {
        engine_ = std::make_unique<ov::testing::EngineFixture>(root_.path(), [](const fs::path& root) {
            const auto laidOut =
                layOutEngineInstallation(EngineInstallation(Paths(root)), {ORVANTA_TEST_ENGINE_LAUNCHER, "1.4.6"});
            ASSERT_TRUE(laidOut) << laidOut.error().reason;
        });
        engine_->startClamd();
        environment.push_back("ORVANTA_ETC_ROOT=" + (root_ / "etc").string());
        startDaemon(environment);
    }

    std::optional<Error> switchMonitor(xpc::Connection& connection, bool on)
    {
        auto answer = await<std::optional<Error>>([&](auto onAnswer) {
            if (on)
                HelperToolProxy(connection).enableVigrelAuthorization(ownForm(), std::move(onAnswer));
            else
                HelperToolProxy(connection).disableVigrelAuthorization(ownForm(), std::move(onAnswer));
        });
        EXPECT_TRUE(answer);
        return answer ? std::get<0>(*answer) : std::nullopt;
    }

    std::tuple<bool, bool> status(xpc::Connection& connection)
    {
        auto answer = await<bool, bool>([&](auto onAnswer) { HelperToolProxy(connection).getVigrelStatus(std::move(onAnswer)); });
        EXPECT_TRUE(answer);
        return answer ? *answer : std::make_tuple(false, false);
    }

    // Switches the monitor on as root and waits until its streams have started.
    void startMonitor(xpc::Connection& connection)
    {
        const std::size_t before = logCount("configureVigrel == YES whilst trying to re-enable Vigrel");
        ASSERT_FALSE(switchMonitor(connection, true));
        ASSERT_TRUE(waitFor([&] { return logCount("configureVigrel == YES whilst trying to re-enable Vigrel") > before; }))
            << logText();
        EXPECT_EQ(status(connection), std::make_tuple(false, false));
    }

    static void writeFile(const fs::path& file, std::string_view contents)
    {
        std::ofstream(file, std::ios::binary) << contents;
    }

    fs::path home_;
    std::unique_ptr<ov::testing::EngineFixture> engine_;
};

// An infected file written in a watched folder is scanned through the engine daemon and moved to
// the quarantine; a clean one written beside it stays.
TEST_F(VigrelControlTest, TheMonitorQuarantinesAnInfectedFileAndLeavesTheCleanOne)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "fanotify needs root";
    startEngineAndDaemon();
    auto connection = connect();
    ASSERT_NO_FATAL_FAILURE(startMonitor(*connection));

    const fs::path clean = root_ / "tmp/clean.txt";
    const fs::path infected = root_ / "tmp/infected.bin";
    writeFile(clean, "nothing to see");
    writeFile(infected, "x" + std::string(ov::testing::kTestMarker) + "x");
    ASSERT_TRUE(waitFor([&] { return !fs::exists(infected); })) << logText();
    EXPECT_TRUE(waitFor([&] { return logCount("Detection for scan Vigrel-") >= 1; })) << logText();
    EXPECT_TRUE(fs::exists(clean));
    bool quarantined = false;
    for (const auto& entry : fs::recursive_directory_iterator(Paths(root_.path()).quarantine()))
        quarantined = quarantined || entry.path().filename().string().find("infected.bin") != std::string::npos;
    EXPECT_TRUE(quarantined) << logText();
}

// A pause drops what happens during it, but a file already waiting to settle is still scanned; after
// the resume new files are scanned again.
TEST_F(VigrelControlTest, APauseDropsNewFilesButNotAWaitingOne)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "fanotify needs root";
    startEngineAndDaemon();
    auto connection = connect();
    ASSERT_NO_FATAL_FAILURE(startMonitor(*connection));

    // A file that keeps growing stays on the waiting list; a detection written after it shows that
    // its event has been taken in.
    const fs::path waiting = root_ / "tmp/waiting.bin";
    const fs::path stop = root_ / "stop";
    const std::string marker(ov::testing::kTestMarker);
    Program grower("/bin/sh",
                   {"-c", "printf '" + marker + "' > '" + waiting.string() + "'; while [ ! -e '" + stop.string() +
                              "' ]; do printf x >> '" + waiting.string() + "'; sleep 0.2; done"},
                   root_.path());
    ASSERT_TRUE(waitFor([&] { return fs::exists(waiting); }));
    const fs::path canary = root_ / "tmp/canary.bin";
    writeFile(canary, marker);
    ASSERT_TRUE(waitFor([&] { return !fs::exists(canary); })) << logText();
    ASSERT_TRUE(fs::exists(waiting)) << "still growing, so not yet scanned";

    auto paused = await<std::optional<Error>>([&](auto a) { HelperToolProxy(*connection).pauseVigrel(std::move(a)); });
    ASSERT_TRUE(paused && !std::get<0>(*paused));
    const fs::path duringPause = root_ / "tmp/during-pause.bin";
    writeFile(duringPause, marker);
    const auto writtenDuringPause = std::chrono::steady_clock::now();
    writeFile(stop, "");
    ASSERT_TRUE(waitFor([&] { return grower.ended.has_value(); }));
    ASSERT_TRUE(waitFor([&] { return !fs::exists(waiting); })) << logText();
    // The monitor takes events in after its latency (3 s): the pause must have seen this one.
    ASSERT_TRUE(waitFor([&] { return std::chrono::steady_clock::now() - writtenDuringPause > std::chrono::seconds(5); }));

    auto resumed = await<std::optional<Error>>([&](auto a) { HelperToolProxy(*connection).resumeVigrel(std::move(a)); });
    ASSERT_TRUE(resumed && !std::get<0>(*resumed));
    const fs::path afterResume = root_ / "tmp/after-resume.bin";
    writeFile(afterResume, marker);
    ASSERT_TRUE(waitFor([&] { return !fs::exists(afterResume); })) << logText();
    EXPECT_TRUE(fs::exists(duringPause)) << "written during the pause, never scanned";
}

// A client's call of a command only the monitor sends is refused in the dispatch: the file it names
// is never scanned, and the monitor's own scans still run.
TEST_F(VigrelControlTest, AClientCannotRunTheMonitorsScans)
{
    startEngineAndDaemon();
    const fs::path infected = root_ / "home/probe/named.bin";
    writeFile(infected, std::string(ov::testing::kTestMarker));
    auto connection = connect();
    HelperToolProxy daemon(*connection);
    ASSERT_TRUE(daemon.runScanForVigrelOnFiles({infected.string()}));
    ASSERT_TRUE(daemon.runSystemScanFromVigrel());
    ASSERT_TRUE(waitFor([&] {
        return logCount("runScanForVigrelOnFiles: refused: only the on-access monitor of the daemon sends it") == 1 &&
               logCount("runSystemScanFromVigrel refused: only the on-access monitor of the daemon sends it") == 1;
    })) << logText();
    // The connection still works, and later calls are answered after the refused ones.
    ASSERT_TRUE(version(*connection));
    EXPECT_TRUE(fs::exists(infected));
    EXPECT_EQ(logCount("Vigrel-"), 0u) << logText();
}

// polkit decides the switches: the test user's disable is refused and leaves the monitor on;
// root's switches it off and on.
TEST_F(VigrelControlTest, OnlyAnAuthorizedDisableSwitchesTheMonitorOff)
{
    startEngineAndDaemon();
    auto connection = connect();
    ASSERT_NO_FATAL_FAILURE(startMonitor(*connection));

    auto client = clientAs(kTestUser, "Orvanta", {"auth:disableVigrel:own"});
    ASSERT_TRUE(client->waitForLine("auth disableVigrel own")) << client->errors << logText();
    EXPECT_TRUE(client->hasLine("auth disableVigrel own NSOSStatusErrorDomain -60007")) << logText();
    EXPECT_EQ(status(*connection), std::make_tuple(false, false)) << "still running";

    ASSERT_FALSE(switchMonitor(*connection, false));
    EXPECT_EQ(status(*connection), std::make_tuple(false, true));
    EXPECT_TRUE(waitFor([&] { return logCount("configure vigrel == NO") == 1; })) << logText();
    ASSERT_NO_FATAL_FAILURE(startMonitor(*connection));
}

// Only root or the user at the console pauses the monitor; a pause is reported until a resume.
TEST_F(VigrelControlTest, OnlyTheConsoleUserOrRootPauses)
{
    const struct {
        std::string console;
        std::string answer;
    } cases[] = {
        {"root", "vigrel-pause NSOSStatusErrorDomain -60005"},
        {"", "vigrel-pause NSOSStatusErrorDomain -60005"},
        {kTestUser, "vigrel-pause ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.console);
        if (!engine_)
            startEngineAndDaemon({"ORVANTA_TEST_CONSOLE_USER=" + c.console});
        else
            startDaemon({"ORVANTA_TEST_CONSOLE_USER=" + c.console, "ORVANTA_ETC_ROOT=" + (root_ / "etc").string()});
        auto connection = connect();
        auto client = clientAs(kTestUser, "Orvanta", {"vigrel-pause"});
        ASSERT_TRUE(client->waitForLine("vigrel-pause")) << client->errors << logText();
        EXPECT_TRUE(client->hasLine(c.answer)) << logText();
        EXPECT_EQ(std::get<0>(status(*connection)), c.answer.ends_with("ok"));
    }

    auto connection = connect();
    auto paused = await<std::optional<Error>>([&](auto a) { HelperToolProxy(*connection).pauseVigrel(std::move(a)); });
    ASSERT_TRUE(paused && !std::get<0>(*paused));
    EXPECT_EQ(status(*connection), std::make_tuple(true, false));
    auto resumed = await<std::optional<Error>>([&](auto a) { HelperToolProxy(*connection).resumeVigrel(std::move(a)); });
    ASSERT_TRUE(resumed && !std::get<0>(*resumed));
    EXPECT_EQ(status(*connection), std::make_tuple(false, false));
}

// The probe opens the home folder itself, never follows a link there, never waits on a named pipe,
// and answers each failure with its own text as the error's localized description.
TEST_F(VigrelControlTest, TheFullDiskAccessProbeAnswersEachKindOfHome)
{
    startEngineAndDaemon();
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    fs::create_symlink(home_, root_ / "link");
    const std::string denied = "Looks like Full Disk Access was denied.";
    const struct {
        std::string name;
        std::optional<std::string> home;
        bool allowed;
        std::string text;
    } cases[] = {
        {"readable folder", home_.string(), true, ""},
        {"named pipe", (root_ / "fifo").string(), false, denied},
        {"link to a folder", (root_ / "link").string(), false, denied},
        {"missing", (root_ / "missing").string(), false, "Can't find any files for checking Full Disk Access."},
        {"nil", std::nullopt, false, "No home directory provided for user."},
    };
    auto connection = connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = await<bool, std::optional<Error>>(
            [&](auto a) { HelperToolProxy(*connection).checkFullDiskAccessForPath(c.home, std::move(a)); });
        ASSERT_TRUE(answer);
        EXPECT_EQ(std::get<0>(*answer), c.allowed);
        if (c.allowed) {
            EXPECT_FALSE(std::get<1>(*answer));
            continue;
        }
        ASSERT_TRUE(std::get<1>(*answer));
        const Error& error = *std::get<1>(*answer);
        EXPECT_EQ(error.domain, "FDA Error");
        EXPECT_EQ(error.code, 121);
        EXPECT_EQ(error.reason, c.text);
    }
    // Another user is probed for its own home only.
    auto client = clientAs(kTestUser, "Orvanta", {"fda:" + home_.string()});
    ASSERT_TRUE(client->waitForLine("fda")) << client->errors << logText();
    EXPECT_TRUE(client->hasLine("fda no FDA Error 121 " + denied)) << logText();
    EXPECT_EQ(logCount("may probe only its own home"), 1u) << logText();
}

// With the first user's home a named pipe, the monitor stays off and says why.
TEST_F(VigrelControlTest, AHomeThatIsANamedPipeLeavesTheMonitorDisabled)
{
    fs::remove(home_);
    ASSERT_EQ(::mkfifo(home_.c_str(), 0600), 0);
    startEngineAndDaemon();
    auto connection = connect();
    ASSERT_FALSE(switchMonitor(*connection, true));
    ASSERT_TRUE(waitFor([&] { return logCount("Can't start Vigrel as it appears PHT doesn't have FDA.") == 1; }))
        << logText();
    EXPECT_EQ(status(*connection), std::make_tuple(false, true));
    // The main queue went on: the daemon answers at once.
    EXPECT_TRUE(version(*connection));
}

}  // namespace
}  // namespace ov
