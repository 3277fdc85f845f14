// Reading a whole file into memory with a size limit, so a huge or endless file (a device, a
// file that keeps growing) cannot exhaust memory. Any thread.
#pragma once

#include "platform/error/Error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace ov {

using Data = std::vector<std::uint8_t>;

// Reads the file at `path` (symbolic links are followed). A file of more than `maxBytes` bytes
// fails with EFBIG in the POSIX domain; the limit is checked while reading, not only against the
// size the file claims.
[[nodiscard]] Expected<Data> readWholeFile(const std::filesystem::path& path, std::size_t maxBytes);

}  // namespace ov
