/*
 * Turns a moment into text in two independent ways, a fixed UTC form and a local-time form, both
 * through the reentrant C time functions, which fill a caller's struct instead of a shared one.
 */
#include "foundation/data/DateDescription.h"

#include <cmath>
#include <ctime>
#include <fmt/format.h>

namespace ov {

std::string dateDescription(const Date& date)
{
    // Whole seconds towards the past, so a moment just before midnight never prints as the next day.
    double seconds = std::floor(date.unixTime());
    // Checked before the cast, since converting a NaN, an infinity or an out-of-range double to an
    // integer is undefined.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15)
        return "(invalid date)";
    auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (!::gmtime_r(&time, &parts))
        return "(invalid date)";
    // tm_year counts from 1900 and tm_mon from 0. A time of -0.5 was floored to -1 and prints
    // 1969-12-31 23:59:59.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000", parts.tm_year + 1900, parts.tm_mon + 1,
                       parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
}

std::string mediumDateAndTime(std::chrono::system_clock::time_point time)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local{};
    if (!::localtime_r(&seconds, &local))
        return {};
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%b %-d, %Y at %-I:%M:%S %p", &local);
    return std::string(text, length);
}

}  // namespace ov
