// Pieces shared by the text forms and validation of the log store's records. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ov::logger_text {

// How an absent string prints in a record's text form.
inline constexpr std::string_view kNilText = "(null)";
// The validation message of a log ID below 1.
inline constexpr std::string_view kLogIDBelowOneMessage = "Scan Log ID must not be less than 1";

inline std::string_view orNil(const std::optional<std::string>& text)
{
    return text ? std::string_view(*text) : kNilText;
}

// The message for a required attribute without a value; `displayName` is the attribute's shown name.
std::string missingValueMessage(std::string_view displayName);

}  // namespace ov::logger_text
