// What the system scan reads and changes in the browsers' own files, as text and values: where a
// Firefox profile is, the start-page and search lines of its prefs.js, and the extension list of a
// Safari extensions file. Pure functions, any thread; the file work is OVSystemScanner's.
#pragma once

#include "platform/plist/Value.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

inline constexpr std::string_view kFirefoxStartPageLine = "user_pref(\"browser.startup.homepage\", \"about:home\");";

// The profile folder that a profiles.ini names, relative to the folder the file is in: the text
// after "Path=" on the last line that begins so (a later profile wins; a final carriage return is
// not part of it). nullopt without such a line, or when the text is empty, absolute or holds a ".."
// component, so the profile always lies below the Firefox folder.
std::optional<std::string> firefoxProfileFromProfilesIni(std::string_view text);

// prefs.js with every line that begins with `user_pref("browser.startup.homepage"` replaced by the
// line that makes "about:home" the start page, and every line that begins with
// `user_pref("browser.search.defaultenginename` dropped; the other lines keep their order.
std::string firefoxPrefsWithStartPageReset(std::string_view prefs);

// Drops from a Safari extensions file's "Installed Extensions" every entry whose "Archive File Name"
// is `archiveName`, and returns how many went. Nothing changes (0) without such an array.
std::size_t removeSafariExtensionEntries(Dictionary& extensions, std::string_view archiveName);

}  // namespace ov
