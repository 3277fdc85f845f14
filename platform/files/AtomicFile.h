// Replacing a file all at once: the new contents go to a temporary file beside the target, which
// is synced and renamed over it, so a reader sees either the old file or the complete new one,
// and a failed write leaves the old file as it was and no temporary behind. Any thread.
//
// The temporary is created with O_CREAT | O_EXCL | O_NOFOLLOW under a random name, so a name
// planted in the folder is never written through. A target that is a symbolic link is replaced
// by the new file; the link is not followed.
#pragma once

#include "platform/error/Error.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <sys/types.h>

namespace ov {

// Writes `bytes` to `target` atomically. The new file gets exactly `mode` (set with fchmod, so the
// umask does not narrow it). After the rename the folder is synced too.
[[nodiscard]] Expected<void> writeFileAtomically(const std::filesystem::path& target,
                                                 std::span<const std::uint8_t> bytes, mode_t mode);
[[nodiscard]] Expected<void> writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                                                 mode_t mode);

}  // namespace ov
