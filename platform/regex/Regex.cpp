#include "platform/regex/Regex.h"

#include <fmt/format.h>
#include <regex.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <utility>

namespace ov::regex {
namespace {

// Removes the nonspacing marks of the text's canonical decomposition, so "é" and "e" compare equal.
// The NFD instance is ICU's shared, thread-safe one.
icu::UnicodeString withoutDiacritics(const icu::UnicodeString& text)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || nfd == nullptr)
        return text;
    icu::UnicodeString decomposed = nfd->normalize(text, status);
    if (U_FAILURE(status))
        return text;
    icu::UnicodeString folded;
    for (int32_t i = 0; i < decomposed.length();) {
        UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK)
            folded.append(c);
        i += U16_LENGTH(c);
    }
    return folded;
}

bool isAscii(std::string_view text)
{
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    }
    return true;
}

icu::UnicodeString prepared(std::string_view text, const MatchOptions& options)
{
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // ASCII has no diacritics to remove.
    return options.diacriticInsensitive && !isAscii(text) ? withoutDiacritics(unicode) : unicode;
}

char asciiLower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Escapes of a letter that stand for one position and take no argument (classes, anchors, line
// breaks): after one of these the reading of a pattern goes on. Any other escape of a letter or
// digit (a code point, a property, a back reference, a quote) ends the reading, so its argument
// is never taken for literal text.
bool isPlainEscape(char c)
{
    return std::string_view("dDwWsSbBAZzGntrfeahHvVRX").find(c) != std::string_view::npos;
}

}  // namespace

// What every whole match of a pattern must hold, found by reading its top level only: the
// characters it begins with (ASCII literals, or any one character for "."), up to the first other
// syntax, a character a quantifier follows or a non-ASCII character; and the runs of ASCII literals
// outside groups and sets that no quantifier makes optional, other than the run the prefix already
// holds. Nothing for a pattern with
// "|" anywhere (an alternative need not hold either), with inline flags (they change what the
// rest means) or with a quoted part. Literals are lower-cased for a case-insensitive expression.
struct IcuRegex::Requirements {
    std::vector<int> prefix;
    std::vector<std::pair<std::size_t, std::string>> prefixSpans;
    std::vector<std::string> literals;

