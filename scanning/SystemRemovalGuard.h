// The one guard of every kill and every removal that a system-infection removal makes. The paths
// come from the definitions and from what their commands and listings find, and the removal runs
// as root, so a path must name one thing precisely and never a folder the system, a user or the
// product cannot do without. A removal asked for by a caller that is neither root nor an
// administrator also keeps to that caller's own items. Any thread; only the scope test looks at
// the file system.
#pragma once

#include "platform/paths/Paths.h"
#include "platform/session/Users.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace ov {

// What a removal for a caller that is neither root nor an administrator may touch: the items
// below the caller's home folder that the caller owns, as it could remove them itself.
struct RemovalScope {
    std::filesystem::path home;
    uid_t uid = 0;
};

struct RemovalGuard {
    // Every user's home folder: it, and each folder above it, is never removed.
    std::vector<std::filesystem::path> homes;
    // The product's folders: never removed, nor anything in them, nor a folder above them.
    std::vector<std::filesystem::path> productFolders;
    // When set, nothing outside the scope is removed (isWithinRemovalScope).
    std::optional<RemovalScope> scope;

    // The guard of a machine: the users' homes, the product's support, engine, helper and run
    // folders below the root of `paths`.
    static RemovalGuard forMachine(const Paths& paths, std::span<const session::UserAccount> users);
};

// A path in the one form the guard compares: absolute, without "." components, repeated or
// final slashes. nullopt for a relative path, one with a ".." component or a NUL byte.
std::optional<std::string> normalizedRemovalPath(std::string_view path);

// True when nothing may be removed (and no process killed) at `path`: it has no normal form, or
// its normal form is "/", one of the fixed top-level folders (/Applications, /Library, /Network,
// /System, /Users, /Volumes, /bin, /cores, /dev, /etc, /home, /net, /opt, /private, /sbin, /tmp,
// /usr, /var), one of the Linux system folders (/boot, /lib and every /lib…, /root, /run, /srv,
// /proc, /sys, /mnt, /media, and each folder directly in /usr or /var), a home or product folder
// or a folder above one, or lies inside a product folder; for a guard with a scope, also when it
// lies outside the scope.
bool isProtectedRemovalPath(std::string_view path, const RemovalGuard& guard);

// Whether the item at `path` is within `scope`: its normal form lies below the scope's home
// folder, and the item is the scope's user's own, judged on a descriptor opened with O_PATH |
// O_NOFOLLOW (a link is judged itself; a link on the way leads to what it names, which must then
// be the user's own). False when nothing is there.
bool isWithinRemovalScope(std::string_view path, const RemovalScope& scope);

}  // namespace ov
