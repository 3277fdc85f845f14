// A tree of files with the names that make a scanner stumble, for the scanner's and the daemon's
// tests and for the benchmark: blanks, leading dashes, ": " and " FOUND" inside a name, tabs,
// carriage returns and line breaks (in a file's name, at its end and in a folder's), bytes that
// are not UTF-8 (in a file's name and in a folder's), other scripts, emoji, a right-to-left
// override, a dot file, a backslash, a percent sign, a hard link and a file 40 folders deep.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ov::testing {

// The names, relative to the tree; the last one is the hard link to the first.
std::vector<std::string> awkwardNames();

// Writes every name of awkwardNames() below `root` with `contents` (the hard link by link(2)) and
// returns their absolute paths.
std::vector<std::filesystem::path> writeAwkwardTree(const std::filesystem::path& root, std::string_view contents);

}  // namespace ov::testing
