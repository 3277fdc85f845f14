// The dates of the log listings: what a user types after start-date and end-date, and how the
// listings print a date. Both use the locale "en_US_POSIX" (fixed forms, whatever the user's
// language) and the system time zone (ICU's default: the TZ variable, else the machine's zone).
// Pure apart from the clock of nowText; any thread.
#pragma once

#include "platform/plist/Value.h"

#include <optional>
#include <string>
#include <string_view>

namespace ov::cli {

// The form dates are printed in, and the one the parse errors show as an example.
inline constexpr std::string_view kListingDateFormat = "yyyy-MM-dd HH:mm:ssX";

// The first of "yyyy-MM-dd'T'HH:mm:ssX", "yyyy-MM-dd'T'HH:mm:ss", "yyyy-MM-dd HH:mm:ssX" and
// "yyyy-MM-dd HH:mm:ss" that reads the whole text, else the text with `dayTime` appended (" 00:00:00Z"
// for a start, " 23:59:59Z" for an end: a bare date is that day in UTC) under
// "yyyy-MM-dd HH:mm:ssX"; nullopt when none does. A form without a zone is the system's time.
std::optional<Date> parseListingDate(std::string_view text, std::string_view dayTime);
inline constexpr std::string_view kStartOfDay = " 00:00:00Z";
inline constexpr std::string_view kEndOfDay = " 23:59:59Z";

// `date` in kListingDateFormat: "Z" for UTC, else a sign with hours and, where not zero, minutes.
std::string listingDateText(const Date& date);
// The current time in kListingDateFormat.
std::string nowText();

}  // namespace ov::cli
