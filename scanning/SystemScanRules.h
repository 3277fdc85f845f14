// The rules of the system scan's definitions that need no file system: the tokens of rule paths,
// the candidate paths a rule path stands for, the aliases that a wildcard pattern finds in a file
// name, the integer reading of numbers written as text, and the lines of a configuration-profile
// listing. Pure functions, any thread; used by OVSystemScanner.
//
// Rule paths are the definitions' data: absolute Linux paths, where "ALIAS" stands for each alias
// of the family, a leading "~" for each user's home folder, and a leading "RequiresRestart:" marks
// a trace that a restart must finish removing. Only "~" and "~/…" are home folders ("~name" is
// kept as written).
#pragma once

#include "platform/plist/Value.h"
#include "platform/session/Users.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ov {

inline constexpr std::string_view kAliasToken = "ALIAS";
inline constexpr std::string_view kWildcardToken = "WILDCARD";
inline constexpr std::string_view kRequiresRestartMarker = "RequiresRestart:";

// Paths without repeats, in the order first added: the "set" of the rules, tested in a fixed order.
class OrderedPathSet {
public:
    // False when the path was there already.
    bool add(std::string path);
    const std::vector<std::string>& paths() const { return paths_; }
    bool contains(const std::string& path) const { return seen_.contains(path); }
    bool empty() const { return paths_.empty(); }

private:
    std::vector<std::string> paths_;
    std::unordered_set<std::string> seen_;
};

// The pieces of `text` between the separators (an empty separator leaves the text whole).
std::vector<std::string_view> splitAt(std::string_view text, std::string_view separator);

// `text` with every `token` replaced by `replacement`.
std::string replacingEvery(std::string_view text, std::string_view token, std::string_view replacement);

// The candidates of a rule path, added to `into`: for each alias (when the family has an alias
// list) the path with every "ALIAS" replaced by it, then the path as written; each once per user
// with a leading "~" made that user's home folder, and once more with a leading
// "RequiresRestart:~/" made "RequiresRestart:" and the home folder. Without users nothing is added,
// not even an absolute path.
void addCandidates(OrderedPathSet& into, std::string_view rulePath, const std::vector<std::string>* aliases,
                   std::span<const session::UserAccount> users);

// A candidate as its rule tests it: a candidate that begins with "RequiresRestart:" has every
// marker removed and needs a restart.
struct TestedPath {
    std::string path;
    bool requiresRestart = false;
};
TestedPath withoutRestartMarker(std::string_view candidate);

// Whether a path may be tested and acted on at all: absolute, without a ".." component and
// without a NUL byte. Relative paths would depend on the daemon's working folder and ".." could
// climb out of the folder that a rule names.
bool isUsableRulePath(std::string_view path);

// The expression that a wildcard pattern's last component stands for: every "." made "\." and
// every "WILDCARD" made ".*", nothing else escaped. Matched whole, ignoring case and diacritics.
std::string wildcardNameExpression(std::string_view namePattern);

// The text that "WILDCARD" stood for in a file name that matched `namePattern`: the name without
// as many leading bytes as precede the first "WILDCARD" in the pattern, then with every occurrence
// of the pattern's text after that "WILDCARD" removed (nothing when that text is empty). The caller
// has matched the name already.
std::string aliasFromFileName(std::string_view fileName, std::string_view namePattern);

// Whether a discovered alias may stand in rule paths: not empty, ".", ".." and without "/" or NUL,
// so that it names exactly one path component.
bool isUsableAlias(std::string_view alias);

// A number read as the definitions' numbers are: an integer as itself, a real truncated, a boolean
// as 1 or 0, a string by its leading decimal integer (blanks first, an optional sign; 0 when there
// is none), anything else 0.
std::int64_t integerValueOf(const Value& value);

// One line of the installed-profile listing: the profile's identifier (the text after the first
// "profileIdentifier: ", else after the first "attribute: ") and, when the line names an owner (the
// text before its first "[") and the identifier holds no "/", that owner: "_computerlevel" or a
// user's short name. nullopt for a line without an identifier.
struct ProfileListingLine {
    std::string identifier;
    std::optional<std::string> owner;
};
std::optional<ProfileListingLine> parseProfileListingLine(std::string_view line);

inline constexpr std::string_view kComputerLevelProfileOwner = "_computerlevel";

}  // namespace ov
