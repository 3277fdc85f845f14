// Reaching files through folder descriptors, one path component at a time, without following a
// symbolic link where someone else could have planted it, and removing trees the same way. Root
// acts on paths that users can change (their homes, shared folders): resolving a folder once and
// then acting through its descriptor means a folder swapped for a link after a path was checked
// cannot redirect the act. Trees are walked with openat and never entered through a link; a link
// is removed, never its target. Any thread; never throws.
#pragma once

#include "platform/error/Error.h"
#include "platform/fd/UniqueFd.h"

#include <filesystem>
#include <string>
#include <vector>

namespace ov {

// True when `path` is `folder` or lies below it. Both are compared in their lexically normal
// forms, component by component: "/q/QuarantineX" is not below "/q/Quarantine".
bool isPathAtOrBelow(const std::filesystem::path& path, const std::filesystem::path& folder);

// Which symbolic links a walk may pass on its way to a folder.
enum class LinkPolicy {
    // None: a link anywhere on the way fails with ELOOP.
    Refuse,
    // Only a link that root owns in a folder that root owns and nobody else may write (the
    // system's own, such as /lib on a merged /usr); its target is walked by the same rule. A link
    // in a user's home or in a shared folder such as /tmp fails with ELOOP.
    FollowSystemLinks,
};

// An absolute folder opened (O_RDONLY | O_DIRECTORY) without following links. With `create`,
// missing components are made (mode 0755) on the way.
[[nodiscard]] Expected<UniqueFd> openFolderNoFollow(const std::filesystem::path& folder, bool create = false);
[[nodiscard]] Expected<UniqueFd> openFolderNoFollow(const std::filesystem::path& folder, LinkPolicy policy);

// An item named by its folder's descriptor and its name in that folder.
struct ItemInFolder {
    UniqueFd folder;
    std::string name;
};

// The folder of an absolute path, opened as above, and the path's last component (which is never
// followed: it may itself be a link). Fails with EINVAL for a relative path or one without a last
// component ("/", "/x/..").
[[nodiscard]] Expected<ItemInFolder> openItemInFolder(const std::filesystem::path& path, bool createFolder = false);
[[nodiscard]] Expected<ItemInFolder> openItemInFolder(const std::filesystem::path& path, LinkPolicy policy);

// Removes an item below `folder`, a folder with everything in it; links are removed, never
// followed. `removedAny` tells whether anything was removed before a failure.
[[nodiscard]] Expected<void> removeTree(int folder, const std::string& name, bool& removedAny);

// The same for the item at an absolute path, whose folder is reached by `policy` (openItemInFolder).
[[nodiscard]] Expected<void> removeTreeAt(const std::filesystem::path& path, LinkPolicy policy = LinkPolicy::Refuse);

}  // namespace ov
