// Exclusions, path classes and volume scan IDs of OVUtils: a scan target's exclusion entries turned
// into the engine's arguments, the expressions of the engine daemon, the count walk and the
// on-access monitor, and the file types to skip; the mounted volumes and their scan IDs.
#include "foundation/exclusions/OVUtilsExclusions.h"

#include "foundation/settings/OVSettingsKeys.h"
#include "foundation/settings/OVUtilsSettings.h"
#include "foundation/system/OVUtilsSystem.h"
#include "platform/log/Log.h"
#include "platform/paths/Paths.h"
#include "platform/plist/Utf8.h"
#include "platform/regex/Regex.h"

#include <algorithm>
#include <cctype>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace ov {
namespace {

// Looked for as literal text, so just this exact spelling is taken out; a combined group such as
// "(?im)" stays in the expression.
constexpr std::string_view kCaseInsensitiveFlag = "(?i)";
// Marks the IDs made from a path's text and the one for "/"; a file system's UUID or a mount
// source is returned without it.
constexpr std::string_view kVolumeIdPrefix = "orvanta-uuid-";

// Only "~" and "~/..." are expanded, for the given user (nil: the calling process's); "~name/..."
// stays as written, so an entry cannot reach into another account's home.
std::string expandTilde(std::string_view text, std::optional<std::string_view> user, const Paths& paths)
{
    if (text != "~" && !text.starts_with("~/"))
        return std::string(text);
    return stringByExpandingTildeInPathForUser(text, user, paths);
}

// stat follows symbolic links, so a link to a folder counts as a folder. A path that is missing or
// cannot be reached gives false, which callers treat like a plain file. The answer holds for the
// moment of the call only.
bool isFolder(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool exists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Each search restarts at the beginning, so a flag that forms when an inner one is erased goes
// too: "(?(?i)i)" becomes "(?i)" and then "". The result therefore never contains the flag, but it
// can be empty.
std::string withoutCaseFlag(std::string text)
{
    for (auto at = text.find(kCaseInsensitiveFlag); at != std::string::npos; at = text.find(kCaseInsensitiveFlag))
        text.erase(at, kCaseInsensitiveFlag.size());
    return text;
}

// One enabled entry with a pattern.
struct Entry {
    // As stored in the settings: "~" not yet expanded, any "(?i)" still in it, and never empty.
    std::string pattern;
    // False means the pattern is a path, whose special characters are escaped when an expression
    // is made from it.
    bool isRegEx = false;
};

// Keeps the order of the settings, and duplicates with it. Nothing is checked for validity here,
// so callers that build expressions go through usableEntries instead.
std::vector<Entry> enabledEntries(const Array& entries)
{
    std::vector<Entry> enabled;
    for (const auto& value : entries) {
        const Dictionary* entry = value.asDictionary();
        // A value that is not a dictionary is passed over, and an entry without the enabled flag
        // counts as disabled.
        if (!entry || !isSettingFlagSet(*entry, kExcludeEnabledKey))
            continue;
        auto pattern = entry->stringFor(kExcludePatternKey);
        // An empty path must not get through: as a relative path it would become ".*" + "" + ".*",
        // which excludes everything.
        if (!pattern || pattern->empty())
            continue;
        enabled.push_back({*pattern, isSettingFlagSet(*entry, kExcludeRegExKey)});
    }
    return enabled;
}

// The enabled entries that make expressions. An expression entry is usable when its text, without
// "(?i)", compiles in both dialects; otherwise it is logged and dropped here, so it is left out of
// every expression form (the engine would ignore it silently and scan everything it meant to skip).
std::vector<Entry> usableEntries(const Array& entries)
{
    std::vector<Entry> usable = enabledEntries(entries);
    std::erase_if(usable, [](const Entry& entry) {
        if (!entry.isRegEx)
            return false;
        // The text is checked as it stands in the settings, before any "~" is expanded. Path
        // entries skip the check because they are escaped later and so cannot fail to compile.
        auto valid = regex::checkBothDialects(withoutCaseFlag(entry.pattern));
        if (!valid)
            log::log("Leaving out the exclusion {}: {}", ov::log::loggable(entry.pattern),
                     ov::log::loggable(valid.error().reason));
        return !valid;
    });
    return usable;
}

const Array* excludePatternsOf(const std::optional<Dictionary>& settings)
{
    // Null both when there are no settings and when they hold no such list, so callers need a
    // single test.
    return settings ? settings->arrayFor(kExcludePatternsKey) : nullptr;
}

// The home folder of the user (nil: the calling process's), as "~" expands for it.
std::string homeOf(std::optional<std::string_view> user, const Paths& paths)
{
    std::string home = stringByExpandingTildeInPathForUser("~", user, paths);
    // An unchanged "~" means that no home was found. It becomes an empty string, so that no path
    // is ever built below a folder literally called "~".
    return home == "~" ? std::string() : home;
}

// `text` without the punctuation characters (Unicode's general category P: "/", ".", "-", "!" and
// the like, not symbols such as "$", "+", "~" or "^") at its two ends.
std::string_view trimmedOfPunctuation(std::string_view text)
{
    // ICU's UTF-8 macros work on unsigned bytes and signed 32-bit offsets, hence the cast and the
    // types of start and end.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    std::int32_t start = 0;
    std::int32_t end = static_cast<std::int32_t>(text.size());
    while (start < end) {
        // U8_NEXT moves the offset it is given past a whole code point, so it works on a copy.
        // start follows only once the character is known to be punctuation, which keeps the cut
        // from falling inside a multi-byte character.
        std::int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(bytes, next, end, c);
        // A negative c is malformed UTF-8; trimming stops there and those bytes stay in the
        // result.
        if (c < 0 || !u_ispunct(c))
            break;
        start = next;
    }
    // The same from the back, never going below start, so text made of punctuation alone ends up
    // empty. "/media/usb-1/" becomes "media/usb-1": the inner "/" and "-" are not reached.
    while (end > start) {
        std::int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !u_ispunct(c))
            break;
        end = previous;
    }
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace

// ---- Path classes ------------------------------------------------------------------------------

namespace {

// The path classes of this process, built once on first use from Paths::system()'s users;
// every instance answers these.
const OVPathClasses& processPathClasses()
{
    // Initialisation of a local static is thread-safe, so concurrent first callers wait for a
    // single build. Accounts added afterwards are not seen until the process restarts.
    static const OVPathClasses classes = OVPathClasses::build(Paths::system());
    return classes;
}

}  // namespace

const OVPathClasses& OVUtilsExclusions::pathClasses() const
{
    return processPathClasses();
}

bool OVUtilsExclusions::fileIsFoundInBrowserCacheAtPath(std::string_view path) const
{
    return pathClasses().fileIsFoundInBrowserCacheAtPath(path);
}

bool OVUtilsExclusions::fileLooksLikeEmailAtPath(std::string_view path) const
{
    return pathClasses().fileLooksLikeEmailAtPath(path);
}

bool OVUtilsExclusions::fileLooksLikeVirtualMachineImageAtPath(std::string_view path) const
{
    return pathClasses().fileLooksLikeVirtualMachineImageAtPath(path);
}

// ---- Volumes -----------------------------------------------------------------------------------

std::vector<std::string> OVUtilsExclusions::listOfMountedVolumes()
{
    return listOfMountedVolumes(volumes::VolumeRoots{});
}

std::vector<std::string> OVUtilsExclusions::listOfMountedVolumes(const volumes::VolumeRoots& roots)
{
    std::vector<std::string> mountPoints;
    auto table = volumes::readMountTable(roots);
    if (!table)
        return mountPoints;
    for (const auto& entry : volumes::volumeMounts(*table)) {
        // The comparison is exact: it drops these two mount points themselves, not a mount that
        // lies below one of them.
        if (entry.mountPoint != "/net" && entry.mountPoint != "/dev")
            mountPoints.push_back(entry.mountPoint);
    }
    return mountPoints;
}

std::optional<std::vector<std::string>> OVUtilsExclusions::obtainFilesForSavedSearchAtPath(std::string_view path)
{
    log::log("SPOTLIGHT_PROBLEM: {}", ov::log::loggable(std::filesystem::path(path).filename().string()));
    // nullopt rather than an empty list, so a caller can tell a query that did not run from one
    // that found nothing.
    return std::nullopt;
}

std::optional<std::string> OVUtilsExclusions::getUUIDStringForVolume(std::string_view path)
{
    return getUUIDStringForVolume(path, volumes::VolumeRoots{});
}

std::optional<std::string>
OVUtilsExclusions::getUUIDStringForVolume(std::string_view path, const volumes::VolumeRoots& roots)
{
    if (path.empty())
        return std::nullopt;
    // Answered before the mount table is read, so the root's ID depends neither on that table nor
    // on the device. The path fallback below could not serve either, since trimming "/" leaves
    // nothing.
    if (path == "/")
        return std::string(kVolumeIdPrefix) + "/";
    auto table = volumes::readMountTable(roots);
    if (!table) {
        log::log("{} doesn't appear to be mounted any more", ov::log::loggable(path));
        return std::nullopt;
    }
    // With a mount at "/media/usb", the path "/media/usb" sets both variables, while
    // "/media/usb/photos" leaves exact empty and sets just holding. The UUID step accepts either;
    // the source step needs exact.
    auto exact = volumes::mountAt(*table, path);
    auto holding = exact ? exact : volumes::mountContaining(*table, std::filesystem::path(path));
    if (holding) {
        auto identity = volumes::identityOfDevice(holding->source, roots);
        if (!identity.uuid.empty())
            return identity.uuid;
    }
    // A path that merely lies below a mount does not take over the mount's source; it goes on to
    // an ID made from its own text.
    if (exact && volumes::isIdentifyingSource(exact->source)) {
        std::string id = exact->source;
        std::replace(id.begin(), id.end(), '.', '_');
        return id;
    }
    // Punctuation goes first and blanks second, so a blank uncovered by a removed "/" is trimmed
    // as well: "/media/My.Disk /" gives "media/My.Disk", and the ID is
    // "orvanta-uuid-media/My_Disk".
    std::string_view trimmed = trimmedOfPunctuation(path);
    // The cast is required: isspace is undefined for negative values, which the bytes of non-ASCII
    // characters can be where char is signed.
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())))
        trimmed.remove_prefix(1);
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
        trimmed.remove_suffix(1);
    std::string id = std::string(kVolumeIdPrefix) + std::string(trimmed);
    // The prefix has no ".", so this changes the path part alone.
    std::replace(id.begin(), id.end(), '.', '_');
    return id;
}

