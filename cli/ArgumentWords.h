// The command line's words as the argument walk reads them: option words compared in lower case
// (Unicode's full lower-case mapping through ICU, the same in every locale), values read as typed.
// Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::cli {

// `word` lower-cased. Bytes that are not UTF-8 are read as U+FFFD each, so such a word matches no
// option (a value keeps its bytes: it is read from the words as typed).
std::string lowercased(std::string_view word);
// Every word lower-cased, in order.
std::vector<std::string> lowercased(const std::vector<std::string>& words);

// The index of the first word equal to `word`; nullopt when none is.
std::optional<std::size_t> firstIndex(const std::vector<std::string>& words, std::string_view word);
bool contains(const std::vector<std::string>& words, std::string_view word);

// The whole number a text begins with: blanks, then an optional sign, then decimal digits, read up
// to the first other character; 0 without digits; held at the 64-bit limits.
std::int64_t integerValue(std::string_view text);

}  // namespace ov::cli
