// The scan and update schedules: rebuilt by the daemon object in this process from settings files
// under a private root (with a passwd of its own), and a schedule that really fires under the real
// daemon.
#include "testsupport/DaemonTestSupport.h"

#include "foundation/settings/OVSettingsKeys.h"
#include "foundation/OVUtils.h"
#include "helper-daemon/HelperTool.h"
#include "helper-daemon/ScanRegistry.h"
#include "helper-daemon/ScanService.h"
#include "helper-daemon/ScheduleService.h"
#include "helper-daemon/SettingsService.h"
#include "platform/plist/PropertyList.h"

#include <fmt/format.h>

#include <thread>

namespace ov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace ov::daemon_test;
using SystemClock = std::chrono::system_clock;
using Armed = ScheduleService::ArmedScan;

Dictionary dictionary(std::initializer_list<std::pair<std::string, Value>> entries)
{
    Dictionary made;
    for (const auto& [key, value] : entries)
        made.set(key, value);
    return made;
}

// A scan-settings entry scheduled on `day` at `time`.
Value scheduled(std::int64_t day, std::optional<Value> time = Value(Date{9 * 3600 + 30 * 60}))
{
    Dictionary entry = dictionary({{std::string(kScheduleDayKey), Value(day)}});
    // Passing std::nullopt leaves the key out altogether, which the fallback cases need; omitting
    // the argument gives 09:30 UTC.
    if (time)
        entry.set(std::string(kScheduleTimeKey), *time);
    return Value(std::move(entry));
}

// Each pair is a scan's ID and its path, in the list form that the settings keep under
// kSourceListContentsKey.
Value sources(std::initializer_list<std::pair<std::string, std::string>> entries)
{
    Array list;
    for (const auto& [uuid, path] : entries)
        list.push_back(Value(dictionary({{std::string(kSourceListUUIDKey), Value(uuid)},
                                         {std::string(kSourceListPathKey), Value(path)}})));
    return Value(std::move(list));
}

// Runs a HelperTool inside the test process over a temporary directory tree. Tests put settings
// files in place with store() and force(), call rebuild(), and read the outcome through armed(),
// pathOf() or the schedule service; writeThroughTheDaemon() instead takes the route of a real
// settings write and needs no rebuild().
class ScheduleRebuildTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(root_ / "var/lib/orvanta/Logs");
        fs::create_directories(root_ / "var/lib/orvanta/Settings/Users");
        // Both homes lie under the temporary root, so a "~" in alba's or bram's paths expands to a
        // place the test can predict.
        root_.writeFile("etc/passwd", fmt::format("root:x:0:0::/root:/bin/sh\n"
                                                  "alba:x:1001:1001::{0}/home/alba:/bin/sh\n"
                                                  "bram:x:1002:1002::{0}/home/bram:/bin/sh\n",
                                                  root_.path().string()));
        paths_ = Paths(root_.path()).withEtcRoot(root_ / "etc");
        HelperToolOptions options;
        options.paths = paths_;
        // Hands a rebuild request to the tool's own schedule service. The test that writes through
        // the daemon calls no rebuild() and relies on the write leading to one.
        options.hooks.configureSchedules = [](HelperTool& tool) { configureSchedulesOf(tool.scheduleService()); };
        tool_ = HelperTool::create(std::move(options));
    }

    // Writes the user's file directly, without the settings service, so the armed schedules stay
    // as they were until rebuild().
    void store(const std::string& user, const Dictionary& settings)
    {
        ASSERT_TRUE(OVUtils::writeSettings(settings, user, paths_));
    }
    void force(const std::optional<Dictionary>& settings)
    {
        const fs::path file = paths_.settings() / "override.plist";
        if (!settings) {
            // Removing a file that does not exist is no error for fs::remove, so this also works
            // when nothing was forced.
            fs::remove(file);
            return;
        }
        ASSERT_TRUE(writePropertyListFile(file, Value(*settings), PropertyListFormat::Xml));
    }
    void rebuild() { tool_->scheduleService().configureSchedules(); }

    // A settings write as a client's connection makes it, waited for with its later steps.
    void writeThroughTheDaemon(const std::string& user, const Dictionary& settings)
    {
        std::atomic<bool> done = false;
        // The reply callback is ignored; done is set only once writeSettings has returned. The
        // jthread joins when it goes out of scope, also when the assertion below returns early,
        // and done is declared before it so that it outlives the thread.
        std::jthread writer([&] {
            tool_->settingsService().writeSettings(settings, user, false, [](std::optional<Error>) {});
            done = true;
        });
        ASSERT_TRUE(waitFor([&] { return done.load(); }));
    }

    // The armed scans, ordered.
    std::vector<Armed> armed() const
    {
        auto scans = tool_->scheduleService().armedScans();
        // Sorted by scan ID and then user, so that a test can compare with a literal list whatever
        // order the service reports. An empty user sorts before a named one.
        std::sort(scans.begin(), scans.end(), [](const Armed& a, const Armed& b) {
            return std::tie(a.scanID, a.user) < std::tie(b.scanID, b.user);
        });
        return scans;
    }
    // Expected starts come from the same calendar function the calendar tests cover, so these
    // tests check which day, time and user were armed. The result is dereferenced unchecked: the
    // day has to be one that arms a scan, such as 3 or 12, not 9.
    static SystemClock::time_point nextStart(std::int64_t day, Date time = Date{9 * 3600 + 30 * 60})
    {
        return *nextScheduledScanStart(day, time, SystemClock::now());
    }
    std::optional<std::string> pathOf(const std::string& scanID) const
    {
        return tool_->scanService().registry()->pathsByScan().stringFor(scanID);
    }

    // Declared first because paths_ is initialized from it, and destroyed last, after the tool
    // that works in the directory.
    ov::testing::TempDir root_;
    Paths paths_ = Paths(root_.path());
    std::unique_ptr<HelperTool> tool_;
};

