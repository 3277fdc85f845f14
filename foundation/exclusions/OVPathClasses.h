// The machine-wide path classes: every local user's mail folders, browser-cache locations and the
// folders that are never scanned, built once from the users with a real home (the accounts from the
// system's first user uid up, and root) and never changed afterwards. The answers read only these
// lists: no user or home folder is looked up per question. Immutable once built; any thread.
#pragma once

#include "platform/regex/Regex.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

class Paths;

class OVPathClasses {
public:
    // Reads the users from <etcRoot>/passwd and <etcRoot>/login.defs of `paths`; the quarantine
    // folder is the one below its root.
    static OVPathClasses build(const Paths& paths);

    // For every user, the mail stores of Linux mail clients (Paths::mailFolders), without a final "/".
    const std::vector<std::string>& emailDirPaths() const { return emailDirPaths_; }
    // For every user, the browser-cache expressions (the home folder escaped, then
    // Paths::browserCacheExpressionsBelowHome).
    const std::vector<std::string>& browserCachePathsRegExes() const { return browserCachePathsRegExes_; }
    // The quarantine folder (with a final "/"), then for every user the five library folders
    // (without one).
    const std::vector<std::string>& defaultExcludePaths() const { return defaultExcludePaths_; }

    // True when a browser-cache expression matches the whole path, ignoring case and diacritics.
    bool fileIsFoundInBrowserCacheAtPath(std::string_view path) const;
    // True when the path is a mail folder or lies below one (a sibling whose name merely begins
    // alike, "Mail2" for "Mail", is not mail).
    bool fileLooksLikeEmailAtPath(std::string_view path) const;
    // The mail folder that is the path or holds it, by the same test; none for a path outside mail.
    std::optional<std::string> emailFolderContaining(std::string_view path) const;
    // True when the file name ends with a virtual-machine disk image suffix, ignoring case.
    bool fileLooksLikeVirtualMachineImageAtPath(std::string_view path) const;

private:
    std::vector<std::string> emailDirPaths_;
    std::vector<std::string> browserCachePathsRegExes_;
    std::vector<std::string> defaultExcludePaths_;
    std::vector<regex::IcuRegex> browserCachePredicates_;
};

}  // namespace ov
