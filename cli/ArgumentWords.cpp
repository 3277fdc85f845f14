/*
 * Lower-cases words, finds a word's position in a list and reads whole numbers from text. Searches
 * compare exactly, so a caller lower-cases the list first and passes a word already in lower case.
 * Lower-casing a list keeps its length and order, so an index found in it also holds for the words
 * as typed.
 */
#include "cli/ArgumentWords.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <limits>

namespace ov::cli {

std::string lowercased(std::string_view word)
{
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<std::int32_t>(word.size())));
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::vector<std::string> lowercased(const std::vector<std::string>& words)
{
    std::vector<std::string> out;
    out.reserve(words.size());
    for (const std::string& word : words)
        out.push_back(lowercased(word));
    return out;
}

std::optional<std::size_t> firstIndex(const std::vector<std::string>& words, std::string_view word)
{
    const auto found = std::find(words.begin(), words.end(), word);
    if (found == words.end())
        return std::nullopt;
    return static_cast<std::size_t>(found - words.begin());
}

bool contains(const std::vector<std::string>& words, std::string_view word)
{
    return firstIndex(words, word).has_value();
}

std::int64_t integerValue(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n'))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        negative = text[at++] == '-';
    // Accumulated as a negative number, whose range holds the lowest value too.
    constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        const int digit = text[at] - '0';
        // Tested before the multiplication, so nothing overflows. With value at
        // -922337203685477580, digit 8 passes and gives exactly the lowest value; digit 9 moves
        // the bound to -922337203685477579, and the result is held at the limit.
        if (value < (kLowest + digit) / 10) {
            value = kLowest;
            break;
        }
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    // The lowest value has no positive counterpart in 64 bits, so it becomes the highest instead
    // of being negated.
    return value == kLowest ? std::numeric_limits<std::int64_t>::max() : -value;
}

}  // namespace ov::cli
