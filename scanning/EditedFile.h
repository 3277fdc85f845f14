// A file that a removal reads and then replaces: reached through a link-free folder walk (the
// system's own links aside, LinkPolicy::FollowSystemLinks), opened with O_NOFOLLOW | O_NONBLOCK,
// a regular file only, read from that descriptor; its replacement is written beside it through the
// folder's descriptor and renamed over it, with the old file's owner, group and mode. So a file in
// a user's home stays the user's, and a link planted there is never written through. Any thread.
#pragma once

#include "platform/error/Error.h"
#include "platform/files/FolderWalk.h"
#include "platform/plist/PropertyList.h"

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

namespace ov {

class EditedFile {
public:
    // Files a removal edits are small (preferences, lists); a larger one is not read.
    static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;

    [[nodiscard]] static Expected<EditedFile> open(const std::filesystem::path& path);

    const Data& bytes() const { return bytes_; }
    std::string_view text() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
    // The format of a property list's bytes (binary by its header, else XML).
    PropertyListFormat propertyListFormat() const;
    // Replaces the file with `bytes`, keeping its owner, group and mode.
    [[nodiscard]] Expected<void> replace(std::span<const std::uint8_t> bytes) const;
    [[nodiscard]] Expected<void> replace(std::string_view text) const;
    // Removes the entry `name` (not a folder) beside the file, through the same folder; a link is
    // removed, never its target.
    [[nodiscard]] Expected<void> removeSibling(std::string_view name) const;

private:
    EditedFile(ItemInFolder item, struct stat info, Data bytes);

    ItemInFolder item_;
    struct stat info_ {};
    Data bytes_;
};

}  // namespace ov
