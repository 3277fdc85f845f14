// Parsers for the small NAME=value files that describe a Linux machine (/etc/os-release,
// /etc/machine-info). Pure functions over text: no I/O, usable on any thread.
//
// The files use a subset of shell assignment syntax: one assignment per line, '#' comment lines,
// blank lines; a value is unquoted, in single quotes (taken literally) or in double quotes (where a
// backslash escapes '$', '"', '\' and '`'); an unquoted backslash escapes the next character; quoted
// and unquoted pieces next to each other join. A line that is not a valid assignment (no '=', a bad
// name, an unterminated quote, an unquoted blank followed by more text) is skipped, never guessed at.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov::machine {

// Every valid assignment of the text, in file order (a name assigned twice appears twice).
std::vector<std::pair<std::string, std::string>> parseEnvironmentFile(std::string_view text);

// The value of `name`; when the name is assigned more than once the last assignment counts, as in a shell.
std::optional<std::string> environmentFileValue(std::string_view text, std::string_view name);

// The two facts the product takes from os-release.
struct OsRelease {
    std::optional<std::string> versionId;   // VERSION_ID, e.g. "12"
    std::optional<std::string> prettyName;  // PRETTY_NAME, e.g. "Debian GNU/Linux 12 (bookworm)"

    friend bool operator==(const OsRelease&, const OsRelease&) = default;
};

OsRelease parseOsRelease(std::string_view text);

}  // namespace ov::machine
