// The text forms of a moment: in the log store's record texts "YYYY-MM-DD HH:MM:SS +0000" (UTC,
// whole seconds); in the update and scan logs the medium date and time styles in local time,
// "Jan 5, 2026 at 3:04:05 PM" (no leading zeros). Pure but for the time zone; any thread.
#pragma once

#include "platform/plist/Value.h"

#include <chrono>
#include <string>

namespace ov {

std::string dateDescription(const Date& date);
std::string mediumDateAndTime(std::chrono::system_clock::time_point time);

}  // namespace ov
