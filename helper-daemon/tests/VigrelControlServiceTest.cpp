// The on-access monitor's control in the real daemon (foreground mode, private root): the engine
// daemon of the root's engine installation on its private socket, real fanotify on the root's
// watched folders, polkit for the switches, and the Full Disk Access probe on real files.
#include "helper-daemon/VigrelControlService.h"

#include "foundation/settings/OVSettingsKeys.h"
#include "foundation/OVUtils.h"
#include "foundation/logstore/tests/LogStoreTestSupport.h"
#include "helper-daemon/HelperTool.h"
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
#include <limits>

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace ov::protocols;
using namespace ov::daemon_test;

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

// The daemon object in this process decides about the volumes the monitor reports: real folders
// stand for the mount points, so the sizes are those of the file system holding them (far above
// 512 MiB in use), and the settings live under a private root.
class VigrelVolumeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(root_ / "var/lib/orvanta/Logs");
        fs::create_directories(root_ / "var/lib/orvanta/Settings/Users");
        root_.writeFile("etc/passwd", "root:x:0:0::/root:/bin/sh\nalba:x:1001:1001::" + (root_ / "home/alba").string() +
                                          ":/bin/sh\n");
        fs::create_directories(root_ / "home/alba");
        paths_ = Paths(root_.path()).withEtcRoot(root_ / "etc");
        HelperToolOptions options;
        options.paths = paths_;
        options.consoleUserName = [] { return std::optional<std::string>("alba"); };
        options.hooks.writeEngineExclusions = [this](HelperTool&) { ++exclusionRewrites_; };
        tool_ = HelperTool::create(std::move(options));
    }

    static Dictionary volume(const std::string& uuid, const std::string& path)
    {
        Dictionary made;
        made.set(std::string(kVigrelVolumeUUIDKey), Value(uuid));
        made.set(std::string(kVigrelVolumePathKey), Value(path));
        return made;
    }
    VigrelControlService& vigrel() { return tool_->vigrelControlService(); }

    ov::testing::TempDir root_;
    Paths paths_ = Paths(root_.path());
    std::unique_ptr<HelperTool> tool_;
    int exclusionRewrites_ = 0;
};

