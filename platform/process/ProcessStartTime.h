// The start time of a process as /proc/<pid>/stat gives it: field 22, in clock ticks after boot.
// With the pid it tells a process from a later one that reuses the pid, so every part of the
// system that compares start times reads them with this one parser. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace ov::process {

// Field 22 of a /proc/<pid>/stat text. The fields are read after the last ")", which closes the
// command name: the name is chosen by the process itself and may hold blanks, parentheses, line
// breaks and digits. nullopt when the text is not of that form (no ")", too few fields, a field 22
// that is not a decimal number).
std::optional<std::uint64_t> parseStartTime(std::string_view statText);

}  // namespace ov::process
