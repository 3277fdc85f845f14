// The header of an engine database container (cvd, cld, cud): the first line of the file, taken
// from its first 512 bytes, nine fields separated by ":" (field 2 the version, field 5 the MD5 of
// the compressed payload, field 6 the digital signature, field 8 the build time). The "info"
// member that the engine's database tool unpacks from a container starts with the same line.
// Pure: these functions work on bytes and text they are given and touch no file. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

inline constexpr std::size_t kDatabaseHeaderSize = 512;
inline constexpr std::size_t kDatabaseHeaderFieldCount = 9;
inline constexpr std::size_t kDatabaseHeaderVersionField = 2;
inline constexpr std::size_t kDatabaseHeaderBuildTimeField = 8;

// The header line of a file's first bytes (at most 512 are looked at): trailing line feeds,
// carriage returns and spaces are dropped (any other byte below "!" ends the trimming and stays),
// the text ends at the first zero byte, and the line at the first line feed. nullopt when no byte
// remains or the text is not UTF-8.
std::optional<std::string> headerLineFromBytes(std::span<const std::uint8_t> bytes);

// The nine fields of a header line; nullopt for any other number of fields.
std::optional<std::vector<std::string>> splitDatabaseHeader(std::string_view line);

// The version of a header line: field 2 as a decimal integer; 0 when the line is unusable.
std::int64_t databaseVersionOfHeader(std::string_view line);

// The 512-byte header of a rebuilt container: `infoLine` with every ":X:X:" replaced by
// ":<md5Field>:X:", padded with spaces to 512 bytes or cut to 512 when longer.
std::string rebuiltDatabaseHeader(std::string_view infoLine, std::string_view md5Field);

}  // namespace ov
