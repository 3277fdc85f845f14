/*
 * Checks the pure text rules of the system scan against small tables of inputs and expected
 * results, touching no file or process. The tests follow a rule roughly as a scan would: a rule
 * path becomes candidate paths, restart markers are split off, unusable paths are refused, and
 * aliases are taken from file names that match a wildcard. The later tables cover reading numbers
 * from loosely typed values, parsing lines of a profile listing, and printing values as text. The
 * tests share no state, so they run in any order.
 */
#include "scanning/SystemScanRules.h"

#include "scanning/DefaultsReadText.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace ov {
namespace {

using session::UserAccount;

// Starts from an empty set for each call, so a case sees only its own candidates. The result is
// compared as a vector, which makes the order and the absence of repeats part of what is tested.
std::vector<std::string> candidates(std::string_view rulePath, const std::vector<std::string>* aliases,
                                    const std::vector<UserAccount>& users)
{
    OrderedPathSet set;
    addCandidates(set, rulePath, aliases, users);
    return set.paths();
}

TEST(SystemScanRulesTest, CandidatesOfARulePath)
{
    const std::vector<UserAccount> users = {{"u", 1000, "/home/u"}, {"v", 1001, "/home/v"}};
    const std::vector<std::string> ab = {"a", "b"};
    struct Case {
        const char* name;
        std::string rulePath;
        // Null for a rule that has no aliases.
        const std::vector<std::string>* aliases;
        std::vector<std::string> expected;
    };
    // Order matters here. With users u and v, "~/.config/x" gives u's path, then the path as
    // written, then v's path; the written form comes up again for v but is listed once. The
    // restart form puts the written path first instead. Alias paths also appear once although
    // there are two users.
    const Case cases[] = {
        {"each alias, then the path as written", "/etc/systemd/system/ALIAS.service", &ab,
         {"/etc/systemd/system/a.service", "/etc/systemd/system/b.service", "/etc/systemd/system/ALIAS.service"}},
        {"every ALIAS of the path", "/opt/ALIAS/ALIAS.bin", &ab, {"/opt/a/a.bin", "/opt/b/b.bin", "/opt/ALIAS/ALIAS.bin"}},
        {"a home folder per user", "~/.config/x", nullptr, {"/home/u/.config/x", "~/.config/x", "/home/v/.config/x"}},
        {"the restart form keeps its marker", "RequiresRestart:~/.config/x", nullptr,
         {"RequiresRestart:~/.config/x", "RequiresRestart:/home/u/.config/x", "RequiresRestart:/home/v/.config/x"}},
        {"\"~\" alone is the home", "~", nullptr, {"/home/u", "~", "/home/v"}},
        {"another account's tilde is kept", "~v/x", nullptr, {"~v/x"}},
        {"the shortest restart form is not a home", "RequiresRestart:~", nullptr, {"RequiresRestart:~"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(candidates(c.rulePath, c.aliases, users), c.expected);
    }
    // Without users there are no candidates at all, not even of an absolute path.
    EXPECT_TRUE(candidates("/etc/x", &ab, {}).empty());
}

TEST(SystemScanRulesTest, RestartMarkersAndUsablePaths)
{
    // The marker counts only at the front of a path. Once it is there, every later occurrence is
    // removed too, so "RequiresRestart:/a/RequiresRestart:b" becomes "/a/b". Without it at the
    // front, the path comes back unchanged, inner marker included.
    EXPECT_EQ(withoutRestartMarker("RequiresRestart:/home/u/x").path, "/home/u/x");
    EXPECT_TRUE(withoutRestartMarker("RequiresRestart:/home/u/x").requiresRestart);
    EXPECT_EQ(withoutRestartMarker("RequiresRestart:/a/RequiresRestart:b").path, "/a/b");
    EXPECT_FALSE(withoutRestartMarker("/a/RequiresRestart:b").requiresRestart);
    EXPECT_EQ(withoutRestartMarker("/a/RequiresRestart:b").path, "/a/RequiresRestart:b");

    struct Case {
        std::string path;
        bool usable;
    };
    // A usable path is absolute, has no ".." component and holds no NUL byte. Dots inside a longer
    // name are fine, as in "/a..b/..c". The last case passes a length of 4 so that the string
    // keeps its embedded NUL; built from the literal alone it would end at "/a" and count as
    // usable.
    const Case cases[] = {
        {"/etc/x", true},         {"/", true},          {"/a..b/..c", true}, {"etc/x", false},
        {"~/x", false},           {"", false},          {"/etc/../x", false}, {"/etc/..", false},
        {"/../etc", false},       {std::string("/a\0b", 4), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isUsableRulePath(c.path), c.usable);
    }
}

TEST(SystemScanRulesTest, AliasesFromWildcardNames)
{
    // WILDCARD turns into ".*" and dots are escaped, but other characters with a meaning in
    // expressions pass through, as the "+" of the second case shows.
    EXPECT_EQ(wildcardNameExpression("com.WILDCARD.agent.plist"), "com\\..*\\.agent\\.plist");
    EXPECT_EQ(wildcardNameExpression("x+WILDCARD"), "x+.*");
    struct Case {
        const char* name;
        const char* pattern;
        std::string alias;
    };
    // The alias is what remains once the texts before and after WILDCARD are removed from the file
    // name: "com.Foo.agent.plist" loses "com." and ".agent.plist" and leaves "Foo". A name with
    // nothing in the wildcard's place gives an empty alias, which isUsableAlias refuses below.
    const Case cases[] = {
        {"com.Foo.agent.plist", "com.WILDCARD.agent.plist", "Foo"},
        {"com.Foo.agent.plist.agent.plist", "com.WILDCARD.agent.plist", "Foo"},  // every occurrence goes
        {"Foo-helper", "WILDCARD-helper", "Foo"},
        {"updaterFoo", "updaterWILDCARD", "Foo"},
        {"com..agent.plist", "com.WILDCARD.agent.plist", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(aliasFromFileName(c.name, c.pattern), c.alias);
    }
    // An alias is put into paths in place of ALIAS, so it must be one ordinary name: an empty one,
    // "." or "..", or one with a slash would lead to a different folder.
    for (const char* hostile : {"", ".", "..", "a/b"})
        EXPECT_FALSE(isUsableAlias(hostile)) << hostile;
    EXPECT_TRUE(isUsableAlias("..x"));
}

TEST(SystemScanRulesTest, NumbersWrittenAsTextOrOtherwise)
{
    struct Case {
        Value value;
        std::int64_t expected;
    };
    // Text is read as far as it is a number: leading blanks and a sign are accepted, "  12abc"
    // stops at 12, and text without leading digits gives 0. Twenty nines exceed the 64-bit range
    // and are held at its maximum instead of wrapping. Reals lose their fraction, and containers
    // and empty values give 0.
    const Case cases[] = {
        {Value(4265), 4265},          {Value("4300"), 4300},   {Value("  12abc"), 12}, {Value("-7"), -7},
        {Value("+8"), 8},             {Value("abc"), 0},       {Value(""), 0},          {Value(true), 1},
        {Value(4300.9), 4300},        {Value(Array{}), 0},     {Value(), 0},
        {Value("99999999999999999999"), std::numeric_limits<std::int64_t>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(valueDescription(c.value));
        EXPECT_EQ(integerValueOf(c.value), c.expected);
    }
}

TEST(SystemScanRulesTest, ProfileListingLines)
{
    struct Case {
        const char* line;
        // Empty when the line is not an attribute line and parsing yields nothing; an empty owner
        // alone still means a parsed line.
        std::optional<std::string> identifier;
        std::optional<std::string> owner;
    };
    // The owner is the name before the bracketed number, so "bob attribute" has none. It is also
    // withheld when the identifier contains a slash, while the identifier itself is still
    // reported. An attribute other than profileIdentifier is kept with its label, as "name: Evil".
    const Case cases[] = {
        {"_computerlevel[1] attribute: profileIdentifier: com.x.y", "com.x.y", "_computerlevel"},
        {"alice[2] attribute: profileIdentifier: com.x.y", "com.x.y", "alice"},
        {"alice[2] attribute: name: Evil", "name: Evil", "alice"},
        {"bob attribute: profileIdentifier: com.x.y", "com.x.y", std::nullopt},
        {"alice[2] attribute: profileIdentifier: com/x", "com/x", std::nullopt},
        {"There are 2 configuration profiles installed", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const auto parsed = parseProfileListingLine(c.line);
        // Must be an assertion that ends the test: the comparison further down dereferences the
        // expected identifier, which is only valid when both sides agree that there is one.
        ASSERT_EQ(parsed.has_value(), c.identifier.has_value());
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->identifier, *c.identifier);
        EXPECT_EQ(parsed->owner, c.owner);
    }
}

TEST(SystemScanRulesTest, ValuesArePrintedAsAPreferencesReadPrintsThem)
{
    struct Case {
        const char* name;
        Value value;
        std::string expected;
    };
    // A string on its own is printed bare, but inside a container it is quoted when it is empty or
    // holds blanks, quotes or line breaks. Booleans print as 1 and 0. Data of 30 bytes is
    // shortened to 32 hex digits (16 bytes), an ellipsis and 16 more digits (8 bytes), with the
    // full length still given. Dictionary keys come out sorted, whatever order they were given in.
    const Case cases[] = {
        {"a string, bare", Value("https://evil.example/ x"), "https://evil.example/ x\n"},
        {"an integer", Value(-42), "-42\n"},
        {"booleans", Value(Array{true, false}), "(\n    1,\n    0\n)\n"},
        {"a real", Value(1.5), "1.5\n"},
        {"a date", Value(Date::fromUnixTime(1700000000)), "2023-11-14 22:13:20 +0000\n"},
        {"short data", Value(Data{0x01, 0xab}), "{length = 2, bytes = 0x01ab}\n"},
        {"long data", Value(Data(30, 0x11)),
         "{length = 30, bytes = 0x" + std::string(32, '1') + " ... " + std::string(16, '1') + "}\n"},
        {"nested containers, sorted keys, quoted strings",
         Value(Dictionary{{"zeta", Array{"plain", "two words", ""}},
                          {"alpha key", Dictionary{{"q", "say \"hi\"\n"}}},
                          {"n", 3}}),
         "{\n    \"alpha key\" = {\n        q = \"say \\\"hi\\\"\\n\";\n    };\n    n = 3;\n"
         "    zeta = (\n        plain,\n        \"two words\",\n        \"\"\n    );\n}\n"},
        {"empty containers", Value(Dictionary{{"a", Array{}}, {"d", Dictionary{}}}),
         "{\n    a = (\n    );\n    d = {\n    };\n}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(defaultsReadText(c.value), c.expected);
    }
}

}  // namespace
}  // namespace ov
