// Pure parser of login.defs text; no I/O here.
#include "platform/session/Users.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace ov::session {
namespace {

// Base 0 lets the prefix choose the notation: "1000", "0x3E8" and "01750" all give 1000. Signs are
// refused first, because strtoull would accept "-1" and wrap it to a huge value.
std::optional<uid_t> parseNumber(std::string_view text)
{
    std::string digits(text);
    if (digits.empty() || digits[0] == '-' || digits[0] == '+')
        return std::nullopt;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(digits.c_str(), &end, 0);
    if (errno != 0 || end == digits.c_str() || *end != '\0')
        return std::nullopt;
    // Without this check 4294967296 would be cut to uid 0 by the cast.
    if (value > std::numeric_limits<uid_t>::max())
        return std::nullopt;
    return static_cast<uid_t>(value);
}

}  // namespace

// Starts from the defaults of UidRange and overwrites a bound for each valid line, so the last one
// wins and an unreadable number changes nothing.
UidRange parseUidRange(std::string_view text)
{
    UidRange range;
    constexpr std::string_view kBlanks = " \t\r";
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);

        std::size_t start = line.find_first_not_of(kBlanks);
        if (start == std::string_view::npos || line[start] == '#')
            continue;
        line.remove_prefix(start);
        std::size_t nameEnd = line.find_first_of(kBlanks);
        if (nameEnd == std::string_view::npos)
            continue;
        std::string_view name = line.substr(0, nameEnd);
        std::string_view value = line.substr(nameEnd);
        // With only blanks after the name the search gives npos; min turns that into the full
        // size, leaving an empty value that parseNumber refuses. "UID_MIN 1000 # x" yields "1000".
        value.remove_prefix(std::min(value.size(), value.find_first_not_of(kBlanks)));
        value = value.substr(0, value.find_first_of(kBlanks));

        if (name != "UID_MIN" && name != "UID_MAX")
            continue;
        auto number = parseNumber(value);
        if (!number)
            continue;
        (name == "UID_MIN" ? range.min : range.max) = *number;
    }
    return range;
}

}  // namespace ov::session
