/*
 * Parses and prints listing dates through ICU, converting between its UTF-16 text and millisecond
 * dates on one side and UTF-8 and seconds on the other. Each call builds its own formatter, so
 * calls share no formatter state. Parsing tries fixed patterns in turn and accepts one only if it
 * consumes the whole text.
 */
#include "cli/ListingDates.h"

#include <unicode/locid.h>
#include <unicode/parsepos.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

#include <array>
#include <string>

namespace ov::cli {
namespace {

icu::UnicodeString unicode(std::string_view text)
{
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text)
{
    std::string out;
    text.toUTF8String(out);
    return out;
}

// A formatter of `pattern` in en_US_POSIX and the default (system) time zone; strict, so a text
// must match the pattern, not merely resemble it.
std::optional<icu::SimpleDateFormat> formatter(std::string_view pattern)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(unicode(pattern), icu::Locale("en_US_POSIX"), status);
    if (U_FAILURE(status))
        return std::nullopt;
    // This also rejects impossible dates: 2024-02-30 would otherwise roll over to 1 March.
    format.setLenient(false);
    return format;
}

std::optional<Date> parseWhole(std::string_view pattern, std::string_view text)
{
    auto format = formatter(pattern);
    if (!format)
        return std::nullopt;
    icu::ParsePosition position(0);
    const icu::UnicodeString input = unicode(text);
    const UDate date = format->parse(input, position);
    // ICU stops where the pattern is satisfied and reports no error for what follows, so the end
    // position is compared too; otherwise "2024-03-01 10:00:00 x" would pass.
    if (position.getErrorIndex() >= 0 || position.getIndex() != input.length())
        return std::nullopt;
    return Date::fromUnixTime(date / 1000.0);
}

}  // namespace

std::optional<Date> parseListingDate(std::string_view text, std::string_view dayTime)
{
    constexpr std::array<std::string_view, 4> kForms = {"yyyy-MM-dd'T'HH:mm:ssX", "yyyy-MM-dd'T'HH:mm:ss",
                                                       "yyyy-MM-dd HH:mm:ssX", "yyyy-MM-dd HH:mm:ss"};
    for (std::string_view form : kForms) {
        if (auto date = parseWhole(form, text))
            return date;
    }
    // A bare 2024-03-01 fails the four forms for want of a time; with the start-of-day suffix it
    // reads as 2024-03-01 00:00:00Z.
    return parseWhole(kListingDateFormat, std::string(text) + std::string(dayTime));
}

std::string listingDateText(const Date& date)
{
    auto format = formatter(kListingDateFormat);
    if (!format)
        return {};
    icu::UnicodeString text;
    format->format(date.unixTime() * 1000.0, text);
    return utf8(text);
}

std::string nowText()
{
    return listingDateText(Date::now());
}

}  // namespace ov::cli
