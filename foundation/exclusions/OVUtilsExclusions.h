// OVUtilsExclusions: the exclusions, path classes and volume scan IDs of OVUtils (its facade,
// foundation/OVUtils.h, is the name callers use). Any thread; the path classes are the one fact
// kept, built once per process.
#pragma once

#include "foundation/exclusions/OVPathClasses.h"
#include "platform/plist/Value.h"
#include "platform/volumes/Volumes.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

class Paths;

class OVUtilsExclusions {
public:
    // The on-access monitor's exclusions: the paths of the entries that name an existing file or
    // folder, and the entries' expressions joined as alternatives.
    struct VigrelExclusionSettings {
        std::vector<std::filesystem::path> excludedURLs;
        std::string excludedRegEx;
        friend bool operator==(const VigrelExclusionSettings&, const VigrelExclusionSettings&) = default;
    };

    // The path classes of this process, built once on first use from Paths::system()'s users.
    const OVPathClasses& pathClasses() const;
    bool fileIsFoundInBrowserCacheAtPath(std::string_view path) const;
    bool fileLooksLikeEmailAtPath(std::string_view path) const;
    bool fileLooksLikeVirtualMachineImageAtPath(std::string_view path) const;

    // The mount points of the mounted volumes (platform/volumes), without /net and /dev; empty when
    // the mount table cannot be read.
    static std::vector<std::string> listOfMountedVolumes();
    static std::vector<std::string> listOfMountedVolumes(const volumes::VolumeRoots& roots);

    // Linux has no saved-search queries: logs "SPOTLIGHT_PROBLEM: <file name>" and answers nullopt,
    // as when a query cannot run.
    static std::optional<std::vector<std::string>> obtainFilesForSavedSearchAtPath(std::string_view path);

    // A volume's scan ID: nullopt for an empty path; "orvanta-uuid-/" for "/"; the UUID of the
    // file system mounted at the path (or, when nothing is mounted exactly there, of the one holding
    // it); else the mount's device or share with "." as "_"; else "orvanta-uuid-" and the path
    // trimmed of punctuation and blanks at both ends, "." as "_". A mount source that many mounts
    // share ("tmpfs", "overlay", "none") is never an ID. nullopt (and a log line) when the mount
    // table cannot be read.
    static std::optional<std::string> getUUIDStringForVolume(std::string_view path);
    static std::optional<std::string> getUUIDStringForVolume(std::string_view path, const volumes::VolumeRoots& roots);

    // The text with every "\" doubled and then "[", "]", "^", "$", ".", "|", "?", "*", "+", "(",
    // ")" preceded by "\". Braces are left as they are.
    static std::string escapeSpecialChars(std::string_view text);

    // {IgnoreImages: true} and/or {IgnorePDFs: true}, each only when set to true in the settings.
    static Dictionary exclusionTypesFromScanSettings(const Dictionary& scanSettings);
    // The same for the scan target's settings (scanSettingsForID, with its "Default" fallback).
    static Dictionary exclusionTypesForScanID(std::string_view scanID);
    static Dictionary exclusionTypesForScanID(std::string_view scanID, std::optional<std::string_view> user);
    static Dictionary exclusionTypesForScanID(std::string_view scanID, std::optional<std::string_view> user,
                                              const Paths& paths);

    // The scanning engine's arguments for a scan target's settings, in order: one per usable entry
    // of ExcludePatterns, the user's Trash folder, every user's mail folders unless scanEmail, and
    // the default exclusions (the quarantine first). Absolute paths and the fixed folders become
    // escaped expressions anchored at the start and ending at a component boundary
    // ("^/x/Quarantine(/|$)"); a relative path entry is escaped and matched anywhere; an expression
    // entry is used as written, without "(?i)" (the engine has no inline flags). An expression
    // entry that does not compile in both dialects is left out, with one log line.
    static std::vector<std::string> exclusionPatternsFromScanSettings(const Dictionary& scanSettings, bool scanEmail,
                                                                      std::optional<std::string_view> user,
                                                                      const OVPathClasses& classes, const Paths& paths);
    // The same for the scan target's settings, with the user's ScanEmail setting (prefsValueForKey)
    // and this process's path classes.
    static std::vector<std::string> exclusionPatternsForScanID(std::string_view scanID,
                                                               std::optional<std::string_view> user);
    static std::vector<std::string> exclusionPatternsForScanID(std::string_view scanID,
                                                               std::optional<std::string_view> user,
                                                               const OVPathClasses& classes, const Paths& paths);

    // One expression per usable entry, each meaning the same searched for (POSIX) and matched
    // against a whole path (ICU): an absolute path (folder or not) "^<escaped>(/.*)?$", a relative
    // path ".*<escaped>.*", an expression naming an existing folder "<it>/.*", any other expression
    // as written without "(?i)". Invalid expression entries are left out with one log line.
    static std::vector<std::string> exclusionPatternAsArrayFromSettings(const Array& entries,
                                                                        std::optional<std::string_view> user);
    static std::vector<std::string> exclusionPatternAsArrayFromSettings(const Array& entries,
                                                                        std::optional<std::string_view> user,
                                                                        const Paths& paths);
    // The array joined with "|" (empty for no entries).
    static std::string exclusionPatternAsRegExFromSettings(const Array& entries, std::optional<std::string_view> user);
    static std::string exclusionPatternAsRegExFromSettings(const Array& entries, std::optional<std::string_view> user,
                                                           const Paths& paths);
    static std::string exclusionPatternAsRegExForScanID(std::string_view scanID, std::optional<std::string_view> user);
    static std::string exclusionPatternAsRegExForScanID(std::string_view scanID, std::optional<std::string_view> user,
                                                        const Paths& paths);
    static VigrelExclusionSettings getVigrelExclusionSettingsFromScanIDSettings(const Array& entries,
                                                                                std::optional<std::string_view> user);
    static VigrelExclusionSettings getVigrelExclusionSettingsFromScanIDSettings(const Array& entries,
                                                                                std::optional<std::string_view> user,
                                                                                const Paths& paths);

};

}  // namespace ov
