#include "helper-daemon/ScheduleCalendar.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

namespace ov {

namespace {

using SystemClock = std::chrono::system_clock;

struct LocalDate {
    int year = 0;  // years since 1900, as struct tm
    int month = 0;  // 0-11
    int day = 1;
};

std::optional<std::tm> localFields(std::time_t moment)
{
    std::tm fields{};
    if (::localtime_r(&moment, &fields) == nullptr)
        return std::nullopt;
    return fields;
}

// The calendar date `days` after `date` (normalised through UTC, which has no gaps).
std::optional<LocalDate> addDays(LocalDate date, int days)
{
    std::tm fields{};
    fields.tm_year = date.year;
    fields.tm_mon = date.month;
    fields.tm_mday = date.day + days;
    fields.tm_hour = 12;
    const std::time_t noon = ::timegm(&fields);
    if (noon == static_cast<std::time_t>(-1))
        return std::nullopt;
    return LocalDate{fields.tm_year, fields.tm_mon, fields.tm_mday};
}

// The instant at which the local clock shows `date` at hour:minute:00. The zone's offset is
// taken from a day before, the moment itself and a day after; a wall-clock time shown twice is
// its first instant, and one never shown (a daylight-saving gap) is placed with the offset in
// force before the gap.
std::optional<std::time_t> localInstant(LocalDate date, int hour, int minute)
{
    std::tm wanted{};
    wanted.tm_year = date.year;
    wanted.tm_mon = date.month;
    wanted.tm_mday = date.day;
    wanted.tm_hour = hour;
    wanted.tm_min = minute;
    const std::time_t asUtc = ::timegm(&wanted);
    if (asUtc == static_cast<std::time_t>(-1))
        return std::nullopt;
    constexpr std::time_t kDay = 86400;
    std::optional<std::time_t> first;
    std::optional<long> offsetBefore;
    for (const std::time_t probe : {asUtc - kDay, asUtc, asUtc + kDay}) {
        const auto probed = localFields(probe);
        if (!probed)
            return std::nullopt;
        if (!offsetBefore)
            offsetBefore = probed->tm_gmtoff;
        const std::time_t candidate = asUtc - probed->tm_gmtoff;
        const auto shown = localFields(candidate);
        if (shown && shown->tm_year == date.year && shown->tm_mon == date.month && shown->tm_mday == date.day &&
            shown->tm_hour == hour && shown->tm_min == minute && shown->tm_sec == 0)
            first = first ? std::min(*first, candidate) : candidate;
    }
    if (first)
        return first;
    return asUtc - *offsetBefore;
}

// Days from today (weekday `weekday`, 1 Sunday ... 7 Saturday) to the next scheduled day, given
// whether today's slot has passed.
int daysToAdd(std::int64_t scheduleDay, int weekday, bool passed)
{
    if (scheduleDay >= 2 && scheduleDay <= 8) {
        const int days = static_cast<int>((scheduleDay - weekday + 6) % 7);
        return days == 0 && passed ? 7 : days;
    }
    if (scheduleDay == kScheduleEveryWeekday) {
        if (weekday >= 2 && weekday <= 5)
            return passed ? 1 : 0;
        if (weekday == 6)
            return passed ? 3 : 0;
        return weekday == 7 ? 2 : 1;
    }
    if (scheduleDay == kScheduleEveryWeekendDay) {
        if (weekday >= 2 && weekday <= 6)
            return (14 - weekday) % 7;
        return passed ? (weekday == 1 ? 6 : 1) : 0;
    }
    return passed ? 1 : 0;  // every day
}

}  // namespace

bool isScheduledDay(std::int64_t scheduleDay)
{
    return (scheduleDay >= 2 && scheduleDay <= 8) || scheduleDay == kScheduleEveryWeekday ||
           scheduleDay == kScheduleEveryWeekendDay || scheduleDay == kScheduleEveryDay;
}

std::optional<SystemClock::time_point> nextScheduledScanStart(std::int64_t scheduleDay, Date scheduleTime,
                                                              SystemClock::time_point now,
                                                              std::optional<SystemClock::time_point> firedSlot)
{
    if (!isScheduledDay(scheduleDay))
        return std::nullopt;
    const double timeSeconds = std::floor(scheduleTime.unixTime());
    if (!std::isfinite(timeSeconds) || std::fabs(timeSeconds) > 1e15)
        return std::nullopt;
    ::tzset();  // the zone in force now, also after /etc/localtime or TZ changed
    const auto time = localFields(static_cast<std::time_t>(timeSeconds));
    if (!time)
        return std::nullopt;
    if (firedSlot)
        now = std::max(now, *firedSlot + std::chrono::nanoseconds(1));
    const auto nowSeconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    const auto today = localFields(static_cast<std::time_t>(nowSeconds));
    if (!today)
        return std::nullopt;
    const LocalDate date{today->tm_year, today->tm_mon, today->tm_mday};
    const auto slotToday = localInstant(date, time->tm_hour, time->tm_min);
    if (!slotToday)
        return std::nullopt;
    const bool passed = now > SystemClock::from_time_t(*slotToday);
    const int days = daysToAdd(scheduleDay, today->tm_wday + 1, passed);
    const auto startDate = addDays(date, days);
    if (!startDate)
        return std::nullopt;
    const auto start = localInstant(*startDate, time->tm_hour, time->tm_min);
    if (!start)
        return std::nullopt;
    return SystemClock::from_time_t(*start);
}

std::optional<DefsUpdateTimer> defsUpdateTimerFor(std::span<const std::int64_t> frequencies)
{
    std::int64_t smallest = std::numeric_limits<std::int64_t>::max();
    for (const std::int64_t frequency : frequencies)
        if (frequency > 0 && frequency < smallest)
            smallest = frequency;
    switch (smallest) {
    case 1:
        return DefsUpdateTimer::Daily;
    case 3:
        return DefsUpdateTimer::SixHourly;
    case 4:
        return DefsUpdateTimer::TwelveHourly;
    default:
        return std::nullopt;
    }
}

std::chrono::nanoseconds defsUpdateInterval(DefsUpdateTimer timer)
{
    // The product's intervals: a few microseconds longer than whole hours.
    switch (timer) {
    case DefsUpdateTimer::Daily:
        return std::chrono::nanoseconds(86'400'003'211'264);
    case DefsUpdateTimer::SixHourly:
        return std::chrono::nanoseconds(21'600'000'802'816);
    case DefsUpdateTimer::TwelveHourly:
        return std::chrono::nanoseconds(43'200'001'605'632);
    }
    return std::chrono::nanoseconds(86'400'003'211'264);
}

}  // namespace ov
