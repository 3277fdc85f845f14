#include "platform/process/ProcessStartTime.h"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace ov::process {

std::optional<std::uint64_t> parseStartTime(std::string_view text)
{
    const std::size_t close = text.rfind(')');
    if (close == std::string_view::npos)
        return std::nullopt;
    // After ") " come field 3 (the state) and the others, each a run of bytes without blanks; the
    // last field ends the line.
    std::string_view rest = text.substr(close + 1);
    constexpr std::string_view kBlanks = " \n";
    for (int field = 3;; ++field) {
        const std::size_t start = rest.find_first_not_of(kBlanks);
        if (start == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(start);
        const std::size_t end = std::min(rest.find_first_of(kBlanks), rest.size());
        if (field == 22) {
            std::uint64_t value = 0;
            const auto [at, error] = std::from_chars(rest.data(), rest.data() + end, value);
            if (error != std::errc() || at != rest.data() + end)
                return std::nullopt;
            return value;
        }
        rest.remove_prefix(end);
    }
}

}  // namespace ov::process
