// Reading the scanning engine's standard output: what one line means, the detection it reports,
// the scan's duration and the progress percentage. Pure functions on bytes, no I/O, any thread.
//
// The engine prints one line per event. A line is bytes (a file name need not be UTF-8), so every
// function here works on bytes and never decodes. The one rule for taking a detection line apart,
// shared by the scanner and by detection handling: "<path>: <signature> FOUND", split at the last
// ": " before the " FOUND" ending, so a path that itself holds ": " or ":" stays whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov {

inline constexpr std::string_view kEngineFoundSuffix = " FOUND";
inline constexpr std::string_view kEngineUnofficialFoundSuffix = ".UNOFFICIAL FOUND";
inline constexpr std::string_view kEngineNullFoundSuffix = "(null) FOUND";
inline constexpr std::string_view kEngineProgressPrefix = "Scanning";
inline constexpr std::string_view kEngineOutOfDateText = "virus database is older than";
inline constexpr std::string_view kEngineTimePrefix = "Time: ";

enum class EngineLineKind {
    Ignored,        // shorter than 2 bytes
    Progress,       // begins with "Scanning": one file reached
    Detection,      // ends with " FOUND" (but not "(null) FOUND")
    OutOfDate,      // the engine says its database is old
    Duration,       // "Time: <seconds> sec ..."
    Other,          // anything else; still belongs in the scan log
};

struct EngineLine {
    EngineLineKind kind = EngineLineKind::Other;
    std::optional<std::int64_t> durationSeconds;  // Duration lines with a " sec" after the number

    friend bool operator==(const EngineLine&, const EngineLine&) = default;
};

// What one line (without its line break) means. The first rule that fits decides.
EngineLine classifyEngineLine(std::string_view line);

struct EngineDetection {
    std::string path;       // bytes as printed
    std::string signature;  // without a ".UNOFFICIAL" ending

    friend bool operator==(const EngineDetection&, const EngineDetection&) = default;
};

// The path and signature of a detection line; nullopt for a line that is not one, that has no
// ": " or whose path or signature is empty.
std::optional<EngineDetection> parseDetectionLine(std::string_view line);

// The line with a final ".UNOFFICIAL FOUND" replaced by " FOUND"; other lines unchanged.
std::string normalizedDetectionLine(std::string_view line);

// The detection line for a path and signature, as the scanner reports it to its delegate: the path
// in its text form (PathText.h), which a line, the daemon's clients and the store can carry.
std::string detectionLine(std::string_view pathText, std::string_view signature);

// The path (bytes) and signature of a line that detectionLine made: the one way back from that
// line to the file, so that detection handling never takes the text form for the path itself.
std::optional<EngineDetection> parseReportedDetectionLine(std::string_view line);

// The whole seconds of a "Time: " line: the integer at the start of the text between "Time: " and
// the first " sec" after it (a fraction is cut off). nullopt without " sec".
std::optional<std::int64_t> parseScanDuration(std::string_view line);

// scanned / total x 100 in single precision, rounded half away from zero; not capped at 100.
// The all-ones total stands for "no total" and gives (practically) 0.
std::int64_t percentDone(std::uint64_t scanned, std::uint64_t total);

}  // namespace ov
