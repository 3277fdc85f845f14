#include "platform/regex/Regex.h"

#include <fmt/format.h>
#include <regex.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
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

icu::UnicodeString prepared(std::string_view text, const MatchOptions& options)
{
    auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    return options.diacriticInsensitive ? withoutDiacritics(unicode) : unicode;
}

}  // namespace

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
    return IcuRegex(std::string(pattern), options, std::make_unique<Compiled>(Compiled{std::move(compiled)}));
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
