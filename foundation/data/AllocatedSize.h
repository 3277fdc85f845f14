// The disk space a folder tree takes, and its display text. The walk opens every folder with
// openat relative to its parent and never follows a symbolic link (a link adds nothing and is not
// entered, so a link loop ends nothing and a link out of the tree counts nothing). It blocks: run it
// on a background queue. Any thread.
#pragma once

#include "platform/error/Error.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace ov {

// The allocated bytes (st_blocks * 512) of every regular file at or below `folder`, hidden ones
// included; folders, links and other items add nothing. nullopt when `stop` was seen set before an
// item. Fails (the POSIX error of the item) when the folder or any folder below it cannot be opened
// or listed, or an item cannot be examined; `folder` itself must be a folder, not a link to one.
[[nodiscard]] Expected<std::optional<std::uint64_t>> allocatedSizeOfTree(const std::filesystem::path& folder,
                                                                         const std::atomic<bool>& stop);

// A byte count for a file size, in decimal units as file managers show them: "0 bytes", "1 byte",
// "999 bytes", "12 KB", "1.5 MB", "2.25 GB", "3.1 TB" (KB whole, MB one decimal, GB and TB two
// decimals, trailing zeros of the decimals dropped).
std::string byteCountForFiles(std::uint64_t bytes);

}  // namespace ov
