// Replacing a file all at once: the new contents go to a temporary file beside the target, which
// is synced and renamed over it, so a reader sees either the old file or the complete new one,
// and a failed write leaves the old file as it was and no temporary behind. Any thread.
//
// The temporary is created with O_CREAT | O_EXCL | O_NOFOLLOW under a random name, so a name
// planted in the folder is never written through. A target that is a symbolic link is replaced
// by the new file; the link is not followed. The folder is opened once and every step works
// through its descriptor.
#pragma once

#include "platform/error/Error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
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

// The same in a folder already opened (a link-free walk's descriptor), for the entry `name` of it.
// With `owner`, the new file gets that owner and group (set with fchown before the mode, so the
// mode's set-id bits stay), so a file in a user's home stays the user's when root rewrites it.
[[nodiscard]] Expected<void> writeFileAtomicallyAt(int folder, std::string_view name, std::span<const std::uint8_t> bytes,
                                                   mode_t mode, std::optional<std::pair<uid_t, gid_t>> owner = {});

}  // namespace ov
