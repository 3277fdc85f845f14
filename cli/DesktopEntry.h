// What a login item runs: the program of a desktop entry file's Exec key (freedesktop.org Desktop
// Entry Specification), read from the entry's text. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ov::cli {

// The first argument of the Exec key of the "[Desktop Entry]" group: the key's string escapes
// (\s \n \t \r \\) undone, then the command line split at blanks outside double quotes, a quoted
// argument's \" \` \$ \\ undone. nullopt when the group has no Exec key or it names no program.
std::optional<std::string> desktopEntryProgram(std::string_view text);

}  // namespace ov::cli
