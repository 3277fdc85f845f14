/*
 * Reads the mirrors' version line: the text is cut at its colons and five of the pieces are read
 * as decimal numbers. The number reader is also used for versions held in other files.
 */
#include "definitions/DefsVersionFile.h"

#include <limits>
#include <vector>

namespace ov {

std::int64_t decimalFieldValue(std::string_view field)
{
    std::size_t position = 0;
    while (position < field.size() && field[position] == ' ')
        ++position;
    constexpr auto kMaximum = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (; position < field.size() && field[position] >= '0' && field[position] <= '9'; ++position) {
        const int digit = field[position] - '0';
        // Tested before multiplying, since signed overflow is undefined. After 922337203685477580
        // a digit 7 still fits and gives exactly the maximum; a digit 8 does not.
        if (value > (kMaximum - digit) / 10)
            return kMaximum;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<AvailableVersions> parseVersionFile(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const auto colon = text.find(':', start);
        // These views point into `text`; only numbers leave the function.
        fields.push_back(text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos)
            break;
        start = colon + 1;
    }
    // Ensures that index 9, the highest read below, exists.
    if (fields.size() < kVersionFileMinimumFields)
        return std::nullopt;
    return AvailableVersions{
        .definitionsPlist = decimalFieldValue(fields[0]),
        .productDatabase = decimalFieldValue(fields[1]),
        .main = decimalFieldValue(fields[3]),
        .daily = decimalFieldValue(fields[4]),
        .bytecode = decimalFieldValue(fields[9]),
    };
}

}  // namespace ov