TEST_F(VigrelVolumeTest, AMountedVolumeGetsTheScanItsSizeAndSettingsAskFor)
{
    constexpr std::string_view tooBig = "Volume too big for auto-scan";
    constexpr std::string_view never = "Prefs set not to scan this volume on mount";
    constexpr std::string_view full = "Full scan (via Vigrel)";
    constexpr std::string_view mini = "Mini scan (via Vigrel)";
    constexpr std::int64_t huge = 1'000'000'000'000;
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    const auto excluding = [](const std::string& folder) {
        Dictionary entry;
        entry.set(std::string(kExcludePatternKey), Value(folder));
        entry.set(std::string(kExcludeEnabledKey), Value(true));
        Dictionary settings;
        settings.set(std::string(kExcludePatternsKey), Value(Array{Value(std::move(entry))}));
        return settings;
    };
    const auto flag = [](std::string_view key) {
        Dictionary settings;
        settings.set(std::string(key), Value(true));
        return settings;
    };
    struct Case {
        std::string name;
        std::optional<std::int64_t> largeMBs;
        std::optional<std::int64_t> maxGBs;
        // The volume's scan settings, given its mount path.
        std::function<Dictionary(const std::string&)> settings;
        std::string_view decision;
        bool exists = true;
    };
    const Case cases[] = {
        {"defaults: more than 512 MiB in use", std::nullopt, std::nullopt, {}, full},
        {"a maximum of 0 is 128 GiB", std::nullopt, 0, {}, full},
        {"the largest integer as the large size is 512 MiB", largest, std::nullopt, {}, full},
        {"more in use than a maximum of 1 GiB", std::nullopt, 1, {}, tooBig},
        {"sizes that cannot be read count as empty", std::nullopt, std::nullopt, {}, mini, false},
        {"within both limits, nothing excluded", huge, huge, {}, mini},
        {"a folder on the volume excluded", huge, huge, [&](const std::string& p) { return excluding(p + "/sub"); }, full},
        {"the volume itself excluded", huge, huge, [&](const std::string& p) { return excluding(p); }, full},
        {"a sibling whose name begins alike excluded", huge, huge,
         [&](const std::string& p) { return excluding(p + "-other"); }, mini},
        {"images ignored", huge, huge, [&](const std::string&) { return flag(kIgnoreImagesKey); }, full},
        {"never scanned on mount", huge, huge, [&](const std::string&) { return flag(kVigrelNeverScanKey); }, never},
        {"too big before never scanned", std::nullopt, 1, [&](const std::string&) { return flag(kVigrelNeverScanKey); },
         tooBig},
    };
    Dictionary scanSettings;
    std::vector<std::pair<std::string, std::string>> volumes;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string uuid = "VOLUME-" + std::to_string(i);
        const std::string path = (root_ / "media" / uuid).string();
        if (cases[i].exists) {
            fs::create_directories(path + "/sub");
            fs::create_directories(path + "-other");
        }
        Dictionary settings = cases[i].settings ? cases[i].settings(path) : Dictionary{};
        settings.set("path", Value(path));
        scanSettings.set(uuid, Value(std::move(settings)));
        volumes.emplace_back(uuid, path);
    }
    Dictionary userSettings;
    userSettings.set(std::string(kScanSettingsKey), Value(std::move(scanSettings)));
    ASSERT_TRUE(OVUtils::writeSettings(userSettings, "alba", paths_));

    std::size_t minis = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto& [uuid, path] = volumes[i];
        const auto setting = [&](std::string_view key, std::optional<std::int64_t> number) {
            OVUtils::setGlobalPrefsValue(number ? std::optional<Value>(std::in_place, *number) : std::nullopt, key,
                                         paths_);
        };
        setting(kLargeVolumeSizeInMBsKey, c.largeMBs);
        setting(kMaxVolumeSizeInGBsKey, c.maxGBs);
        const int rewritesBefore = exclusionRewrites_;
        ov::testing::LogCapture capture(root_ / "decision.log");
        vigrel().volumeMounted(volume(uuid, path));
        const std::string lines = capture.stop();
        for (std::string_view decision : {tooBig, never, full, mini})
            EXPECT_EQ(lines.find(decision) != std::string::npos, decision == c.decision) << decision << "\n" << lines;
        minis += c.decision == mini;
        EXPECT_EQ(exclusionRewrites_, rewritesBefore + 1);
        // Recorded whatever the decision.
        EXPECT_NE(std::ranges::find(vigrel().mountedVolumePaths(), path), vigrel().mountedVolumePaths().end());
        EXPECT_EQ(vigrel().pathsForUUID().at(uuid), path);
    }

    // Each short scan is one on-access scan of the mount path, which waits for the engine daemon
    // (not running here).
    {
        ov::testing::LogCapture capture(root_ / "mini.log");
        const std::string notScanned = "The engine daemon does not answer: 1 files of on-access scanning not scanned";
        std::string lines;
        EXPECT_TRUE(dispatch::runMainUntil(
            [&] {
                std::ifstream in(root_ / "mini.log");
                lines.assign(std::istreambuf_iterator<char>(in), {});
                std::size_t count = 0;
                for (auto at = lines.find(notScanned); at != std::string::npos; at = lines.find(notScanned, at + 1))
                    ++count;
                return count == minis;
            },
            std::chrono::seconds(30)))
            << lines;
    }

    // A volume the daemon knows only rewrites the exclusions.
    const auto& [knownUUID, knownPath] = volumes.front();
    {
        const int rewritesBefore = exclusionRewrites_;
        ov::testing::LogCapture capture(root_ / "known.log");
        vigrel().volumeMounted(volume(knownUUID, knownPath));
        const std::string lines = capture.stop();
        EXPECT_EQ(lines.find("(via Vigrel)"), std::string::npos) << lines;
        EXPECT_EQ(exclusionRewrites_, rewritesBefore + 1);
        EXPECT_EQ(std::ranges::count(vigrel().mountedVolumePaths(), knownPath), 1);
    }

    // Unmounted: forgotten, and the exclusions rewritten without it.
    {
        const int rewritesBefore = exclusionRewrites_;
        ov::testing::LogCapture capture(root_ / "unmount.log");
        vigrel().volumeUnmounted(volume(knownUUID, knownPath));
        const std::string lines = capture.stop();
        EXPECT_NE(lines.find("Stop scanning unmounted volume {UUID = " + knownUUID + "; Path = " + knownPath + "}"),
                  std::string::npos)
            << lines;
        EXPECT_EQ(exclusionRewrites_, rewritesBefore + 1);
        EXPECT_EQ(std::ranges::find(vigrel().mountedVolumePaths(), knownPath), vigrel().mountedVolumePaths().end());
        EXPECT_FALSE(vigrel().pathsForUUID().contains(knownUUID));
    }

    // The list rebuilt from the mount table: the machine's mount points, "/" among them under its ID.
    vigrel().establishMountedVolumesList();
    EXPECT_EQ(vigrel().mountedVolumePaths(), OVUtils::listOfMountedVolumes());
    EXPECT_EQ(std::ranges::count(vigrel().mountedVolumePaths(), "/"), 1);
    EXPECT_EQ(vigrel().pathsForUUID().at("orvanta-uuid-/"), "/");
    EXPECT_EQ(std::ranges::find(vigrel().mountedVolumePaths(), volumes[1].second), vigrel().mountedVolumePaths().end());
}

}  // namespace
}  // namespace ov
