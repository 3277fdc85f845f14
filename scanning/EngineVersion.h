// The engine's version texts, read without any I/O: the first line of the installation's version
// file, the version line the scanner prints for "-V" ("ClamAV <version>" or "ClamAV
// <version>/<database version>/<date>"), and a version's major and minor number as the engine
// checker compares them. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace ov {

// Answered when the engine's version file cannot be read.
inline constexpr std::string_view kEngineVersionUnknown = "error getting version number";

// The first line of a version file's text, with spaces and tabs trimmed from both ends.
std::string engineVersionFromText(std::string_view text);

// The text with spaces and tabs trimmed from both ends.
std::string_view trimmedBlanks(std::string_view text);

// A version as the checker compares them: the major number is the integer value of the text before
// its first "."; the minor number the decimal value of the text after that "." read as one
// floating-point number, so "0.103.2" is 0 and 103.2 and "0.103.10" is 0 and 103.1. A text without
// "." is the integer value of the whole text and 0. Values are read as far as they go ("12abc" is
// 12; no number is 0), in every locale alike.
struct EngineVersionNumber {
    int major = 0;
    double minor = 0;
};
EngineVersionNumber engineVersionNumber(std::string_view version);

// Whether `installed` is below `carried`: a lower major number, or the same major number and a
// lower minor one.
bool isOlderEngineVersion(const EngineVersionNumber& installed, const EngineVersionNumber& carried);

// What a version line of the scanner tells (the line is longer than 8 characters and begins with
// "ClamAV"): the version text from the line's eighth character on, up to the first "/" when there
// is one; and whether there is one, that is whether the engine found a database.
struct EngineVersionLine {
    std::string version;
    bool hasDatabase = false;
};
EngineVersionLine parseEngineVersionLine(std::string_view line);
// Whether the scanner's output line is a version line.
bool isEngineVersionLine(std::string_view line);

}  // namespace ov