    static Requirements of(std::string_view pattern, bool caseInsensitive)
    {
        Requirements none;
        Requirements found;
        if (pattern.find('|') != std::string_view::npos)
            return none;
        std::string run;
        bool runInPrefix = true;
        bool atStart = true;
        int depth = 0;
        const auto endRun = [&] {
            if (!run.empty() && !runInPrefix &&
                std::find(found.literals.begin(), found.literals.end(), run) == found.literals.end())
                found.literals.push_back(run);
            run.clear();
            runInPrefix = atStart;
        };
        const auto stopPrefix = [&] {
            endRun();
            atStart = false;
        };
        std::size_t at = 0;
        while (at < pattern.size()) {
            const char c = pattern[at];
            const auto u = static_cast<unsigned char>(c);
            if (c == '[') {
                // A set, nested sets included; its brackets and escapes are skipped whole.
                stopPrefix();
                std::size_t end = at + 1;
                if (end < pattern.size() && pattern[end] == '^')
                    ++end;
                if (end < pattern.size() && pattern[end] == ']')
                    ++end;
                int nesting = 1;
                while (end < pattern.size() && nesting > 0) {
                    if (pattern[end] == '\\') {
                        end += 2;
                        continue;
                    }
                    if (pattern[end] == '[')
                        ++nesting;
                    else if (pattern[end] == ']')
                        --nesting;
                    ++end;
                }
                if (nesting > 0)
                    return none;
                at = end;
                continue;
            }
            if (c == '(') {
                if (at + 2 < pattern.size() && pattern[at + 1] == '?' &&
                    (std::isalpha(static_cast<unsigned char>(pattern[at + 2])) || pattern[at + 2] == '-' ||
                     pattern[at + 2] == '#'))
                    return none;
                stopPrefix();
                ++depth;
                ++at;
                continue;
            }
            if (c == ')') {
                stopPrefix();
                if (--depth < 0)
                    return none;
                ++at;
                continue;
            }
            if (c == '\\' && at + 1 < pattern.size() && pattern[at + 1] == 'Q')
                return none;
            if (depth > 0) {
                at += c == '\\' ? 2 : 1;
                continue;
            }
            // One item of the top level: a literal, or any one character.
            int item = 0;
            std::size_t next = at + 1;
            if (u >= 0x80 || u < 0x20 || u == 0x7f || c == '^' || c == '$') {
                stopPrefix();
                ++at;
                continue;
            }
            if (c == '?' || c == '*' || c == '+' || c == '{' || c == '}') {
                // The quantifier of a group or a set, or one already taken into account.
                stopPrefix();
                at = c == '{' ? pattern.find('}', at) : at + 1;
                if (at == std::string_view::npos)
                    return none;
                if (c == '{')
                    ++at;
                continue;
            }
            if (c == '\\') {
                if (at + 1 >= pattern.size())
                    break;
                const auto escaped = static_cast<unsigned char>(pattern[at + 1]);
                if (escaped >= 0x80 || escaped < 0x20) {
                    stopPrefix();
                    break;
                }
                if (std::isalnum(escaped)) {
                    stopPrefix();
                    if (!isPlainEscape(static_cast<char>(escaped)))
                        break;
                    at += 2;
                    continue;
                }
                item = escaped;
                next = at + 2;
            } else if (c == '.') {
                item = kAnyCharacter;
            } else {
                item = u;
            }
            const char quantifier = next < pattern.size() ? pattern[next] : '\0';
            if (quantifier == '?' || quantifier == '*' || quantifier == '{') {
                // Perhaps not there at all.
                stopPrefix();
                at = next;
                continue;
            }
            if (caseInsensitive && item != kAnyCharacter)
                item = asciiLower(static_cast<char>(item));
            if (run.empty())
                runInPrefix = atStart;
            if (atStart)
                found.prefix.push_back(item);
            if (item == kAnyCharacter)
                endRun();
            else
                run.push_back(static_cast<char>(item));
            // "+": there at least once, and perhaps followed by more of the same.
            if (quantifier == '+')
                stopPrefix();
            at = next;
        }
        endRun();
        // The prefix as its runs of literals between the "any character" places, for comparing
        // a run at a time.
        for (std::size_t i = 0; i < found.prefix.size(); ++i) {
            if (found.prefix[i] == kAnyCharacter)
                continue;
            if (i == 0 || found.prefix[i - 1] == kAnyCharacter)
                found.prefixSpans.emplace_back(i, std::string());
            found.prefixSpans.back().second.push_back(static_cast<char>(found.prefix[i]));
        }
        return found;
    }
};

struct IcuText::Prepared {
    std::string utf8;
    icu::UnicodeString unicode;
    bool diacriticInsensitive = false;
    bool isAscii = false;
    std::string lowered;  // ASCII text only
};

struct IcuRegex::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

IcuRegex::IcuRegex(std::string pattern, MatchOptions options, std::unique_ptr<Compiled> compiled)
    : pattern_(std::move(pattern)), options_(options), compiled_(std::move(compiled))
{
}

IcuRegex::IcuRegex(IcuRegex&&) noexcept = default;
IcuRegex& IcuRegex::operator=(IcuRegex&&) noexcept = default;
IcuRegex::~IcuRegex() = default;