// ---- Escaping and file types -------------------------------------------------------------------

std::string OVUtilsExclusions::escapeSpecialChars(std::string_view text)
{
    std::string out;
    // Room for a few added backslashes; the string still grows when there are more.
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (std::string_view("[]^$.|?*+()").find(c) != std::string_view::npos)
            out += {'\\', c};
        else
            out.push_back(c);
    }
    return out;
}

Dictionary OVUtilsExclusions::exclusionTypesFromScanSettings(const Dictionary& scanSettings)
{
    Dictionary types;
    for (auto key : {kIgnoreImagesKey, kIgnorePDFsKey}) {
        // A type that is not to be skipped is left out instead of being stored as false, so an
        // empty dictionary means that no type is skipped.
        if (isSettingFlagSet(scanSettings, key))
            types.set(std::string(key), true);
    }
    return types;
}

Dictionary OVUtilsExclusions::exclusionTypesForScanID(std::string_view scanID)
{
    return exclusionTypesForScanID(scanID, std::nullopt);
}

Dictionary OVUtilsExclusions::exclusionTypesForScanID(std::string_view scanID, std::optional<std::string_view> user)
{
    return exclusionTypesForScanID(scanID, user, Paths::system());
}

Dictionary OVUtilsExclusions::exclusionTypesForScanID(std::string_view scanID, std::optional<std::string_view> user,
                                                      const Paths& paths)
{
    auto settings = OVUtilsSettings::scanSettingsForID(scanID, user, paths);
    // A target without settings skips no file types.
    return settings ? exclusionTypesFromScanSettings(*settings) : Dictionary{};
}

