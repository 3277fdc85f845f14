/*
 * Checks the calendar arithmetic that turns a schedule day, a stored time and a current moment
 * into the next scan start, and the choice of an update timer from a list of frequencies. The
 * start cases are a table of UTC texts: each row switches the process to its time zone, parses its
 * moments, calls nextScheduledScanStart and compares the result as text. A further test feeds each
 * start back in as both the current moment and the fired slot, following a chain of re-arms
 * through a year. The zone is process-wide state, so it has to be set before the function under
 * test is called.
 */
#include "helper-daemon/ScheduleCalendar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace ov {
namespace {

using namespace std::chrono_literals;
using SystemClock = std::chrono::system_clock;

// "2027-03-22T08:00:00Z" as a moment.
SystemClock::time_point utc(const char* text)
{
    std::tm fields{};
    int year = 0;
    int month = 0;
    // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
    // function that returns one.
    EXPECT_EQ(std::sscanf(text, "%d-%d-%dT%d:%d:%dZ", &year, &month, &fields.tm_mday, &fields.tm_hour,
                          &fields.tm_min, &fields.tm_sec),
              6)
        << text;
    // std::tm counts years from 1900 and months from 0, so 2027-03 is stored as 127 and 2.
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    // timegm reads the fields as UTC; mktime would apply whatever zone a ZoneScope has set.
    return SystemClock::from_time_t(::timegm(&fields));
}

// The reverse of utc(), also independent of the zone in force. An empty moment becomes "none", so
// a case that arms nothing compares in the same way as one with a start.
std::string text(std::optional<SystemClock::time_point> moment)
{
    if (!moment)
        return "none";
    const std::time_t seconds = SystemClock::to_time_t(*moment);
    std::tm fields{};
    ::gmtime_r(&seconds, &fields);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &fields);
    return buffer;
}

