#include "foundation/exclusions/OVPathClasses.h"

#include "platform/log/Log.h"
#include "platform/paths/Paths.h"
#include "platform/plist/Utf8.h"
#include "platform/session/Users.h"

#include <algorithm>
#include <cctype>

namespace ov {
namespace {

// The library folders of the desktop platform that a scan never enters, per user. They hold no
// Linux program's data, but a copy of such a library keeps its name.
constexpr std::string_view kDefaultExcludedBelowHome[] = {
    "Pictures/iPhoto Library.photolibrary/", "Pictures/Photo Booth Library/",
    "Pictures/Photos Library.photoslibrary/", "Music/iTunes/", "Library/Application Support/MobileSync/Backup/"};

std::string withFinalSlash(std::string path)
{
    if (path.empty() || path.back() != '/')
        path.push_back('/');
    return path;
}

}  // namespace

OVPathClasses OVPathClasses::build(const Paths& paths)
{
    OVPathClasses classes;
    classes.defaultExcludePaths_.push_back(withFinalSlash(paths.quarantine().string()));
    for (const auto& user : session::usersAndRoot(paths.etcRoot())) {
        for (const auto& folder : Paths::mailFolders(user.home))
            classes.emailDirPaths_.push_back(folder.string());
        // Joined as path components: the relative paths' final "/" is not kept.
        for (auto relative : kDefaultExcludedBelowHome)
            classes.defaultExcludePaths_.push_back((user.home / relative).parent_path().string());
        // The home folder is escaped, so characters of its name cannot change the expression. An
        // expression that fails ends this user's list; those built before it stay.
        const std::string home = regex::escapeLiteral(user.home.string());
        for (const auto& below : Paths::browserCacheExpressionsBelowHome()) {
            auto predicate = regex::IcuRegex::compile(home + below, {true, true});
            if (!predicate) {
                log::log("Problem setting up cache paths: {}", displayableUtf8(predicate.error().reason));
                break;
            }
            classes.browserCachePathsRegExes_.push_back(home + below);
            classes.browserCachePredicates_.push_back(std::move(*predicate));
        }
    }
    return classes;
}

bool OVPathClasses::fileIsFoundInBrowserCacheAtPath(std::string_view path) const
{
    for (const auto& predicate : browserCachePredicates_) {
        auto matched = predicate.matchesWhole(path);
        if (!matched) {
            log::log("Problem comparing against cache paths: {}", displayableUtf8(predicate.pattern()));
            continue;
        }
        if (*matched) {
            log::log("Ignoring {} in browser cache", displayableUtf8(path));
            return true;
        }
    }
    return false;
}

bool OVPathClasses::fileLooksLikeEmailAtPath(std::string_view path) const
{
    return emailFolderContaining(path).has_value();
}

std::optional<std::string> OVPathClasses::emailFolderContaining(std::string_view path) const
{
    for (const std::string& folder : emailDirPaths_) {
        if (path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/'))
            return folder;
    }
    return std::nullopt;
}

bool OVPathClasses::fileLooksLikeVirtualMachineImageAtPath(std::string_view path) const
{
    std::string lower(path);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const auto& suffix : Paths::virtualMachineDiskImageSuffixes()) {
        if (lower.ends_with(suffix) && lower.size() > suffix.size() && lower[lower.size() - suffix.size() - 1] != '/')
            return true;
    }
    return false;
}

}  // namespace ov