TEST_F(ScheduleRebuildTest, TheSmallestPositiveFrequencyOfTheUsersSelectsTheUpdateTimer)
{
    struct Case {
        std::optional<std::int64_t> alba;
        std::optional<std::int64_t> bram;
        std::optional<DefsUpdateTimer> timer;
    };
    const Case cases[] = {
        {3, 4, DefsUpdateTimer::SixHourly},
        {2, 3, std::nullopt},  // the smallest decides, though 3 updates more often
        {4, std::nullopt, DefsUpdateTimer::TwelveHourly},
        {0, 1, DefsUpdateTimer::Daily},  // 0 and negative values count as absent
        {-3, 4, DefsUpdateTimer::TwelveHourly},
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& entry : cases) {
        // -99 only marks an absent frequency in the trace.
        SCOPED_TRACE(fmt::format("{} {}", entry.alba.value_or(-99), entry.bram.value_or(-99)));
        // A user without a frequency still gets an empty settings file, which overwrites the value
        // the previous case left there.
        for (const auto& [user, frequency] : {std::pair{"alba", entry.alba}, std::pair{"bram", entry.bram}}) {
            store(user, frequency ? dictionary({{std::string(kScheduleUpdateFrequencyKey), Value(*frequency)}})
                                  : Dictionary{});
        }
        // Forced settings do not count for the update timer.
        force(dictionary({{std::string(kScheduleUpdateFrequencyKey), Value(std::int64_t{1})}}));
        rebuild();
        const auto timer = tool_->scheduleService().armedDefsUpdate();
        EXPECT_EQ(timer ? std::optional(timer->timer) : std::nullopt, entry.timer);
        if (timer) {
            // The fire time was fixed during the rebuild, slightly before this reading of the
            // clock, so the bound is the interval less a minute.
            EXPECT_GT(timer->firstFire, std::chrono::steady_clock::now() + defsUpdateInterval(*entry.timer) - 1min);
        }
    }
}

TEST_F(ScheduleRebuildTest, AnUnchangedWriteKeepsTheUpdateTimerAndItsFireTime)
{
    const auto every6 = dictionary({{std::string(kScheduleUpdateFrequencyKey), Value(std::int64_t{3})}});
    writeThroughTheDaemon("alba", every6);
    const auto first = tool_->scheduleService().armedDefsUpdate();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->timer, DefsUpdateTimer::SixHourly);

    // Neither write changes the smallest frequency: alba repeats 3 and bram adds 4. The armed
    // timer must therefore stay as it is, or frequent settings writes would keep pushing the
    // update back.
    writeThroughTheDaemon("alba", every6);
    writeThroughTheDaemon("bram", dictionary({{std::string(kScheduleUpdateFrequencyKey), Value(std::int64_t{4})}}));
    EXPECT_EQ(tool_->scheduleService().armedDefsUpdate(), first);

    // Clearing alba's settings leaves bram's 4 as the smallest, so the timer is replaced. Twelve
    // hours from now is later than six hours from the earlier write.
    writeThroughTheDaemon("alba", Dictionary{});
    const auto changed = tool_->scheduleService().armedDefsUpdate();
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->timer, DefsUpdateTimer::TwelveHourly);
    EXPECT_GT(changed->firstFire, first->firstFire);
}

