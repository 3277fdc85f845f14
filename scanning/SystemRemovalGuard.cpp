/*
 * Decides whether a path may be removed, and refuses one it cannot put in normal form.
 * normalizedRemovalPath brings paths to one spelling, and isProtectedRemovalPath compares that
 * text with the fixed folders and with the guard's homes and product folders. isWithinRemovalScope
 * comes last and only for a guard with a scope, because it has to open the item.
 */
#include "scanning/SystemRemovalGuard.h"

#include "platform/fd/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

namespace ov {
namespace {

constexpr std::array<std::string_view, 19> kFixedFolders = {
    "/",      "/Applications", "/Library", "/Network", "/System", "/Users",   "/Volumes", "/bin", "/cores", "/dev",
    "/etc",   "/home",         "/net",     "/opt",     "/private", "/sbin",   "/tmp",     "/usr", "/var",
};
constexpr std::array<std::string_view, 8> kSystemFolders = {"/boot", "/root", "/run", "/srv",
                                                            "/proc", "/sys",  "/mnt", "/media"};

// `ancestor` is `path` or a folder above it, by whole components.
bool isAtOrAbove(std::string_view ancestor, std::string_view path)
{
    // The root needs its own case, as its text already ends in the slash that the test below looks
    // for after the ancestor. That slash keeps "/home/al" from counting as above "/home/alice".
    if (ancestor == "/")
        return true;
    return path.starts_with(ancestor) && (path.size() == ancestor.size() || path[ancestor.size()] == '/');
}

std::optional<std::string> normalized(const std::filesystem::path& path)
{
    return normalizedRemovalPath(path.string());
}

}  // namespace

// Leaves `scope` unset, so the guard sets no limit by owner until the caller adds one.
RemovalGuard RemovalGuard::forMachine(const Paths& paths, std::span<const session::UserAccount> users)
{
    RemovalGuard guard;
    for (const auto& user : users)
        guard.homes.push_back(user.home);
    guard.productFolders = {paths.productSupport(), paths.engine(), paths.privilegedHelperTools(), paths.runFolder()};
    return guard;
}

std::optional<std::string> normalizedRemovalPath(std::string_view path)
{
    if (!path.starts_with('/') || path.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string normal;
    std::size_t from = 0;
    // "//usr/./lib/" becomes "/usr/lib": the empty components and the "." add nothing, and each
    // kept component brings its own leading slash.
    while (from < path.size()) {
        std::size_t slash = path.find('/', from);
        if (slash == std::string_view::npos)
            slash = path.size();
        const std::string_view component = path.substr(from, slash - from);
        from = slash + 1;
        if (component.empty() || component == ".")
            continue;
        // Refused rather than resolved: after a link, ".." leads to the parent of what the link
        // names, which the text does not show.
        if (component == "..")
            return std::nullopt;
        normal.push_back('/');
        normal.append(component);
    }
    return normal.empty() ? std::string("/") : normal;
}

bool isProtectedRemovalPath(std::string_view path, const RemovalGuard& guard)
{
    const std::optional<std::string> normal = normalizedRemovalPath(path);
    if (!normal)
        return true;
    const std::string_view p = *normal;
    const auto is = [&](std::string_view folder) { return p == folder; };
    if (std::any_of(kFixedFolders.begin(), kFixedFolders.end(), is) ||
        std::any_of(kSystemFolders.begin(), kSystemFolders.end(), is))
        return true;
    // The top-level folders whose names begin with "lib", and each folder directly in /usr or /var.
    const std::size_t second = p.find('/', 1);
    if (second == std::string_view::npos && p.substr(1).starts_with("lib"))
        return true;
    // The search starts behind the second slash, so this test holds "/usr/local" but not
    // "/usr/local/bin".
    if ((p.starts_with("/usr/") || p.starts_with("/var/")) && p.find('/', 5) == std::string_view::npos)
        return true;
    // Homes are tested one way only: "/home" and "/home/al" are protected, what lies inside is
    // not. Product folders are tested both ways.
    for (const auto& home : guard.homes) {
        if (const auto folder = normalized(home); folder && isAtOrAbove(p, *folder))
            return true;
    }
    for (const auto& product : guard.productFolders) {
        const auto folder = normalized(product);
        if (folder && (isAtOrAbove(p, *folder) || isAtOrAbove(*folder, p)))
            return true;
    }
    return guard.scope && !isWithinRemovalScope(p, *guard.scope);
}

bool isWithinRemovalScope(std::string_view path, const RemovalScope& scope)
{
    const std::optional<std::string> normal = normalizedRemovalPath(path);
    const std::optional<std::string> home = normalized(scope.home);
    if (!normal || !home || *normal == *home || !isAtOrAbove(*home, *normal))
        return false;
    // O_PATH needs no read permission on the item and does not wait on a pipe or start a device.
    // The owner is then read from the descriptor, so it is that of the item opened.
    const UniqueFd item(::open(normal->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    return item && ::fstat(item.get(), &info) == 0 && info.st_uid == scope.uid;
}

}  // namespace ov
