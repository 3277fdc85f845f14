// The version file of the download mirrors ("Orvanta-db-version.txt"): UTF-8 text of fields
// separated by ":", at least 10 of them, of which five name the versions available on the mirror.
// Pure: it reads text it is given and touches no file. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ov {

inline constexpr std::string_view kVersionFileName = "Orvanta-db-version.txt";
inline constexpr std::size_t kVersionFileMinimumFields = 10;
// A version file is a line of a few dozen bytes; anything longer than this is not one, and the
// mirror that sends it counts as failing.
inline constexpr std::size_t kVersionFileMaximumBytes = 4096;

// The versions a mirror offers, by the field they are read from.
struct AvailableVersions {
    std::int64_t definitionsPlist = 0;  // field 0: "Orvanta.database"
    std::int64_t productDatabase = 0;   // field 1: "Orvanta.cud"
    std::int64_t main = 0;              // field 3: "main.cvd"
    std::int64_t daily = 0;             // field 4: "daily.cvd"
    std::int64_t bytecode = 0;          // field 9: "bytecode.cvd"

    friend bool operator==(const AvailableVersions&, const AvailableVersions&) = default;
};

// A field's decimal value: leading spaces skipped, reading stops at the first character that is
// not a digit, no digits read as 0. A value beyond the range of the type reads as its maximum.
std::int64_t decimalFieldValue(std::string_view field);

// The versions of a version file; nullopt when the text is empty or has fewer than 10 fields.
// Fields 2, 5 to 8 and any after 9 are not read and may hold anything.
std::optional<AvailableVersions> parseVersionFile(std::string_view text);

}  // namespace ov
