/*
 * Loads a small file into memory with its folder's descriptor and its stat record, then replaces
 * that same entry later. Objects come from open(), so replace() and removeSibling() can rely on
 * the folder, name, owner and mode being set, and both work through the held descriptor instead of
 * walking the path again.
 */
#include "scanning/EditedFile.h"

#include "platform/files/AtomicFile.h"
#include "platform/files/ReadWholeFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace ov {

EditedFile::EditedFile(ItemInFolder item, struct stat info, Data bytes)
    : item_(std::move(item)), info_(info), bytes_(std::move(bytes))
{
}

Expected<EditedFile> EditedFile::open(const std::filesystem::path& path)
{
    OV_TRY_ASSIGN(item, openItemInFolder(path, LinkPolicy::FollowSystemLinks));
    // O_NONBLOCK keeps a FIFO without a writer from hanging the open before the regular-file check
    // is reached.
    UniqueFd fd(::openat(item.folder.get(), item.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return failPosix("open " + path.string());
    OV_TRY_ASSIGN(bytes, readRegularFileFromDescriptor(fd.get(), kMaxBytes, path.string()));
    struct stat info {};
    // Asked of the descriptor, not the path, so owner and mode belong to the file whose bytes were
    // read.
    if (::fstat(fd.get(), &info) != 0)
        return failPosix("look at " + path.string());
    return EditedFile(std::move(item), info, std::move(bytes));
}

PropertyListFormat EditedFile::propertyListFormat() const
{
    static constexpr std::string_view kBinaryHeader = "bplist";
    return text().starts_with(kBinaryHeader) ? PropertyListFormat::Binary : PropertyListFormat::Xml;
}

Expected<void> EditedFile::replace(std::span<const std::uint8_t> bytes) const
{
    // The mask drops the file type bits: 0100644 becomes 0644.
    return writeFileAtomicallyAt(item_.folder.get(), item_.name, bytes, info_.st_mode & 07777,
                                 std::pair{info_.st_uid, info_.st_gid});
}

Expected<void> EditedFile::replace(std::string_view text) const
{
    return replace(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Expected<void> EditedFile::removeSibling(std::string_view name) const
{
    const std::string entry(name);
    if (entry.empty() || entry.find('/') != std::string::npos || entry == "." || entry == "..")
        return failPosix(EINVAL, "remove " + entry);
    if (::unlinkat(item_.folder.get(), entry.c_str(), 0) != 0)
        return failPosix("remove " + entry);
    return {};
}

}  // namespace ov
