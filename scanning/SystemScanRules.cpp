/*
 * Turns the paths and name patterns of scan rules into concrete candidates, and reads numbers and
 * listing lines from loosely typed input. addCandidates fills in aliases and expands the result
 * for each user, while OrderedPathSet drops repeats and keeps the order of first arrival.
 * wildcardNameExpression makes a pattern into an expression for file names, and aliasFromFileName
 * takes from such a name the part that stood for the wildcard.
 */
#include "scanning/SystemScanRules.h"

#include "foundation/OVUtils.h"

#include <cmath>
#include <limits>

namespace ov {
namespace {

// "RequiresRestart:~" and at least one character more: only "RequiresRestart:~/…" then expands.
constexpr std::size_t kShortestRestartHomeForm = 18;

std::string expandedForUser(std::string_view path, const session::UserAccount& user)
{
    return stringByExpandingTildeInPathWithHome(path, user.home);
}

// The marker is cut off so that the tilde leads the text to expand, then put back. A path that is
// not of this form is returned unchanged.
std::string restartFormForUser(std::string_view path, const session::UserAccount& user)
{
    if (path.size() < kShortestRestartHomeForm || !path.starts_with(kRequiresRestartMarker))
        return std::string(path);
    const std::string_view rest = path.substr(kRequiresRestartMarker.size());
    if (!rest.starts_with("~/"))
        return std::string(path);
    return std::string(kRequiresRestartMarker) + stringByExpandingTildeInPathWithHome(rest, user.home);
}

// Both forms are added for each user, so "~/x" enters expanded and also as written, the second
// only once however many users there are. With no users nothing is added, not even an absolute
// path.
void addForEachUser(OrderedPathSet& into, std::string_view path, std::span<const session::UserAccount> users)
{
    for (const auto& user : users) {
        into.add(expandedForUser(path, user));
        into.add(restartFormForUser(path, user));
    }
}

}  // namespace

bool OrderedPathSet::add(std::string path)
{
    // The insertion must come before the move below, which leaves `path` without its text.
    if (!seen_.insert(path).second)
        return false;
    paths_.push_back(std::move(path));
    return true;
}

// The pieces are views into `text`, which must outlive them. There is at least one: "a,b," split
// at "," gives "a", "b" and an empty piece.
std::vector<std::string_view> splitAt(std::string_view text, std::string_view separator)
{
    std::vector<std::string_view> pieces;
    if (separator.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    std::size_t from = 0;
    for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, from)) {
        pieces.push_back(text.substr(from, at - from));
        from = at + separator.size();
    }
    pieces.push_back(text.substr(from));
    return pieces;
}

std::string replacingEvery(std::string_view text, std::string_view token, std::string_view replacement)
{
    // An empty token would be found at the same place for ever, so the loop below would not end.
    if (token.empty())
        return std::string(text);
    std::string out;
    std::size_t from = 0;
    // One pass from left to right, in which inserted text is not searched again: replacing "aa" by
    // "b" in "aaa" gives "ba".
    for (std::size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, from)) {
        out.append(text.substr(from, at - from));
        out.append(replacement);
        from = at + token.size();
    }
    out.append(text.substr(from));
    return out;
}

void addCandidates(OrderedPathSet& into, std::string_view rulePath, const std::vector<std::string>* aliases,
                   std::span<const session::UserAccount> users)
{
    if (aliases) {
        for (const auto& alias : *aliases)
            addForEachUser(into, replacingEvery(rulePath, kAliasToken, alias), users);
    }
    // The rule path itself is also a candidate, after those made from aliases and with its alias
    // token left in place.
    addForEachUser(into, rulePath, users);
}

TestedPath withoutRestartMarker(std::string_view candidate)
{
    if (!candidate.starts_with(kRequiresRestartMarker))
        return TestedPath{std::string(candidate), false};
    return TestedPath{replacingEvery(candidate, kRequiresRestartMarker, ""), true};
}

// A path that still begins with "~" or the restart marker is refused. Only a whole ".." component
// counts, so "/a/..b" passes, as do repeated slashes.
bool isUsableRulePath(std::string_view path)
{
    if (!path.starts_with('/') || path.find('\0') != std::string_view::npos)
        return false;
    std::size_t from = 0;
    while (from <= path.size()) {
        std::size_t slash = path.find('/', from);
        if (slash == std::string_view::npos)
            slash = path.size();
        if (path.substr(from, slash - from) == "..")
            return false;
        from = slash + 1;
    }
    return true;
}

