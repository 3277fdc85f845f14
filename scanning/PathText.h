// File names as text that can cross the IPC layer and the scan-log store. Both carry UTF-8 only,
// while a Linux file name is any bytes. A path that is well-formed UTF-8 is its own text; any
// other path becomes its file URL ("file:///…"), in which every byte outside the unreserved
// characters and "/" is written "%XX". A text that happens to begin with "file://" is escaped the
// same way, so the two forms cannot be confused and the escape is lossless for any bytes. Pure
// functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace ov {

inline constexpr std::string_view kFileURLPrefix = "file://";

// `bytes` with every byte outside the unreserved characters (letters, digits, "-", ".", "_", "~")
// and "/" written "%XX" in upper-case hexadecimal: the escape of file URLs and of the paths in
// trash info files.
std::string percentEscaped(std::string_view bytes);

// The text of a path (bytes): unchanged when it is UTF-8, else its percent-escaped file URL.
std::string pathToText(std::string_view pathBytes);

// The path (bytes) a text stands for: a "file:///" URL is unescaped, anything else is the path
// itself. A malformed escape ("%" not followed by two hexadecimal digits) is kept literally.
std::string pathFromText(std::string_view text);

}  // namespace ov
