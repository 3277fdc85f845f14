// Regular expressions in the two dialects the product's expressions must work in: ICU's (whole-path
// matches of the on-access exclusions, case- and diacritic-insensitive matches of browser caches) and
// POSIX extended expressions (regcomp, the dialect of the scanning engine and of its daemon's
// configuration). A compiled expression is immutable and may be used from any thread.
//
// The builders make expressions from literal paths that mean the same in both dialects: they escape
// every character that is special in either one and use only syntax the two share.
//
// Text is UTF-8. Bytes that are not UTF-8 reach ICU as U+FFFD, so such a byte never matches a
// literal of the expression (POSIX matching sees the bytes as they are).
#pragma once

#include "platform/error/Error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ov::regex {

inline constexpr std::string_view kRegexErrorDomain = "ov.regex";
enum RegexErrorCode : int {
    kInvalidExpression = 1,  // the expression does not compile in the dialect
    kMatchFailed = 2,        // the engine could not run the match (ICU stack or time limit)
};

struct MatchOptions {
    bool caseInsensitive = false;
    // Letters with diacritics match their base letters ("é" matches "e" and the reverse): both the
    // expression and the text are compared with their nonspacing marks removed after decomposition.
    bool diacriticInsensitive = false;
    // ICU's limit on one match, in the steps of its match engine (a step takes about a millisecond);
    // a match that runs longer fails with kMatchFailed instead of running on. 0: no limit.
    std::int32_t timeLimit = 0;
};

// A text made ready once for many whole matches (a listing matched against many expressions):
// converted to UTF-16 and, for expressions that ignore diacritics, stripped of them. Immutable;
// any thread.
class IcuText {
public:
    static IcuText prepare(std::string_view text, bool diacriticInsensitive);

    IcuText(IcuText&&) noexcept;
    IcuText& operator=(IcuText&&) noexcept;
    ~IcuText();

    const std::string& utf8() const;
    bool isDiacriticInsensitive() const;

private:
    friend class IcuRegex;
    struct Prepared;
    explicit IcuText(std::unique_ptr<Prepared> prepared);

    std::unique_ptr<Prepared> prepared_;
};

class IcuRegex {
public:
    [[nodiscard]] static Expected<IcuRegex> compile(std::string_view pattern, MatchOptions options = {});

    IcuRegex(IcuRegex&&) noexcept;
    IcuRegex& operator=(IcuRegex&&) noexcept;
    ~IcuRegex();

    // True when the expression matches the whole text. Fails with kMatchFailed when ICU cannot run
    // the match or the time limit of the options ran out.
    [[nodiscard]] Expected<bool> matchesWhole(std::string_view text) const;
    // True when the expression matches somewhere in the text.
    [[nodiscard]] Expected<bool> findsIn(std::string_view text) const;
    // The positions of the texts that the expression matches whole, in order: the answers of
    // matchesWhole, found with one matcher for the whole list and without running the engine on a
    // text that cannot begin as every match must. The texts must be prepared with this expression's
    // diacritic option (others never match). A text the engine cannot finish with (its time limit
    // among others) counts as no match.
    [[nodiscard]] Expected<std::vector<std::size_t>> wholeMatches(std::span<const IcuText> texts) const;

    const std::string& pattern() const { return pattern_; }

    // What wholeMatches takes every match to begin with and to hold: the first characters ('.' for
    // any one) and literal runs, lower-cased for an expression that ignores case.
    std::string requiredPrefixForTesting() const;
    const std::vector<std::string>& requiredLiteralsForTesting() const;

private:
    struct Compiled;
    IcuRegex(std::string pattern, MatchOptions options, std::unique_ptr<Compiled> compiled);
    [[nodiscard]] Expected<bool> run(std::string_view text, bool whole) const;

    // What every whole match holds (Regex.cpp): its first characters, where kAnyCharacter stands
    // for any one, and literal runs somewhere in it.
    struct Requirements;
    static constexpr int kAnyCharacter = -1;
    bool mayMatchWhole(const IcuText& text) const;

    std::string pattern_;
    MatchOptions options_;
    std::unique_ptr<Compiled> compiled_;
    std::shared_ptr<const Requirements> requirements_;
};

// A POSIX extended expression (REG_EXTENDED | REG_NOSUB).
class PosixRegex {
public:
    [[nodiscard]] static Expected<PosixRegex> compile(std::string_view pattern);

    PosixRegex(PosixRegex&&) noexcept;
    PosixRegex& operator=(PosixRegex&&) noexcept;
    ~PosixRegex();

    // True when the expression matches somewhere in the text (regexec's meaning). Text holding a NUL
    // byte is matched up to that byte, as every C caller sees it.
    bool findsIn(std::string_view text) const;

    const std::string& pattern() const { return pattern_; }

private:
    struct Compiled;
    PosixRegex(std::string pattern, std::unique_ptr<Compiled> compiled);

    std::string pattern_;
    std::unique_ptr<Compiled> compiled_;
};

// True when `pattern` compiles in both dialects; otherwise the first dialect's error.
[[nodiscard]] Expected<void> checkBothDialects(std::string_view pattern);

// `text` with every character that is special in either dialect preceded by a backslash:
// \ ^ $ . | ? * + ( ) [ ] { }. Nothing else is escaped (an escaped ordinary character is undefined
// in POSIX expressions).
std::string escapeLiteral(std::string_view text);

// The expression for a folder or file at `path` and everything below it, matched anywhere in a
// path the way the engine's exclusions are: "^<escaped path>(/|$)". A sibling whose name merely
// begins alike ("/x/ab" for "/x/a") does not match. Trailing slashes of `path` are dropped.
std::string pathAndBelowExpression(std::string_view path);

// The same set of paths as one expression that means the same whether it is searched for (POSIX
// regexec) or must match the whole path (ICU): "^<escaped path>(/.*)?$".
std::string pathAndBelowWholeExpression(std::string_view path);

}  // namespace ov::regex