TEST_F(ScheduleRebuildTest, ScansAreArmedFromEachUsersSettingsOrOnlyFromTheForcedOnes)
{
    const std::string home = (root_ / "home/alba").string();
    store("alba", dictionary({{std::string(kScanSettingsKey),
                               Value(dictionary({{"System", scheduled(12)},
                                                 {"Docs", scheduled(3)},
                                                 {"Default", scheduled(12)}}))},  // never schedules itself
                              {std::string(kSourceListContentsKey), sources({{"Docs", "~/docs"}, {"Plain", "/srv"}})}}));
    // bram schedules alba's folder too: the paths of users handled earlier count.
    store("bram", dictionary({{std::string(kScanSettingsKey),
                               Value(dictionary({{"System", scheduled(10)}, {"Docs", scheduled(11)}}))}}));
    rebuild();
    // One scan ID can be armed once per user, each with that user's own day: "Docs" is on 3 for
    // alba and 11 for bram. "Default" is absent.
    EXPECT_EQ(armed(), (std::vector<Armed>{{"Docs", "alba", nextStart(3)},
                                           {"Docs", "bram", nextStart(11)},
                                           {"System", "alba", nextStart(12)},
                                           {"System", "bram", nextStart(10)}}));
    EXPECT_EQ(pathOf("Docs"), home + "/docs");
    // "Plain" has a source entry but no schedule: its path is registered although nothing is armed
    // for it.
    EXPECT_EQ(pathOf("Plain"), "/srv");
    // The last user decides a shared ID's settings in force; "Default" stands in for a missing entry.
    const Dictionary* docs = tool_->scanService().registry()->settingsOf("Docs");
    ASSERT_TRUE(docs);
    EXPECT_EQ(docs->integerFor(kScheduleDayKey), 11);

    // Forced settings replace every user's, for no user; "~" is the daemon's own home.
    force(dictionary({{std::string(kScanSettingsKey), Value(dictionary({{"Forced", scheduled(8)}}))},
                      {std::string(kSourceListContentsKey), sources({{"Forced", "~/forced"}})}}));
    rebuild();
    // The comparison is with the whole list, so it also proves that none of the four user
    // schedules survived.
    EXPECT_EQ(armed(), (std::vector<Armed>{{"Forced", std::nullopt, nextStart(8)}}));
    // A rebuild replaces the registered paths and does not add to them, so alba's folder is gone
    // while settings are forced.
    EXPECT_EQ(pathOf("Docs"), std::nullopt);
    EXPECT_EQ(pathOf("Forced"), stringByExpandingTildeInPathForUser("~/forced", std::nullopt, paths_));

    // Gone again: the users' schedules come back, and nothing of the forced ones stays.
    force(std::nullopt);
    rebuild();
    // The user files were never touched while the forced settings applied, so removing those is
    // enough to get the two scans of each user back.
    EXPECT_EQ(armed().size(), 4u);
    EXPECT_EQ(pathOf("Forced"), std::nullopt);
}

TEST_F(ScheduleRebuildTest, BadScheduleValuesArmNothingAndATimeOfTheWrongTypeIsTheFallback)
{
    struct Case {
        const char* name;
        Value entry;
        std::optional<SystemClock::time_point> start;
    };
    // A day that is out of range, of the wrong type or missing arms nothing, whereas a bad or
    // missing time still arms the scan at kFallbackScheduleTime. The text "12" is not converted to
    // the number 12.
    const Case cases[] = {
        {"day 9", scheduled(9), std::nullopt},
        {"day 13", scheduled(13), std::nullopt},
        {"day 0", scheduled(0), std::nullopt},
        {"day as text", Value(dictionary({{std::string(kScheduleDayKey), Value(std::string("12"))}})), std::nullopt},
        {"no day", Value(dictionary({{std::string(kScheduleTimeKey), Value(Date{60})}})), std::nullopt},
        {"time as text", scheduled(12, Value(std::string("10:30"))), nextStart(12, kFallbackScheduleTime)},
        {"no time", scheduled(12, std::nullopt), nextStart(12, kFallbackScheduleTime)},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Each case overwrites the same file, so a schedule from the case before cannot remain
        // armed after the rebuild.
        store("alba", dictionary({{std::string(kScanSettingsKey), Value(dictionary({{"Docs", entry.entry}}))},
                                  {std::string(kSourceListContentsKey), sources({{"Docs", "/srv"}})}}));
        rebuild();
        const auto scans = armed();
        if (!entry.start) {
            EXPECT_TRUE(scans.empty());
            continue;
        }
        // Fatal, because the next line indexes the first element.
        ASSERT_EQ(scans.size(), 1u);
        EXPECT_EQ(scans[0].start, *entry.start);
    }
}

// ---- a schedule that fires under the real daemon ----

class ScheduledRunTest : public HelperToolTest {};

