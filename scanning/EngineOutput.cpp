/*
 * Sorts the engine's output lines by their fixed beginnings and endings and takes the values out
 * of them. classifyEngineLine names the kind and fills in the duration itself, while the path and
 * signature of a detection take a separate call to parseDetectionLine. detectionLine and
 * parseReportedDetectionLine form a pair for lines whose path is in text form. No state is kept
 * between lines.
 */
#include "scanning/EngineOutput.h"

#include "scanning/PathText.h"

#include <cmath>
#include <cctype>

namespace ov {

namespace {

// The leading integer of a text, as a decimal: blanks skipped, an optional sign, digits up to the
// first other character; 0 when there are none.
std::int64_t leadingInteger(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    bool negative = false;
    // Reads the sign and steps past it in one go; a "+" is skipped and leaves `negative` false.
    if (at < text.size() && (text[at] == '-' || text[at] == '+'))
        negative = text[at++] == '-';
    std::int64_t value = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        // Tested before the multiplication: up to this bound, value * 10 + 9 still fits into 64
        // bits, so no digit can overflow.
        if (value > (INT64_MAX - 9) / 10)
            break;  // a number this long is no duration; keep what fits
        value = value * 10 + (text[at] - '0');
    }
    return negative ? -value : value;
}

}  // namespace

// The order of the tests counts. A line that begins with "Scanning" is progress even when it ends
// with " FOUND", and a detection whose path holds the out-of-date text stays a detection.
EngineLine classifyEngineLine(std::string_view line)
{
    if (line.size() < 2)
        return {EngineLineKind::Ignored, std::nullopt};
    if (line.starts_with(kEngineProgressPrefix))
        return {EngineLineKind::Progress, std::nullopt};
    if (line.ends_with(kEngineFoundSuffix) && !line.ends_with(kEngineNullFoundSuffix))
        return {EngineLineKind::Detection, std::nullopt};
    if (line.find(kEngineOutOfDateText) != std::string_view::npos)
        return {EngineLineKind::OutOfDate, std::nullopt};
    // The kind depends on the prefix alone: without " sec" the line is still a Duration, with no
    // seconds in it.
    if (line.starts_with(kEngineTimePrefix))
        return {EngineLineKind::Duration, parseScanDuration(line)};
    return {EngineLineKind::Other, std::nullopt};
}

std::optional<EngineDetection> parseDetectionLine(std::string_view line)
{
    if (!line.ends_with(kEngineFoundSuffix) || line.ends_with(kEngineNullFoundSuffix))
        return std::nullopt;
    const std::string_view body = line.substr(0, line.size() - kEngineFoundSuffix.size());
    // For "/a: b/c: Eicar FOUND" the last ": " gives the path "/a: b/c" and the signature "Eicar";
    // the first one would cut the path to "/a". A match at position 0 means an empty path.
    const std::size_t colon = body.rfind(": ");
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    std::string_view signature = body.substr(colon + 2);
    constexpr std::string_view kUnofficial = ".UNOFFICIAL";
    if (signature.ends_with(kUnofficial))
        signature.remove_suffix(kUnofficial.size());
    // Tested after the ending is cut off, so a signature that is nothing but ".UNOFFICIAL" is
    // refused as well.
    if (signature.empty())
        return std::nullopt;
    return EngineDetection{std::string(body.substr(0, colon)), std::string(signature)};
}

std::string normalizedDetectionLine(std::string_view line)
{
    if (!line.ends_with(kEngineUnofficialFoundSuffix))
        return std::string(line);
    std::string result(line.substr(0, line.size() - kEngineUnofficialFoundSuffix.size()));
    result += kEngineFoundSuffix;
    return result;
}

// For parseReportedDetectionLine to give the same parts back, the signature must not hold ": " or
// end with ".UNOFFICIAL", and neither part may be empty.
std::string detectionLine(std::string_view pathText, std::string_view signature)
{
    std::string line(pathText);
    line += ": ";
    line += signature;
    line += kEngineFoundSuffix;
    return line;
}

std::optional<EngineDetection> parseReportedDetectionLine(std::string_view line)
{
    // Only for lines whose path is in text form. The engine's own lines carry raw bytes and go to
    // parseDetectionLine, with no conversion.
    auto detection = parseDetectionLine(line);
    if (detection)
        detection->path = pathFromText(detection->path);
    return detection;
}

std::optional<std::int64_t> parseScanDuration(std::string_view line)
{
    if (!line.starts_with(kEngineTimePrefix))
        return std::nullopt;
    const std::string_view rest = line.substr(kEngineTimePrefix.size());
    const std::size_t sec = rest.find(" sec");
    if (sec == std::string_view::npos)
        return std::nullopt;
    // "Time: 12.345 sec (0 m 12 s)" leaves "12.345" here and gives 12. Text without digits before
    // " sec" gives 0, not nullopt.
    return leadingInteger(rest.substr(0, sec));
}

std::int64_t percentDone(std::uint64_t scanned, std::uint64_t total)
{
    if (total == 0)
        return 0;  // never stored; guards the division
    // Both counts become floats before the division, since whole numbers would give 0 for every
    // unfinished scan. 1 of 8 is 12.5 and rounds to 13.
    const float percent = static_cast<float>(scanned) / static_cast<float>(total) * 100.0F;
    return static_cast<std::int64_t>(std::lround(percent));  // lround rounds halves away from zero
}

}  // namespace ov
