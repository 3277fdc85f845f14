// Reading a whole file into memory with a size limit, so a huge or endless file (a device, a
// file that keeps growing) cannot exhaust memory. Any thread.
#pragma once

#include "platform/error/Error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace ov {

using Data = std::vector<std::uint8_t>;

// Reads the file at `path` (symbolic links are followed). A file of more than `maxBytes` bytes
// fails with EFBIG in the POSIX domain; the limit is checked while reading, not only against the
// size the file claims.
[[nodiscard]] Expected<Data> readWholeFile(const std::filesystem::path& path, std::size_t maxBytes);

// Reads a regular file that a user may have named or swapped: opened with O_NOFOLLOW | O_NONBLOCK
// (a symbolic link at the path fails with ELOOP, and a FIFO cannot hold the caller), checked to be
// a regular file on the opened descriptor (anything else fails with EINVAL, a folder with EISDIR),
// then read from that descriptor only, with the limit of readWholeFile.
[[nodiscard]] Expected<Data> readRegularFileNoFollow(const std::filesystem::path& path, std::size_t maxBytes);

// The same for a file already opened (read from its current offset): a regular file only. `name`
// is the file's name in error reasons.
[[nodiscard]] Expected<Data> readRegularFileFromDescriptor(int fd, std::size_t maxBytes, std::string_view name);

}  // namespace ov
