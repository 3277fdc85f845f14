/*
 * Checks the expression builders, both regex dialects and the list matcher, mostly against tables
 * of cases. Built whole-path expressions go through expectBothDialects, which searches with POSIX
 * and matches whole with ICU, so one answer must hold for both. The last two tests concern the
 * shortcut of wholeMatches: first what is read from a pattern, then the answers compared with
 * matchesWhole, which goes straight to the engine.
 */
#include "platform/regex/Regex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace ov::regex {
namespace {

// Every built expression is checked in both dialects against the same paths: searched for with
// regcomp/regexec and matched as a whole with ICU, both must give the expected answer.
struct PathCase {
    std::string path;
    bool expected;
};

// Needs an expression anchored at both ends, because findsIn searches while matchesWhole must
// cover the entire path: "^/x/a(/|$)" is found in "/x/a/f" but does not match it whole. A failed
// ASSERT leaves only this function, so the caller goes on with its next folder.
void expectBothDialects(const std::string& expression, const std::vector<PathCase>& cases)
{
    auto posix = PosixRegex::compile(expression);
    ASSERT_TRUE(posix) << posix.error().reason;
    auto icu = IcuRegex::compile(expression);
    ASSERT_TRUE(icu) << icu.error().reason;
    for (const auto& c : cases) {
        SCOPED_TRACE(expression + " against " + c.path);
        EXPECT_EQ(posix->findsIn(c.path), c.expected);
        auto whole = icu->matchesWhole(c.path);
        ASSERT_TRUE(whole);
        EXPECT_EQ(*whole, c.expected);
    }
}

TEST(RegexTest, EscapeLiteralEscapesWhatEitherDialectTreatsAsSpecial)
{
    EXPECT_EQ(escapeLiteral(R"(a\b.c)"), R"(a\\b\.c)");
    EXPECT_EQ(escapeLiteral("(x)|[y]{2}^$?*+"), R"(\(x\)\|\[y\]\{2\}\^\$\?\*\+)");
    EXPECT_EQ(escapeLiteral("/plain-name_1 two/"), "/plain-name_1 two/");
}

TEST(RegexTest, PathAndBelowWholeFormMeansTheSameInBothDialects)
{
    struct Case {
        std::string folder;
        std::vector<PathCase> paths;
    };
    // The first folder loses its trailing slash and becomes "^/x/Quarantine(/.*)?$".
    // "/x/Quarantine/" then matches with ".*" empty, while "/x/QuarantineOld/a" fails because only
    // a slash or the end may follow the name. In the second, "aXb" would match if just the dot
    // were left unescaped.
    const std::vector<Case> cases = {
        {"/x/Quarantine/",
         {{"/x/Quarantine", true}, {"/x/Quarantine/", true}, {"/x/Quarantine/a/b", true},
          {"/x/QuarantineOld/a", false}, {"/y/x/Quarantine/a", false}, {"/x/Quarantin", false}}},
        // Characters special in one dialect or the other are literal in the built form.
        {"/h/a.b (c)+{2}[d]$^|?*\\",
         {{"/h/a.b (c)+{2}[d]$^|?*\\", true}, {"/h/a.b (c)+{2}[d]$^|?*\\/f", true},
          {"/h/aXb (c)+{2}[d]$^|?*\\", false}, {"/h/a.b cc{2}[d]$^|?*\\", false}}},
        // A line break inside a path below the folder is still below the folder.
        {"/m", {{"/m/a\nb", true}, {"/mm", false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        expectBothDialects(pathAndBelowWholeExpression(c.folder), c.paths);
    }
}

TEST(RegexTest, PathAndBelowFormStopsAtAComponentBoundaryWhenSearchedFor)
{
    // The braces in the name show that the path is taken literally: read as a quantifier, "a{1}"
    // would match "/x/a", which must fail. Both dialects search here, since "(/|$)" takes at most
    // one slash and leaves the rest of a deeper path uncovered.
    const std::string expression = pathAndBelowExpression("/x/a{1}/");
    EXPECT_EQ(expression, R"(^/x/a\{1\}(/|$))");
    for (const auto& dialectIsIcu : {false, true}) {
        const std::vector<PathCase> cases = {
            {"/x/a{1}", true}, {"/x/a{1}/f", true}, {"/x/a{1}b", false}, {"/x/a", false}, {"/z/x/a{1}", false}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path + (dialectIsIcu ? " (ICU)" : " (POSIX)"));
            if (dialectIsIcu) {
                auto icu = IcuRegex::compile(expression);
                ASSERT_TRUE(icu);
                EXPECT_EQ(icu->findsIn(c.path).value(), c.expected);
            } else {
                auto posix = PosixRegex::compile(expression);
                ASSERT_TRUE(posix);
                EXPECT_EQ(posix->findsIn(c.path), c.expected);
            }
        }
    }
}

TEST(RegexTest, CaseAndDiacriticInsensitiveWholeMatch)
{
    struct Case {
        std::string pattern;
        std::string text;
        MatchOptions options;
        bool expected;
    };
    // Options are given as case, then diacritics. The first two rows put the accent once in the
    // pattern and once in the text, so both sides have to be folded. In the last row the pattern
    // is U+00FF and the text the lone byte FF, which reaches ICU as U+FFFD; they would be equal
    // only if the byte were read as Latin-1.
    const std::vector<Case> cases = {
        {"/home/jos\xC3\xA9/\\.cache/.*", "/HOME/JOSE/.cache/x", {true, true}, true},
        {"/home/jose/\\.cache/.*", "/home/Jos\xC3\xA9/.cache/x", {true, true}, true},
        // Decomposed text (e + combining acute) folds to the same letters.
        {"/home/jos\xC3\xA9/.*", "/home/jose\xCC\x81/a", {false, true}, true},
        {"/home/jose/.*", "/home/Jos\xC3\xA9/a", {true, false}, false},
        {"/home/jose/.*", "/home/JOSE/a", {false, false}, false},
        // Whole-string: a match inside the text is not enough.
        {"/home/jose", "/home/jose/a", {true, true}, false},
        // Text that is not UTF-8 cannot match a literal, but a wildcard still covers it.
        {"/a/.*", "/a/\xFF\xFE", {true, true}, true},
        {"/a/\xC3\xBF", "/a/\xFF", {false, false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " / " + c.text);
        auto regex = IcuRegex::compile(c.pattern, c.options);
        ASSERT_TRUE(regex) << regex.error().reason;
        auto matched = regex->matchesWhole(c.text);
        ASSERT_TRUE(matched);
        EXPECT_EQ(*matched, c.expected);
    }
}

TEST(RegexTest, ARunawayMatchStopsAtTheTimeLimit)
{
    // Nested repetition backtracks exponentially on a text that almost matches.
    const std::string text = std::string(40, 'a') + "!";
    // The 40 letters can be split into runs in 2^39 ways, and the final "!" makes each of them
    // fail, so the limit of five steps runs out first.
    MatchOptions limited;
    limited.timeLimit = 5;
    auto runaway = IcuRegex::compile("(a+)+$", limited);
    ASSERT_TRUE(runaway);
    const auto start = std::chrono::steady_clock::now();
    auto matched = runaway->matchesWhole(text);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_FALSE(matched);
    EXPECT_EQ(matched.error().code, kMatchFailed);
    // kMatchFailed also covers other engine failures, so only ICU's status name in the reason
    // shows that the time limit ended the match.
    EXPECT_NE(matched.error().reason.find("U_REGEX_TIME_OUT"), std::string::npos) << matched.error().reason;
    // An ordinary match is untouched by the same limit.
    auto ordinary = IcuRegex::compile("/home/[^/]+/\\.cache(/.*)?", limited);
    ASSERT_TRUE(ordinary);
    auto plain = ordinary->matchesWhole("/home/alice/.cache/x");
    ASSERT_TRUE(plain);
    EXPECT_TRUE(*plain);
}

TEST(RegexTest, InvalidExpressionsAreReportedPerDialect)
{
    struct Case {
        std::string pattern;
        bool posixValid;
        bool icuValid;
    };
    const std::vector<Case> cases = {
        {"(unclosed", false, false},
        {"[z-a]", false, false},
        {"(?i)\\.log$", false, true},   // inline flags are ICU's only
        {"a{2,1}", false, false},
        {".*\\.tmp$", true, true},
        {"\\", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        auto posix = PosixRegex::compile(c.pattern);
        auto icu = IcuRegex::compile(c.pattern);
        EXPECT_EQ(posix.has_value(), c.posixValid);
        EXPECT_EQ(icu.has_value(), c.icuValid);
        if (!posix) {
            EXPECT_EQ(posix.error().code, kInvalidExpression);
        }
        if (!icu) {
            EXPECT_EQ(icu.error().code, kInvalidExpression);
        }
        // "(?i)\.log$" is valid for ICU alone and must still be refused here, by the POSIX compile
        // that comes first.
        auto both = checkBothDialects(c.pattern);
        EXPECT_EQ(both.has_value(), c.posixValid && c.icuValid);
        if (!both) {
            EXPECT_EQ(both.error().domain, kRegexErrorDomain);
        }
    }
}

TEST(RegexTest, WhatEveryMatchMustHoldIsReadFromTheTopLevelOnly)
{
    using Literals = std::vector<std::string>;
    struct Case {
        const char* pattern;
        bool caseInsensitive;
        const char* prefix;
        Literals literals;
    };
    // In "ab?cd*e+fg" the optional b ends the prefix after "a", and d is dropped too. The e is
    // certain to occur once, but more may follow, so "e" and "fg" stay separate runs. A literal
    // before "{" is dropped whatever the count, hence no x from "x{2}yz". The sets in
    // "[(]ab(cd[)]efgh)ij" are skipped whole, so their parentheses neither open nor close a group.
    const Case cases[] = {
        {"/home/u/.config/app[0-9]+/evil-[0-9]+\\.js", false, "/home/u/.config/app", {"/evil-", ".js"}},
        {"/Home/U/x\\.Y.*", true, "/home/u/x.y", {}},
        {".*/\\.evil\\.lock", false, "", {"/.evil.lock"}},
        {"ab?cd*e+fg", false, "a", {"c", "e", "fg"}},
        {"x{2}yz(abcdef)?", false, "", {"yz"}},
        {"a\\x41BCDEF", false, "a", {}},  // the escape's digits are not literal text
        {"\\d+abc\\b", false, "", {"abc"}},
        {"[(]ab(cd[)]efgh)ij", false, "", {"ab", "ij"}},
        {"a|bcdef", false, "", {}},
        {"(?i)abcdef", false, "", {}},
        {"ab\\Qcdef\\E", false, "", {}},
        {"caf\u00e9s", false, "caf", {"s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        auto regex = IcuRegex::compile(c.pattern, {c.caseInsensitive, false});
        ASSERT_TRUE(regex) << regex.error().reason;
        // A "." in this string is either any one character or a literal dot: the first row has the
        // former, the second the latter.
        EXPECT_EQ(regex->requiredPrefixForTesting(), c.prefix);
        EXPECT_EQ(regex->requiredLiteralsForTesting(), c.literals);
    }
}

// The list form skips the engine for texts that cannot begin as a match must; it must give exactly
// the answers of matching each text alone, whatever the expression's syntax or the text's letters.
TEST(RegexTest, MatchingAPreparedListAnswersAsMatchingEachText)
{
    // Many of these would lose matches if the reading required too much. "ab?c" must still accept
    // "ac", "\x41BC" means "ABC" and does not contain the text "41BC", and under "(?x)" the space
    // in "con fig" is ignored, so "config" matches.
    const std::vector<std::string> expressions = {
        "/home/u/.config/com\\.evil.*",
        "/home/u/.config/.*/evil[0-9]+\\.plist",
        "/home/u/.cONFIG/Evil(Helper)?",
        "/home/u/.config/ab?c.*",
        "/home/u/.config/x{2}.*",
        "/home/u/\\.config/\\w+",
        "/home/u/.config/a|/tmp/.*",
        "/home/u/.config/(?i)caf\u00e9.*",
        "/home/u/.config/k.*",
        "/home/u/.config/strasse",
        "/home/u/.config/\u00e9t\u00e9",
        "/home/u/.config/app[0-9]+/evil-[0-9]+\\.js",
        ".*/\\.evil\\.lock",
        ".*(evil)?\\.lock",
        ".*[(]evil[)].*",
        ".*(a[)]b)?config.*",
        ".*\\Qconfig/k\\E.*",
        "(?i).*CONFIG.*",
        "(?x).*con fig.*",
        "(?#x).*config.*",
        ".*\\x41BC.*",
        ".*\\p{L}onfig.*",
        ".*\\d.*",
        ".*co+nfig/.*",
        ".*con{1,2}fig.*",
        ".*conf??ig.*",
        "/home/u/\\.config/(?:a|b)",
        ".*/\\.config/abc$",
        "",
        ".*",
    };
    // Non-ASCII texts bypass the prefix and literal check, because folding can equate different
    // bytes: ignoring case, U+212A folds to k and U+00DF to ss. "/home/u/.config/abc" stands here
    // twice, and since results are positions, both have to be reported.
    const std::vector<std::string> texts = {
        "/home/u/.config/com.evil.agent", "/home/u/.config/COM.EVIL.agent", "/home/u/.config/comXevil",
        "/home/u/.config/d/evil12.plist", "/home/u/.config/EvilHelper", "/home/u/.config/evil",
        "/home/u/.config/ac", "/home/u/.config/abc", "/home/u/.config/xx1", "/home/u/xconfig/w",
        "/tmp/anything", "/home/u/.config/a", "/home/u/.config/caf\u00e9s", "/home/u/.config/CAFE",
        "/home/u/.config/\u212a", "/home/u/.config/stra\u00dfe", "/home/u/.config/ete",
        "/home/u/.config/e\u0301te\u0301", "/home/\u00fc/.config/k", "/home/u/.confi", "", "/",
        std::string("/home/u/.config/") + "\xff\xfe",
        "/home/u/.config/app12/evil-3.js", "/home/u/.config/app12/EVIL-3.JS", "/home/u/.config/app/evil-3.js",
        "/x/.evil.lock", "/x/.EVIL.LOCK", "/x/evil.lock", "/x/.lock", "/x/(evil)/y", "/x/evil/y",
        "/home/u/CONFIG", "/home/u/ABC", "/x/configuration", "/x/cooonfig/", "/x/connfig", "/x/conig",
        "/home/u/.config/b", "/home/u/.config/abc", "/home/u/.config/xconfig", "/x/AB/config", "/x/a)bconfig", "/x/7",
    };
    for (const MatchOptions options : {MatchOptions{false, false}, MatchOptions{true, false}, MatchOptions{true, true},
                                       MatchOptions{false, true}}) {
        // One list serves every expression under the same options. It is rebuilt for each
        // diacritic setting because wholeMatches passes over texts prepared for the other one.
        std::vector<IcuText> prepared;
        for (const auto& text : texts)
            prepared.push_back(IcuText::prepare(text, options.diacriticInsensitive));
        for (const auto& expression : expressions) {
            SCOPED_TRACE(expression + (options.caseInsensitive ? " ignoring case" : "") +
                         (options.diacriticInsensitive ? " ignoring diacritics" : ""));
            auto regex = IcuRegex::compile(expression, options);
            ASSERT_TRUE(regex) << regex.error().reason;
            // Filled in ascending order, as wholeMatches fills its result, so the comparison below
            // checks the order as well.
            std::vector<std::size_t> expected;
            for (std::size_t i = 0; i < texts.size(); ++i) {
                auto whole = regex->matchesWhole(texts[i]);
                ASSERT_TRUE(whole);
                if (*whole)
                    expected.push_back(i);
            }
            auto listed = regex->wholeMatches(prepared);
            ASSERT_TRUE(listed) << listed.error().reason;
            EXPECT_EQ(*listed, expected);
        }
    }
    // A text that runs out of the time limit counts as no match; the others are still answered.
    MatchOptions limited;
    limited.timeLimit = 1;
    auto runaway = IcuRegex::compile("(a+)+b", limited);
    ASSERT_TRUE(runaway);
    std::vector<IcuText> hard;
    // This text holds the "b" that the expression requires, so it is not ruled out early and the
    // engine runs until the limit. The "X" prevents a whole match. wholeMatches resets its status
    // for each text, so the failure at position 0 does not affect "aab" at position 1.
    hard.push_back(IcuText::prepare(std::string(40, 'a') + "bX", false));
    hard.push_back(IcuText::prepare("aab", false));
    auto answered = runaway->wholeMatches(hard);
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, (std::vector<std::size_t>{1}));

    // A text prepared for the other diacritic option never matches.
    auto regex = IcuRegex::compile(".*", {true, true});
    ASSERT_TRUE(regex);
    // IcuText can be moved but not copied, so the vector is filled with push_back; an initializer
    // list would copy its elements.
    const std::vector<IcuText> other = [] {
        std::vector<IcuText> list;
        list.push_back(IcuText::prepare("x", false));
        return list;
    }();
    // ".*" matches "x" whole, so only the differing diacritic option can leave the result empty.
    EXPECT_TRUE(regex->wholeMatches(other)->empty());
}

}  // namespace
}  // namespace ov::regex
