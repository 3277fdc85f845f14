// The one guard of every kill and every removal that a system-infection removal makes. The paths
// come from the definitions and from what their commands and listings find, and the removal runs
// as root, so a path must name one thing precisely and never a folder the system, a user or the
// product cannot do without. Pure functions, any thread.
#pragma once

#include "platform/paths/Paths.h"
#include "platform/session/Users.h"

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

struct RemovalGuard {
    // Every user's home folder: it, and each folder above it, is never removed.
    std::vector<std::filesystem::path> homes;
    // The product's folders: never removed, nor anything in them, nor a folder above them.
    std::vector<std::filesystem::path> productFolders;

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
// or a folder above one, or lies inside a product folder.
bool isProtectedRemovalPath(std::string_view path, const RemovalGuard& guard);

}  // namespace ov
