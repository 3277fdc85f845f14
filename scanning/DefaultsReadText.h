// The text in which the system scan shows a property-list value, the one its plist-key rules match:
// the form that reading a key of a preferences file prints. Pure functions, any thread.
//
// At the top level a string is printed bare, an integer in decimal, a boolean as 1 or 0, a real as
// its shortest decimal form, a date as "YYYY-MM-DD HH:MM:SS +0000" (UTC) and data as
// "{length = N, bytes = 0x…}" (every byte up to 24, else the first 16, " ... " and the last 8).
// Arrays and dictionaries use the old-style text form, each level indented by four spaces:
//
//     {                              (
//         key = value;                   first,
//         "other key" = (                "second one"
//             1                      )
//         );
//     }
//
// Dictionary keys are sorted by their bytes. Inside a container a string is quoted unless it is
// non-empty and made only of ASCII letters, digits and "_$+/:.-"; quoted strings escape '"', '\'
// and the line break, tab and carriage return. The whole text ends with one line break.
#pragma once

#include "platform/plist/Value.h"

#include <string>

namespace ov {

// What is printed for `value`, final line break included.
std::string defaultsReadText(const Value& value);

// The same without the final line break: how a value appears in a log line.
std::string valueDescription(const Value& value);

}  // namespace ov
