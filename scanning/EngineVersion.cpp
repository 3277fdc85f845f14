/*
 * Reads version texts leniently: digits count up to the first character that does not fit, and
 * text without a number gives 0 instead of an error. The checker's path is engineVersionFromText
 * for the file, engineVersionNumber for the two numbers and isOlderEngineVersion for the
 * comparison. The scanner's "-V" line has its own pair, where isEngineVersionLine is the test to
 * make before parseEngineVersionLine.
 */
#include "scanning/EngineVersion.h"

#include <charconv>
#include <climits>
#include <cstddef>

namespace ov {
namespace {

constexpr std::size_t kVersionStart = 7;  // after "ClamAV "

// Leading white space, then an optional sign, as the integer and decimal readings skip them.
std::string_view numberStart(std::string_view text, bool& negative)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    // Blank text has to become an empty view here, because substr throws when it starts past the
    // end.
    text = first == std::string_view::npos ? std::string_view{} : text.substr(first);
    negative = text.starts_with('-');
    if (text.starts_with('-') || text.starts_with('+'))
        text.remove_prefix(1);
    return text;
}

int integerValue(std::string_view text)
{
    bool negative = false;
    text = numberStart(text, negative);
    long long value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            break;
        value = value * 10 + (c - '0');
        // Checked after every digit, so `value` never grows past ten times INT_MAX plus 9 and a
        // long long holds it. Larger numbers stop at the end of the int range.
        if (value > INT_MAX)
            return negative ? INT_MIN : INT_MAX;
    }
    return static_cast<int>(negative ? -value : value);
}

double decimalValue(std::string_view text)
{
    bool negative = false;
    // The sign is taken off first because from_chars does not accept a leading "+".
    text = numberStart(text, negative);
    double value = 0;
    // from_chars reads "." as the decimal point whatever the process's locale.
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    // No digits, or a number outside the range of double, counts as 0.
    if (result.ec != std::errc())
        return 0;
    return negative ? -value : value;
}

}  // namespace

std::string_view trimmedBlanks(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string engineVersionFromText(std::string_view text)
{
    std::string_view line = text.substr(0, text.find('\n'));
    // Goes before the trimming, which removes spaces and tabs only and would stop at a carriage
    // return.
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return std::string(trimmedBlanks(line));
}

EngineVersionNumber engineVersionNumber(std::string_view version)
{
    const auto point = version.find('.');
    if (point == std::string_view::npos)
        return {integerValue(version), 0};
    // "1.4.2" gives 1 and 4.2: the second reading runs over the next point and ends at the one
    // after it.
    return {integerValue(version.substr(0, point)), decimalValue(version.substr(point + 1))};
}

bool isOlderEngineVersion(const EngineVersionNumber& installed, const EngineVersionNumber& carried)
{
    // Minor numbers count only between equal majors, so 0 and 103.2 is older than 1 and 4.2. Equal
    // versions are not older.
    return installed.major < carried.major || (installed.major == carried.major && installed.minor < carried.minor);
}

bool isEngineVersionLine(std::string_view line)
{
    return line.size() > 8 && line.starts_with("ClamAV");
}

EngineVersionLine parseEngineVersionLine(std::string_view line)
{
    // Without the length test, substr would throw on a line shorter than seven characters. "ClamAV
    // 1.4.2/27500/Mon" gives "1.4.2" and true.
    const std::string_view rest = line.size() > kVersionStart ? line.substr(kVersionStart) : std::string_view{};
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos)
        return {std::string(rest), false};
    return {std::string(rest.substr(0, slash)), true};
}

}  // namespace ov
