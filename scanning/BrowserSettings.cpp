/*
 * Works on values the caller has already loaded: text is taken apart at "\n" and returned as a new
 * string, while the Safari list is changed in place inside the caller's Dictionary.
 */
#include "scanning/BrowserSettings.h"

#include "scanning/SystemScanRules.h"

#include <algorithm>

namespace ov {
namespace {

constexpr std::string_view kPathPrefix = "Path=";
// The closing quote keeps longer names, such as browser.startup.homepage_override.mstone, from
// matching; the search prefix below has none, so names with a suffix match too.
constexpr std::string_view kStartPagePrefix = "user_pref(\"browser.startup.homepage\"";
constexpr std::string_view kSearchEnginePrefix = "user_pref(\"browser.search.defaultenginename";
constexpr std::string_view kInstalledExtensionsKey = "Installed Extensions";
constexpr std::string_view kArchiveFileNameKey = "Archive File Name";

}  // namespace

std::optional<std::string> firefoxProfileFromProfilesIni(std::string_view text)
{
    std::optional<std::string_view> found;
    for (const std::string_view line : splitAt(text, "\n")) {
        if (line.starts_with(kPathPrefix))
            found = line.substr(kPathPrefix.size());
    }
    if (!found)
        return std::nullopt;
    std::string_view folder = *found;
    // Splitting at "\n" leaves the "\r" of a Windows line ending on the line.
    if (folder.ends_with('\r'))
        folder.remove_suffix(1);
    // Relative, and below the Firefox folder once joined to it.
    if (folder.empty() || folder.starts_with('/') || !isUsableRulePath("/" + std::string(folder)))
        return std::nullopt;
    return std::string(folder);
}

std::string firefoxPrefsWithStartPageReset(std::string_view prefs)
{
    std::string out;
    bool first = true;
    for (const std::string_view line : splitAt(prefs, "\n")) {
        if (line.starts_with(kSearchEnginePrefix))
            continue;
        // The break goes before a kept line, so a dropped line takes its own break along. A flag
        // is used because an empty first line leaves `out` empty yet still needs a break after it.
        if (!first)
            out.push_back('\n');
        first = false;
        out.append(line.starts_with(kStartPagePrefix) ? kFirefoxStartPageLine : line);
    }
    return out;
}

std::size_t removeSafariExtensionEntries(Dictionary& extensions, std::string_view archiveName)
{
    Value* installed = extensions.find(kInstalledExtensionsKey);
    if (installed == nullptr || installed->asArray() == nullptr)
        return 0;
    Array& entries = *installed->asArray();
    const auto before = entries.size();
    // Entries that are not dictionaries stay.
    std::erase_if(entries, [&](const Value& entry) {
        const Dictionary* dictionary = entry.asDictionary();
        return dictionary != nullptr && dictionary->stringFor(kArchiveFileNameKey) == archiveName;
    });
    return before - entries.size();
}

}  // namespace ov
