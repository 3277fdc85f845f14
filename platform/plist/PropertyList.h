// Reading and writing property lists (XML and binary) through libplist. Pure functions of their
// arguments apart from the file ones; any thread. Error domain "ov.plist".
//
// What the file formats keep, as libplist 2.2 stores them:
// - Integers are 64 bits with no sign flag. Every Integer round-trips, negative ones included.
//   Every number reads back as an Integer, so an Unsigned above INT64_MAX written to a file reads
//   back as a negative Integer (the same 64 bits); an Unsigned that fits reads back as an Integer.
// - Null has no form in a file. A dictionary entry whose value is Null is left out (a null value and
//   an absent key mean the same); Null anywhere else (the root, an array element) fails the write.
// - Dates count seconds from 2001-01-01 as a 32-bit number, so a date must lie within about 68 years
//   of it (1933..2069) or the write fails. Binary keeps microseconds; XML keeps whole seconds (the
//   fraction is dropped towards the earlier second). A binary date less than one second before the
//   reference date reads back with its sign lost (libplist's reader keeps the sign on the seconds).
// - Strings and keys must be well-formed UTF-8 without NUL; anything else fails the write rather
//   than produce a file that holds other text (libplist cuts at NUL and mangles other bytes).
// - UID values (keyed archives) are not read: a file holding one fails to parse.
//
// Reading guards against hostile input: at most kMaxPropertyListBytes, nesting at most
// kMaxPropertyListDepth deep, and (binary) at most kMaxPropertyListObjects values once shared
// references are expanded. The same depth limit applies to writing.
#pragma once

#include "platform/error/Error.h"
#include "platform/plist/Value.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <sys/types.h>

namespace ov {

inline constexpr std::string_view kPropertyListErrorDomain = "ov.plist";

enum class PropertyListErrorCode : std::int64_t {
    Empty = 1,         // no bytes at all
    TooLarge = 2,      // more than kMaxPropertyListBytes
    Malformed = 3,     // not a property list, corrupt or truncated
    TooDeep = 4,       // nesting beyond kMaxPropertyListDepth, or too many values when expanded
    WrongRootType = 5, // a dictionary was asked for
    Unsupported = 6,   // a value the file format cannot hold (see above)
};

inline constexpr std::size_t kMaxPropertyListBytes = 64u * 1024 * 1024;
inline constexpr std::size_t kMaxPropertyListDepth = 512;
inline constexpr std::size_t kMaxPropertyListObjects = 4u * 1024 * 1024;

enum class PropertyListFormat { Xml, Binary };

// XML or binary, told apart by the binary header.
[[nodiscard]] Expected<Value> parsePropertyList(std::span<const std::uint8_t> bytes);
// As parsePropertyList; a root of any other type fails with WrongRootType.
[[nodiscard]] Expected<Dictionary> parsePropertyListDictionary(std::span<const std::uint8_t> bytes);
[[nodiscard]] Expected<Data> serializePropertyList(const Value& value, PropertyListFormat format);

// Reads at most kMaxPropertyListBytes from the file and parses them.
[[nodiscard]] Expected<Value> readPropertyListFile(const std::filesystem::path& path);
// Serializes and replaces the file atomically (platform/files); the old file stays when either fails.
[[nodiscard]] Expected<void> writePropertyListFile(const std::filesystem::path& path, const Value& value,
                                                   PropertyListFormat format, mode_t mode = 0644);

}  // namespace ov