// ---- Engine arguments --------------------------------------------------------------------------

std::vector<std::string>
OVUtilsExclusions::exclusionPatternsFromScanSettings(const Dictionary& scanSettings, bool scanEmail,
                                                     std::optional<std::string_view> user,
                                                     const OVPathClasses& classes, const Paths& paths)
{
    std::vector<std::string> arguments;
    const auto folderArgument = [](const std::string& expression) { return "--exclude-dir=" + expression; };
    if (const Array* entries = scanSettings.arrayFor(kExcludePatternsKey)) {
        for (const auto& entry : usableEntries(*entries)) {
            // An expression is handed over unescaped. It goes to the folder option only if its
            // text is also the path of an existing folder; "(?i).*\.iso$" becomes
            // "--exclude=.*\.iso$".
            if (entry.isRegEx) {
                const std::string expression = withoutCaseFlag(entry.pattern);
                arguments.push_back((isFolder(entry.pattern) ? "--exclude-dir=" : "--exclude=") + expression);
                continue;
            }
            // Expansion has to come before the test for "/": "~/Movies" starts with "~" but names
            // a fixed place, and otherwise it would be matched anywhere as a relative path.
            const std::string path = expandTilde(entry.pattern, user, paths);
            if (!path.starts_with('/')) {
                // A relative path names no particular place: it matches wherever it appears.
                arguments.push_back("--exclude=" + regex::escapeLiteral(path));
                continue;
            }
            // An absolute path that does not exist at this moment still gets an argument, in the
            // file form. An existing folder "/srv/data" gives "--exclude-dir=^/srv/data(/|$)".
            arguments.push_back((isFolder(path) ? "--exclude-dir=" : "--exclude=") + regex::pathAndBelowExpression(path));
        }
    }
    // Only the given user's Trash is added, unlike the mail and default folders, which cover every
    // user in classes. Without a known home the argument is left out.
    if (auto home = homeOf(user, paths); !home.empty())
        arguments.push_back(folderArgument(regex::pathAndBelowExpression(Paths::trashFolder(home).string())));
    if (!scanEmail) {
        for (const auto& folder : classes.emailDirPaths())
            arguments.push_back(folderArgument(regex::pathAndBelowExpression(folder)));
    }
    // Added whatever the entries and scanEmail say, so even empty settings keep the quarantine and
    // the library folders out of a scan.
    for (const auto& folder : classes.defaultExcludePaths())
        arguments.push_back(folderArgument(regex::pathAndBelowExpression(folder)));
    return arguments;
}

