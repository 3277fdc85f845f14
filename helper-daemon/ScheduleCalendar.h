// The calendar rules of the daemon's schedules, as pure functions of the settings and the clock:
// the next start of a scheduled scan and the timer that a set of definitions-update frequencies
// selects. Dates are placed in the system's current time zone (the process's TZ, or
// /etc/localtime), read anew on every call. Any thread.
#pragma once

#include "platform/plist/Value.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace ov {

// `ScheduleDay` values that schedule a scan: 2 to 8 one weekday (2 Sunday ... 8 Saturday), or:
inline constexpr std::int64_t kScheduleEveryWeekday = 10;    // Monday to Friday
inline constexpr std::int64_t kScheduleEveryWeekendDay = 11;  // Saturday and Sunday
inline constexpr std::int64_t kScheduleEveryDay = 12;
bool isScheduledDay(std::int64_t scheduleDay);

// The `ScheduleTime` used when no scan settings hold one: 2001-01-01 00:01:00 +0000.
inline constexpr Date kFallbackScheduleTime{60};

// The next start of a scan scheduled on `scheduleDay` at the hour and minute that
// `scheduleTime` shows in the local zone at its own instant (so a time set in winter keeps its
// wall-clock hour in summer). The start is the first such slot on a scheduled day that has not
// passed at `now` (a slot equal to `now` has not passed); after a run, pass the fired slot as
// `firedSlot` and the start lies strictly after it. A wall-clock time that a daylight-saving
// change skips starts one offset change later (02:30 becomes 03:30); one that it repeats starts
// at its first occurrence, so every scheduled day gives one run. Empty when `scheduleDay`
// schedules nothing or the local calendar cannot place the date.
std::optional<std::chrono::system_clock::time_point>
nextScheduledScanStart(std::int64_t scheduleDay, Date scheduleTime, std::chrono::system_clock::time_point now,
                       std::optional<std::chrono::system_clock::time_point> firedSlot = std::nullopt);

// The repeating definitions-update timers; the daemon keeps at most one.
enum class DefsUpdateTimer { Daily, SixHourly, TwelveHourly };

// The timer that the users' stored `ScheduleUpdateFrequency` values select: the smallest
// positive value decides (1 daily, 3 every 6 hours, 4 every 12 hours), even where a larger value
// would update more often; any other smallest value, or none positive, selects no timer.
std::optional<DefsUpdateTimer> defsUpdateTimerFor(std::span<const std::int64_t> frequencies);

// The timer's interval, which is also its first delay.
std::chrono::nanoseconds defsUpdateInterval(DefsUpdateTimer timer);
inline constexpr std::chrono::nanoseconds kDefsUpdateTimerLeeway = std::chrono::seconds(1);

}  // namespace ov
