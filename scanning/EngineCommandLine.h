// The engine's command line for one scan, and the small rules around it: which targets are
// acceptable, which targets are inside which, which arguments a scan by descriptor keeps.
// Pure functions, no I/O, any thread.
#pragma once

#include "platform/error/Error.h"
#include "scanning/OVScanRequest.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

class Paths;

inline constexpr std::string_view kScanErrorDomain = "OrvantaHelperTool.Scan";
// The code of a scan that could not be started (also the scan event's result then).
inline constexpr std::int32_t kScanLaunchFailedCode = 999;
// The status of a scan that the user stopped.
inline constexpr std::int32_t kScanStoppedStatus = 2147483647;

// The largest folder recursion limit the command-line scanner takes: it keeps the value as an
// unsigned 32-bit number (one more wraps to 0, which enters no folder at all). With it, what bounds
// the engine's walk is the length of a path: the engine opens no path longer than
// kEngineLongestPath bytes and passes such files over without a word.
inline constexpr std::uint64_t kEngineMaxDirectoryRecursion = 4294967295;
inline constexpr std::size_t kEngineLongestPath = 4095;
// The expression that keeps every path holding a control character (a line break above all) out
// of the engine's own walk, as "--exclude=" and "--exclude-dir=" and in clamd.conf: the engine
// prints names as they are, one per line, so such a name would split its line. The runner scans
// those files by descriptor instead (ScanTargetWalk.h, DescriptorScanner.h).
inline constexpr std::string_view kControlCharacterExpression = "[[:cntrl:]]";

inline constexpr std::string_view kListFilePrefix = "Orvanta";
inline constexpr std::string_view kTemporaryDatabasePrefix = "Orvanta_temp_";
inline constexpr std::string_view kIgnoreRulesFileName = "Orvanta_ignore.ftm";

// Refuses a target that is not absolute or that holds a NUL byte (no file has such a name). The
// error is of kScanErrorDomain, code kScanLaunchFailedCode.
[[nodiscard]] Expected<void> checkScanTargets(const std::vector<std::string>& targets);

// Whether `path` holds a control character (a byte below 0x20, or 0x7F): the engine's line output
// and the list file (one path per line, a final carriage return dropped) cannot carry it, and
// kControlCharacterExpression keeps it out of the engine's own walk.
bool holdsControlCharacter(std::string_view path);

// The arguments that keep a scan of "/" out of the kernel's and the removable media's folders:
// "--exclude=^<folder>(/|$)" and "--exclude-dir=^<folder>(/|$)" (the folder escaped) for /proc,
// /sys, /dev, /run, /media, /mnt and /run/media, in that order, so that a folder whose name merely
// begins alike ("/devel", "/mnt2") is scanned. /proc and /sys come from `paths`.
std::vector<std::string> rootExclusionArguments(const Paths& paths);

// How an option of the engine programs takes its value.
enum class EngineOptionValueKind {
    None,      // a flag: "--name" alone
    Optional,  // "--name" or "--name=value" (yes/no and the like); never the argument after it
    Required,  // "--name=value", or else the argument after "--name" is taken as the value
};

// How the long option `name` (without "--") of the command-line scanner or the daemon client
// takes its value. A name the engine does not know counts as Required, so that it is never taken
// for a flag that leaves the next argument alone.
EngineOptionValueKind engineOptionValueKind(std::string_view name);

// Checks an argument vector as the engine reads it: it must read exactly one list of targets, the
// option "--file-list=" + `listFile`; no option that takes a value may stand without one (it would
// take the argument after it); no operand, "-" or "--" may stand anywhere (each would be scanned,
// or end the options, beside the list). Else an error of kScanErrorDomain, code
// kScanLaunchFailedCode: the engine never runs without the list the daemon wrote.
[[nodiscard]] Expected<void> checkEngineArguments(const std::vector<std::string>& arguments, std::string_view listFile);

struct EngineCommandContext {
    std::vector<std::string> rootExclusions;      // rootExclusionArguments()
    std::optional<std::string> temporaryDatabase; // the folder, when the scan has one
    std::string listFile;
};

// The argument vector (without argv[0]) for `workList`, the targets as they go into the list
// file. The daemon client gets "--fdpass", "--no-summary" and the list (its recursion limit and
// the control-character exclusion are in clamd.conf); the scanner gets the options of the
// request, the largest recursion limit, the control-character exclusion, the root exclusions once
// for every "/" target, the temporary database, the list, and the additional arguments last: the
// caller's arguments follow every argument of the daemon's own, so none of them can take one of
// the daemon's as its value. The vector is checked with checkEngineArguments; a vector that fails
// it is never returned.
[[nodiscard]] Expected<std::vector<std::string>> engineArguments(const OVScanRequest& request,
                                                               const std::vector<std::string>& workList,
                                                               const EngineCommandContext& context);

// The targets, one per line, as the list file holds them. A target holding a control character
// is left out: the runner scans it by descriptor.
std::string listFileText(const std::vector<std::string>& workList);

// The target as the engine begins the paths below it: as given, without a trailing "/" (so "/"
// gives "" and the paths below it begin "/").
std::string_view targetPathBase(std::string_view target);

// Whether the engine's `path` lies in `target` (or is it), by the path text the engine prints:
// targetPathBase, followed by "/".
bool isInsideTarget(std::string_view path, std::string_view target);

// The options of a scan's argument vector that decide what the engine detects in one file (its
// databases, mail and phishing handling, heuristics, limits), for scanning files by descriptor
// with the same engine settings. Exclusions, the list file and output options are left out.
std::vector<std::string> detectionAffectingArguments(const std::vector<std::string>& scanArguments);

// Whether the scan names a database other than `temporaryDatabase`, so that the engine daemon
// (which has the installation's databases) may judge its files differently.
bool namesOwnDatabase(const std::vector<std::string>& scanArguments,
                      const std::optional<std::string>& temporaryDatabase);

}  // namespace ov