std::vector<std::string> OVUtilsExclusions::exclusionPatternsForScanID(std::string_view scanID,
                                                                       std::optional<std::string_view> user)
{
    return exclusionPatternsForScanID(scanID, user, processPathClasses(), Paths::system());
}

std::vector<std::string> OVUtilsExclusions::exclusionPatternsForScanID(std::string_view scanID,
                                                                       std::optional<std::string_view> user,
                                                                       const OVPathClasses& classes, const Paths& paths)
{
    auto settings = OVUtilsSettings::scanSettingsForID(scanID, user, paths);
    auto scanEmail = OVUtilsSettings::prefsValueForKey(kScanEmailKey, user, paths);
    // A ScanEmail value that is absent or not a boolean counts as off, which excludes the mail
    // folders.
    const bool scansEmail = scanEmail && scanEmail->asBool() && *scanEmail->asBool();
    // Missing settings are replaced by an empty dictionary, not by an early return, so the Trash,
    // mail and default exclusions still apply.
    return exclusionPatternsFromScanSettings(settings.value_or(Dictionary{}), scansEmail, user, classes, paths);
}

// ---- Expressions -------------------------------------------------------------------------------

std::vector<std::string> OVUtilsExclusions::exclusionPatternAsArrayFromSettings(const Array& entries,
                                                                                std::optional<std::string_view> user)
{
    return exclusionPatternAsArrayFromSettings(entries, user, Paths::system());
}