std::string wildcardNameExpression(std::string_view namePattern)
{
    // Dots are escaped first; the other way round, the dot of each inserted ".*" would be escaped
    // too.
    return replacingEvery(replacingEvery(namePattern, ".", "\\."), kWildcardToken, ".*");
}

// The part before the wildcard is cut off by length, not compared, so the name should already
// match the pattern. With "com." before the wildcard and ".plist" after it, "com.foo.plist" loses
// 4 characters and then ".plist", leaving "foo". A name too short gives an empty alias, which
// isUsableAlias refuses.
std::string aliasFromFileName(std::string_view fileName, std::string_view namePattern)
{
    const std::size_t wildcard = namePattern.find(kWildcardToken);
    if (wildcard == std::string_view::npos)
        return std::string(fileName);
    const std::string_view after = namePattern.substr(wildcard + kWildcardToken.size());
    const std::string_view rest = wildcard < fileName.size() ? fileName.substr(wildcard) : std::string_view{};
    return after.empty() ? std::string(rest) : replacingEvery(rest, after, "");
}

bool isUsableAlias(std::string_view alias)
{
    return !alias.empty() && alias != "." && alias != ".." && alias.find('/') == std::string_view::npos &&
           alias.find('\0') == std::string_view::npos;
}

std::int64_t integerValueOf(const Value& value)
{
    switch (value.kind()) {
    case ValueKind::Integer: return *value.asInteger();
    case ValueKind::Unsigned:
        return *value.asUnsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(*value.asUnsigned());
    case ValueKind::Boolean: return *value.asBool() ? 1 : 0;
    case ValueKind::Real: {
        const double real = *value.asReal();
        if (!std::isfinite(real))
            return 0;
        // Converting a double outside the integer's range is undefined. The bound lies a little
        // below 2^63, about 9.223e18, so values between the two also become the largest integer.
        // Smaller ones lose their fraction: -2.7 gives -2.
        if (real >= 9.2e18)
            return std::numeric_limits<std::int64_t>::max();
        if (real <= -9.2e18)
            return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(real);
    }
    case ValueKind::String: {
        std::string_view text = *value.asString();
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n'))
            text.remove_prefix(1);
        bool negative = false;
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
            negative = text.front() == '-';
            text.remove_prefix(1);
        }
        std::int64_t result = 0;
        // Reading ends at the first character that is no digit: " -42abc" gives -42, and a text
        // without leading digits gives 0.
        for (const char c : text) {
            if (c < '0' || c > '9')
                break;
            const int digit = c - '0';
            // Saturate, as a number too large for the type reads as its largest value.
            if (result > (std::numeric_limits<std::int64_t>::max() - digit) / 10)
                return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
            result = result * 10 + digit;
        }
        return negative ? -result : result;
    }
    case ValueKind::Null:
    case ValueKind::Data:
    case ValueKind::Date:
    case ValueKind::Array:
    case ValueKind::Dictionary: return 0;
    }
    return 0;
}

// The identifier label wins when both are present: "al[1] attribute: profileIdentifier: com.x"
// gives the identifier "com.x" and the owner "al". The identifier runs to the end of the line. The
// owner is left unset when there is no "[" or the identifier holds a "/".
std::optional<ProfileListingLine> parseProfileListingLine(std::string_view line)
{
    static constexpr std::string_view kIdentifierLabel = "profileIdentifier: ";
    static constexpr std::string_view kAttributeLabel = "attribute: ";
    ProfileListingLine parsed;
    if (const std::size_t at = line.find(kIdentifierLabel); at != std::string_view::npos)
        parsed.identifier = std::string(line.substr(at + kIdentifierLabel.size()));
    else if (const std::size_t attribute = line.find(kAttributeLabel); attribute != std::string_view::npos)
        parsed.identifier = std::string(line.substr(attribute + kAttributeLabel.size()));
    else
        return std::nullopt;
    const std::size_t bracket = line.find('[');
    if (bracket != std::string_view::npos && parsed.identifier.find('/') == std::string::npos)
        parsed.owner = std::string(line.substr(0, bracket));
    return parsed;
}

}  // namespace ov