Expected<IcuRegex> IcuRegex::compile(std::string_view pattern, MatchOptions options)
{
    // DOTALL: "." also matches a line break, as it does in POSIX expressions (paths may hold one).
    uint32_t flags = UREGEX_DOTALL;
    if (options.caseInsensitive)
        flags |= UREGEX_CASE_INSENSITIVE;
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(prepared(pattern, options), flags, parseError, status));
    if (U_FAILURE(status) || !compiled) {
        return fail(std::string(kRegexErrorDomain), kInvalidExpression,
                    fmt::format("invalid regular expression (ICU: {} at offset {})", u_errorName(status),
                                parseError.offset));
    }
    IcuRegex regex(std::string(pattern), options, std::make_unique<Compiled>(Compiled{std::move(compiled)}));
    regex.requirements_ = std::make_shared<const Requirements>(Requirements::of(pattern, options.caseInsensitive));
    return regex;
}

std::string IcuRegex::requiredPrefixForTesting() const
{
    std::string prefix;
    for (const int item : requirements_->prefix)
        prefix.push_back(item == kAnyCharacter ? '.' : static_cast<char>(item));
    return prefix;
}

const std::vector<std::string>& IcuRegex::requiredLiteralsForTesting() const
{
    return requirements_->literals;
}

bool IcuRegex::mayMatchWhole(const IcuText& text) const
{
    const IcuText::Prepared& prepared = *text.prepared_;
    // Beyond ASCII, case folding and diacritics may make other characters match: the engine decides.
    if (!prepared.isAscii)
        return true;
    const std::string& subject = options_.caseInsensitive ? prepared.lowered : prepared.utf8;
    const Requirements& required = *requirements_;
    if (subject.size() < required.prefix.size())
        return false;
    // The literals first: a search for a name rules out most texts at once. They come after the
    // prefix in the pattern, so in an ASCII text they stand after as many characters.
    const std::size_t after = required.prefix.size();
    for (const std::string& literal : required.literals) {
        if (::memmem(subject.data() + after, subject.size() - after, literal.data(), literal.size()) == nullptr)
            return false;
    }
    for (const auto& [offset, span] : required.prefixSpans) {
        if (subject.compare(offset, span.size(), span) != 0)
            return false;
    }
    return true;
}

Expected<bool> IcuRegex::run(std::string_view text, bool whole) const
{
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString subject = prepared(text, options_);
    // A matcher keeps per-match state, so each call makes its own; the pattern is shared read-only.
    std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(subject, status));
    if (U_FAILURE(status) || !matcher)
        return fail(std::string(kRegexErrorDomain), kMatchFailed, fmt::format("ICU: {}", u_errorName(status)));
    if (options_.timeLimit > 0) {
        matcher->setTimeLimit(options_.timeLimit, status);
        if (U_FAILURE(status))
            return fail(std::string(kRegexErrorDomain), kMatchFailed, fmt::format("ICU: {}", u_errorName(status)));
    }
    bool found = whole ? matcher->matches(status) : matcher->find(0, status);
    if (U_FAILURE(status))
        return fail(std::string(kRegexErrorDomain), kMatchFailed, fmt::format("ICU: {}", u_errorName(status)));
    return found;
}

Expected<bool> IcuRegex::matchesWhole(std::string_view text) const
{
    return run(text, true);
}

IcuText::IcuText(std::unique_ptr<Prepared> prepared) : prepared_(std::move(prepared)) {}
IcuText::IcuText(IcuText&&) noexcept = default;
IcuText& IcuText::operator=(IcuText&&) noexcept = default;
IcuText::~IcuText() = default;

IcuText IcuText::prepare(std::string_view text, bool diacriticInsensitive)
{
    MatchOptions options;
    options.diacriticInsensitive = diacriticInsensitive;
    auto made = std::make_unique<Prepared>();
    made->utf8 = std::string(text);
    made->unicode = prepared(text, options);
    made->diacriticInsensitive = diacriticInsensitive;
    made->isAscii = isAscii(text);
    if (made->isAscii) {
        made->lowered = made->utf8;
        for (char& c : made->lowered)
            c = asciiLower(c);
    }
    return IcuText(std::move(made));
}