namespace {

// Expects entries that have already passed usableEntries, since it compiles nothing itself. It can
// return fewer expressions than it got entries.
std::vector<std::string> expressionsOf(const std::vector<Entry>& entries, std::optional<std::string_view> user,
                                       const Paths& paths)
{
    std::vector<std::string> expressions;
    for (const auto& entry : entries) {
        const std::string expanded = expandTilde(entry.pattern, user, paths);
        // "/srv/a.b" becomes "^/srv/a\.b(/.*)?$", while the relative "cache.d" becomes
        // ".*cache\.d.*"; the ".*" at both ends lets it succeed against a whole path too.
        if (!entry.isRegEx) {
            if (expanded.starts_with('/'))
                expressions.push_back(regex::pathAndBelowWholeExpression(expanded));
            else
                expressions.push_back(".*" + regex::escapeLiteral(expanded) + ".*");
            continue;
        }
        // Tested before the text is used as an expression, so an entry naming an existing folder
        // stands for what lies below it: both "/srv/data" and "/srv/data/" give "/srv/data/.*".
        if (isFolder(expanded)) {
            expressions.push_back(expanded.ends_with('/') ? expanded + ".*" : expanded + "/.*");
            continue;
        }
        // An entry consisting of nothing but "(?i)" would be empty here. Joined with "|", an empty
        // alternative matches at any position, so a search would exclude every path.
        if (std::string text = withoutCaseFlag(expanded); !text.empty())
            expressions.push_back(std::move(text));
    }
    return expressions;
}

}  // namespace

std::vector<std::string> OVUtilsExclusions::exclusionPatternAsArrayFromSettings(const Array& entries,
                                                                                std::optional<std::string_view> user,
                                                                                const Paths& paths)
{
    return expressionsOf(usableEntries(entries), user, paths);
}

std::string
OVUtilsExclusions::exclusionPatternAsRegExFromSettings(const Array& entries, std::optional<std::string_view> user)
{
    return exclusionPatternAsRegExFromSettings(entries, user, Paths::system());
}

std::string
OVUtilsExclusions::exclusionPatternAsRegExFromSettings(const Array& entries, std::optional<std::string_view> user,
                                                       const Paths& paths)
{
    // No brackets are needed around the parts: "|" binds more loosely than anything else, so the
    // anchors in "^/a(/.*)?$|.*b.*" apply to the first alternative alone.
    return fmt::format("{}", fmt::join(exclusionPatternAsArrayFromSettings(entries, user, paths), "|"));
}

std::string
OVUtilsExclusions::exclusionPatternAsRegExForScanID(std::string_view scanID, std::optional<std::string_view> user)
{
    return exclusionPatternAsRegExForScanID(scanID, user, Paths::system());
}

std::string
OVUtilsExclusions::exclusionPatternAsRegExForScanID(std::string_view scanID, std::optional<std::string_view> user,
                                                    const Paths& paths)
{
    // Kept in a local for the whole call because entries points to a list found through it.
    const auto settings = OVUtilsSettings::scanSettingsForID(scanID, user, paths);
    const Array* entries = excludePatternsOf(settings);
    // Without settings or a list the result is empty, the same as for a list with no usable
    // entries.
    return entries ? exclusionPatternAsRegExFromSettings(*entries, user, paths) : std::string();
}

OVUtilsExclusions::VigrelExclusionSettings OVUtilsExclusions::getVigrelExclusionSettingsFromScanIDSettings(
    const Array& entries, std::optional<std::string_view> user)
{
    return getVigrelExclusionSettingsFromScanIDSettings(entries, user, Paths::system());
}

OVUtilsExclusions::VigrelExclusionSettings OVUtilsExclusions::getVigrelExclusionSettingsFromScanIDSettings(
    const Array& entries, std::optional<std::string_view> user, const Paths& paths)
{
    VigrelExclusionSettings settings;
    // The excluded places are every enabled entry that names one, whatever its expression flag says
    // (an expression that names an existing folder is that folder, valid expression or not).
    for (const auto& entry : enabledEntries(entries)) {
        const std::string expanded = expandTilde(entry.pattern, user, paths);
        // The test for "/" comes first because stat would look up a relative path from the
        // process's working folder, a place the entry does not mean. A path created after this
        // call is not in the list.
        if (expanded.starts_with('/') && exists(expanded))
            settings.excludedURLs.emplace_back(expanded);
    }
    // Filtered separately from the places above: an expression entry "/srv/a(b" that exists on
    // disk is listed in excludedURLs, yet it does not compile and so adds nothing here. A plain
    // path that exists appears in both.
    settings.excludedRegEx = fmt::format("{}", fmt::join(expressionsOf(usableEntries(entries), user, paths), "|"));
    return settings;
}

}  // namespace ov