// Puts the process in a time zone for the test's length.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone)
    {
        // The value is copied because the setenv that follows may invalidate the pointer getenv
        // returned.
        if (const char* old = std::getenv("TZ"))
            previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneScope()
    {
        // A TZ that was unset is removed again, since libc treats an unset variable differently
        // from an empty one.
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> previous_;
};

struct StartCase {
    const char* name;
    const char* zone;
    // In the rows below 2 is Sunday, 3 Monday, 8 Saturday, 10 weekdays, 11 the weekend and 12
    // every day.
    std::int64_t scheduleDay;
    const char* scheduleTime;  // nullptr: the fallback time
    const char* now;
    const char* firedSlot;  // nullptr: a rebuild, not a re-arm
    const char* expected;   // nullptr: nothing armed
};

// Berlin: CET (+1) until 2027-03-28 02:00, CEST (+2) until 2027-10-31 03:00. 2027-03-22 is a
// Monday. Kolkata is +5:30 all year.
constexpr const char* kBerlinWinter1030 = "2027-01-11T09:30:00Z";  // 10:30 CET
// The same local time as the winter constant although the UTC hour differs: the offset in force on
// the stored date turns it into 10:30.
constexpr const char* kBerlinSummer1030 = "2027-07-01T08:30:00Z";  // 10:30 CEST
// 02:30 falls in the hour that Berlin skips on 2027-03-28 and repeats on 2027-10-31.
constexpr const char* kBerlinWinter0230 = "2027-01-11T01:30:00Z";  // 02:30 CET

// The local hour is kept, not the UTC one. In the second row now is 11:00 CET, past 10:30, so the
// start moves to 29 March, when 10:30 is CEST and therefore 08:30Z and not 09:30Z. In the spring
// gap 02:30 is taken with the winter offset, giving 01:30Z, which clocks show as 03:30. Weekdays
// are local too: 18:45Z on a Friday is 00:15 on Saturday in Kolkata.
const StartCase kStartCases[] = {
    {"Monday before the time: that day", "Europe/Berlin", 3, kBerlinWinter1030, "2027-03-22T08:00:00Z", nullptr,
     "2027-03-22T09:30:00Z"},
    {"Monday after the time: next Monday, still 10:30 in summer time", "Europe/Berlin", 3, kBerlinWinter1030,
     "2027-03-22T10:00:00Z", nullptr, "2027-03-29T08:30:00Z"},
    {"a time set in summer keeps its hour in winter", "Europe/Berlin", 3, kBerlinSummer1030,
     "2027-03-22T08:00:00Z", nullptr, "2027-03-22T09:30:00Z"},
    {"exactly at the slot: not passed", "Europe/Berlin", 3, kBerlinWinter1030, "2027-03-22T09:30:00Z", nullptr,
     "2027-03-22T09:30:00Z"},
    {"weekdays from Friday after the time: Monday", "Europe/Berlin", 10, kBerlinWinter1030,
     "2027-03-26T10:00:00Z", nullptr, "2027-03-29T08:30:00Z"},
    {"weekdays from Saturday before the time: Monday", "Europe/Berlin", 10, kBerlinWinter1030,
     "2027-03-27T08:00:00Z", nullptr, "2027-03-29T08:30:00Z"},
    {"weekdays from Sunday after the time: Monday", "Europe/Berlin", 10, kBerlinWinter1030,
     "2027-03-28T10:00:00Z", nullptr, "2027-03-29T08:30:00Z"},
    {"weekend from Wednesday: Saturday", "Europe/Berlin", 11, kBerlinWinter1030, "2027-03-24T08:00:00Z", nullptr,
     "2027-03-27T09:30:00Z"},
    {"weekend from Sunday after the time: next Saturday", "Europe/Berlin", 11, kBerlinWinter1030,
     "2027-03-28T10:00:00Z", nullptr, "2027-04-03T08:30:00Z"},
    {"weekend from Saturday after the time: Sunday", "Europe/Berlin", 11, kBerlinWinter1030,
     "2027-03-27T10:00:00Z", nullptr, "2027-03-28T08:30:00Z"},
    {"spring gap: 02:30 runs once, at 03:30 summer time", "Europe/Berlin", 12, kBerlinWinter0230,
     "2027-03-27T11:00:00Z", nullptr, "2027-03-28T01:30:00Z"},
    {"spring gap: re-armed after the fired slot, the next day", "Europe/Berlin", 12, kBerlinWinter0230,
     "2027-03-28T01:30:00Z", "2027-03-28T01:30:00Z", "2027-03-29T00:30:00Z"},
    {"autumn overlap: the first 02:30", "Europe/Berlin", 12, kBerlinWinter0230, "2027-10-30T10:00:00Z", nullptr,
     "2027-10-31T00:30:00Z"},
    {"autumn overlap: re-armed after the first 02:30, not at the second", "Europe/Berlin", 12,
     kBerlinWinter0230, "2027-10-31T00:30:00Z", "2027-10-31T00:30:00Z", "2027-11-01T01:30:00Z"},
    {"a re-arm whose clock reads before the fired slot still moves on", "Europe/Berlin", 3, kBerlinWinter1030,
     "2027-03-22T09:29:59Z", "2027-03-22T09:30:00Z", "2027-03-29T08:30:00Z"},
    {"no time anywhere: 00:01 UTC is 05:31 in Kolkata", "Asia/Kolkata", 12, nullptr, "2027-03-22T00:30:00Z",
     nullptr, "2027-03-23T00:01:00Z"},
    {"Sunday in Kolkata after 23:45: the next Sunday", "Asia/Kolkata", 2, "2027-01-11T18:15:00Z",
     "2027-03-28T18:20:00Z", nullptr, "2027-04-04T18:15:00Z"},
    {"Saturday in Kolkata whose UTC date is still Friday", "Asia/Kolkata", 8, "2027-01-11T18:45:00Z",
     "2027-03-26T18:40:00Z", nullptr, "2027-03-26T18:45:00Z"},
    {"no time anywhere in UTC: 00:01", "UTC", 12, nullptr, "2027-03-22T00:00:30Z", nullptr,
     "2027-03-22T00:01:00Z"},
    {"every day across the year's end", "UTC", 12, "2027-01-11T23:30:00Z", "2027-12-31T23:59:00Z", nullptr,
     "2028-01-01T23:30:00Z"},
    {"ScheduleDay 9 arms nothing", "UTC", 9, nullptr, "2027-03-22T00:00:00Z", nullptr, nullptr},
    {"ScheduleDay 13 arms nothing", "UTC", 13, nullptr, "2027-03-22T00:00:00Z", nullptr, nullptr},
    {"ScheduleDay 0 (absent) arms nothing", "UTC", 0, nullptr, "2027-03-22T00:00:00Z", nullptr, nullptr},
    {"ScheduleDay 1 arms nothing", "UTC", 1, nullptr, "2027-03-22T00:00:00Z", nullptr, nullptr},
    {"a negative ScheduleDay arms nothing", "UTC", -3, nullptr, "2027-03-22T00:00:00Z", nullptr, nullptr},
};

TEST(ScheduleCalendarTest, NextScanStart)
{
    for (const StartCase& c : kStartCases) {
        SCOPED_TRACE(std::string(c.name) + " (" + c.zone + ")");
        // Lives for one iteration, so each row starts from the original zone.
        ZoneScope zone(c.zone);
        const Date time = c.scheduleTime ? Date::fromTimePoint(utc(c.scheduleTime)) : kFallbackScheduleTime;
        // Left empty, a slot equal to now still counts as ahead; given the fired slot, the result
        // has to lie after it. With now at 2027-03-28T01:30Z and that slot fired, the answer is
        // 2027-03-29T00:30Z.
        std::optional<SystemClock::time_point> fired;
        if (c.firedSlot)
            fired = utc(c.firedSlot);
        const auto start = nextScheduledScanStart(c.scheduleDay, time, utc(c.now), fired);
        EXPECT_EQ(text(start), c.expected ? c.expected : "none");
    }
}

TEST(ScheduleCalendarTest, EveryScheduledDayOfAYearGivesOneRunAcrossBothChanges)
{
    // Following the re-arms through a whole year of daily runs at 02:30 in Berlin: one run per
    // calendar day, none twice, each strictly after the one before.
    ZoneScope zone("Europe/Berlin");
    const Date time = Date::fromTimePoint(utc(kBerlinWinter0230));
    auto slot = nextScheduledScanStart(kScheduleEveryDay, time, utc("2027-01-01T00:00:00Z"));
    ASSERT_TRUE(slot);
    int runs = 0;
    // Each pass counts the slot it starts from, so the first slot of 2028 ends the loop uncounted.
    while (*slot < utc("2028-01-01T00:00:00Z")) {
        const auto next = nextScheduledScanStart(kScheduleEveryDay, time, *slot, *slot);
        ASSERT_TRUE(next);
        ASSERT_GT(*next, *slot);
        // Most steps are 24 hours. The step from 2027-03-28T01:30Z to 2027-03-29T00:30Z is 23, and
        // the one from 2027-10-31T00:30Z to 2027-11-01T01:30Z is 25.
        ASSERT_LE(*next - *slot, 25h) << text(*slot);
        ASSERT_GE(*next - *slot, 23h) << text(*slot);
        slot = next;
        ++runs;
    }
    EXPECT_EQ(runs, 365);
}

TEST(ScheduleCalendarTest, DefsUpdateFrequencyTable)
{
    struct Case {
        std::vector<std::int64_t> frequencies;
        std::optional<DefsUpdateTimer> expected;
    };
    // Zero and negative values are dropped, then the smallest remaining value alone is looked up:
    // {0, -2, 4} leaves 4, twelve-hourly. If that value has no timer, as with 2 or 5, there is
    // none, even when a larger one in the list has.
    const Case cases[] = {
        {{}, std::nullopt},
        {{1}, DefsUpdateTimer::Daily},
        {{3}, DefsUpdateTimer::SixHourly},
        {{4}, DefsUpdateTimer::TwelveHourly},
        {{3, 4}, DefsUpdateTimer::SixHourly},
        {{4, 3}, DefsUpdateTimer::SixHourly},
        {{2, 3}, std::nullopt},  // the smallest positive value decides, though 3 updates more often
        {{4, 1}, DefsUpdateTimer::Daily},
        {{0, -2, 4}, DefsUpdateTimer::TwelveHourly},
        {{0, -1}, std::nullopt},
        {{5, 7}, std::nullopt},
        {{5, 3}, DefsUpdateTimer::SixHourly},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const auto f : c.frequencies)
            name += std::to_string(f) + " ";
        SCOPED_TRACE(name);
        EXPECT_EQ(defsUpdateTimerFor(c.frequencies), c.expected);
    }
}

}  // namespace
}  // namespace ov