TEST_F(ScheduledRunTest, ASlotThatComesFiresOnceAndIsReArmedAndARefusedArgumentSkipsTheRun)
{
    // A zone whose local clock now reads 12:00:50: the next minute begins in ten seconds, and the
    // schedules armed for 12:01 fire then.
    const auto now = std::chrono::floor<std::chrono::seconds>(SystemClock::now());
    // Whole seconds since the epoch; the remainder by 86400 is the UTC time of day.
    const std::int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // The distance from the UTC time of day to 12:00:50, wrapped into 0 to 86399. At 15:00:00 UTC
    // it is 43250 - 54000 = -10750, and adding a day gives 75650, or 21:00:50. The second
    // remainder is needed because % keeps the sign of a negative left operand.
    const std::int64_t offset = ((12 * 3600 + 50 - unix % 86400) % 86400 + 86400) % 86400;
    // In a POSIX TZ string a minus sign means east of UTC, so "ORV-21:00:50" puts local time ahead
    // by that much.
    const std::string zone = fmt::format("ORV-{:02}:{:02}:{:02}", offset / 3600, offset / 60 % 60, offset % 60);
    const SystemClock::time_point slot = now + 10s;
    const Value time(Date::fromTimePoint(slot));

    root_.writeFile("tree/clean.txt", "clean");
    fs::create_directories(root_ / "var/lib/orvanta/Settings/Users");
    // Forced settings schedule the system scan and a folder whose extra engine argument is refused.
    Array refused{Value(std::string("--copy=/tmp"))};
    // The file is in place before the daemon starts, so the rebuild that the settings write sets
    // off finds it. With settings forced, the empty dictionary written for the test user adds no
    // schedules.
    ASSERT_TRUE(writePropertyListFile(
        root_ / "var/lib/orvanta/Settings/override.plist",
        Value(dictionary({{std::string(kScanSettingsKey),
                           Value(dictionary({{"System", scheduled(12, time)}, {"Folder", scheduled(12, time)}}))},
                          {std::string(kSourceListContentsKey), sources({{"Folder", (root_ / "tree").string()}})},
                          {std::string(kAdditionalCmdLineArgsKey), Value(refused)}})),
        PropertyListFormat::Xml));
    // The zone goes to the daemon's environment only. The test keeps its own zone, and its
    // comparisons are between absolute time points.
    startDaemon({"TZ=" + zone});
    auto app = client("Orvanta", "Received connection from main app");
    auto connection = connect();
    // A settings write rebuilds the schedules.
    auto written = await<std::optional<Error>>([&](auto onAnswer) {
        protocols::HelperToolProxy(*connection).writeSettings(Dictionary{}, std::string(kTestUser), std::move(onAnswer));
    });
    ASSERT_TRUE(written);
    ASSERT_TRUE(waitFor([&] { return logCount("Setting scheduled scan for Folder") == 1; })) << logText();
    // Everything below depends on the slot still being ahead. Had the ten seconds run out during
    // startup, the scans could be armed for the next day and the waits would fail for an unclear
    // reason.
    ASSERT_LT(SystemClock::now(), slot) << "the daemon took too long to start";
    EXPECT_EQ(logCount("overriding settings"), 1u);
    // One line for each of the two scans, showing 12:01:00 in the daemon's local time.
    EXPECT_EQ(logCount("12:01:00 +"), 2u) << logText();

    ASSERT_TRUE(app->waitForLine("callback scanStarted: System")) << logText();
    EXPECT_GE(SystemClock::now(), slot);
    // The second line for each scan is its re-arming. "Folder" must get one too: a run refused for
    // its argument does not end its schedule.
    ASSERT_TRUE(waitFor([&] {
        return logCount("Setting scheduled scan for System") == 2 && logCount("Setting scheduled scan for Folder") == 2;
    })) << logText();
    // Still one start each after the re-arming, so the slot that just fired was not armed again.
    EXPECT_EQ(logCount("Starting scheduled scan for System"), 1u);
    EXPECT_EQ(logCount("Starting scheduled scan for Folder"), 1u);
    // The refusal is logged once the scan's start has been tried, which may come after the re-arming.
    EXPECT_TRUE(waitFor([&] { return logCount("scheduled/vigrel scan error: ") > 0; })) << logText();
    // The wait above ends at the first error line; the exact count then rules out a repeated one.
    EXPECT_EQ(logCount("scheduled/vigrel scan error: "), 1u) << logText();
    EXPECT_EQ(logCount("Refused engine argument --copy=/tmp"), 1u);
    EXPECT_FALSE(app->hasLine("scanStarted: Folder"));
    // Both are re-armed for the next day's 12:01, strictly after the slot that fired.
    EXPECT_EQ(logCount("12:01:00 +"), 4u) << logText();
}

}  // namespace
}  // namespace ov
