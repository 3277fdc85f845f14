// Checking text for well-formed UTF-8 and showing text that is not: file names and engine output
// are bytes, and a log line or a property-list string must not carry broken sequences. Pure
// functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace ov {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), nothing
// above U+10FFFF, no cut sequence. NUL is a valid character.
bool isValidUtf8(std::string_view bytes);

// `bytes` with every byte that is not part of a well-formed UTF-8 sequence written as "\xNN" (two
// uppercase hexadecimal digits); everything else, backslashes included, is kept as it is. For
// display only: the form cannot be turned back into the original bytes without ambiguity.
std::string displayableUtf8(std::string_view bytes);

}  // namespace ov