const std::string& IcuText::utf8() const
{
    return prepared_->utf8;
}

bool IcuText::isDiacriticInsensitive() const
{
    return prepared_->diacriticInsensitive;
}

Expected<std::vector<std::size_t>> IcuRegex::wholeMatches(std::span<const IcuText> texts) const
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(status));
    if (U_FAILURE(status) || !matcher)
        return fail(std::string(kRegexErrorDomain), kMatchFailed, fmt::format("ICU: {}", u_errorName(status)));
    if (options_.timeLimit > 0) {
        matcher->setTimeLimit(options_.timeLimit, status);
        if (U_FAILURE(status))
            return fail(std::string(kRegexErrorDomain), kMatchFailed, fmt::format("ICU: {}", u_errorName(status)));
    }
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const IcuText::Prepared& text = *texts[i].prepared_;
        if (text.diacriticInsensitive != options_.diacriticInsensitive || !mayMatchWhole(texts[i]))
            continue;
        status = U_ZERO_ERROR;
        matcher->reset(text.unicode);
        if (matcher->matches(status) && U_SUCCESS(status))
            matches.push_back(i);
    }
    return matches;
}

Expected<bool> IcuRegex::findsIn(std::string_view text) const
{
    return run(text, false);
}

struct PosixRegex::Compiled {
    regex_t regex{};
    ~Compiled() { ::regfree(&regex); }
};

PosixRegex::PosixRegex(std::string pattern, std::unique_ptr<Compiled> compiled)
    : pattern_(std::move(pattern)), compiled_(std::move(compiled))
{
}

PosixRegex::PosixRegex(PosixRegex&&) noexcept = default;
PosixRegex& PosixRegex::operator=(PosixRegex&&) noexcept = default;
PosixRegex::~PosixRegex() = default;

Expected<PosixRegex> PosixRegex::compile(std::string_view pattern)
{
    std::string text(pattern);
    if (text.find('\0') != std::string::npos)
        return fail(std::string(kRegexErrorDomain), kInvalidExpression, "invalid regular expression (NUL byte)");
    regex_t regex{};
    int rc = ::regcomp(&regex, text.c_str(), REG_EXTENDED | REG_NOSUB);
    if (rc != 0) {
        std::array<char, 256> message{};
        ::regerror(rc, &regex, message.data(), message.size());
        return fail(std::string(kRegexErrorDomain), kInvalidExpression,
                    fmt::format("invalid regular expression (POSIX: {})", message.data()));
    }
    auto compiled = std::make_unique<Compiled>();
    compiled->regex = regex;
    return PosixRegex(std::move(text), std::move(compiled));
}

bool PosixRegex::findsIn(std::string_view text) const
{
    std::string subject(text.substr(0, text.find('\0')));
    return ::regexec(&compiled_->regex, subject.c_str(), 0, nullptr, 0) == 0;
}

Expected<void> checkBothDialects(std::string_view pattern)
{
    auto posix = PosixRegex::compile(pattern);
    if (!posix)
        return std::unexpected(posix.error());
    auto icu = IcuRegex::compile(pattern);
    if (!icu)
        return std::unexpected(icu.error());
    return {};
}

std::string escapeLiteral(std::string_view text)
{
    static constexpr std::string_view kSpecial = "\\^$.|?*+()[]{}";
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (kSpecial.find(c) != std::string_view::npos)
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

namespace {

std::string_view withoutTrailingSlashes(std::string_view path)
{
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

}  // namespace

std::string pathAndBelowExpression(std::string_view path)
{
    return "^" + escapeLiteral(withoutTrailingSlashes(path)) + "(/|$)";
}

std::string pathAndBelowWholeExpression(std::string_view path)
{
    return "^" + escapeLiteral(withoutTrailingSlashes(path)) + "(/.*)?$";
}

}  // namespace ov::regex
