/*
 * Rebuilds the exclusion lines of the engine daemon's clamd.conf from the scan settings.
 * configureClamdExclusions reads the file as lines, drops the old exclusions, gathers new ones
 * from the forced settings or else from those of the computer's users, and replaces the file
 * atomically. exclusionLinesForScanSettings does the translation, tying each pattern to its scan
 * target so that it acts only below that folder. An entry that cannot become an acceptable line is
 * skipped, and the others still go in. Nothing is cached between runs.
 */
#include "helper-daemon/ClamdExclusions.h"

#include "foundation/settings/OVSettingsKeys.h"
#include "foundation/OVUtils.h"
#include "platform/dispatch/SequenceCheck.h"
#include "platform/files/AtomicFile.h"
#include "platform/files/ReadWholeFile.h"
#include "platform/log/Log.h"
#include "platform/regex/Regex.h"
#include "scanning/EngineCommandLine.h"
#include "scanning/EngineInstallation.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>

namespace ov {
namespace {

constexpr std::string_view kScanTargetPathKey = "path";
constexpr std::size_t kMaxClamdConfigurationBytes = 4 * 1024 * 1024;

// The installation's own line, which keeps names with control characters out of the client's walk.
std::string installationExcludeLine()
{
    return std::string(kClamdExcludePathDirective) + " " + std::string(kControlCharacterExpression);
}

// stat follows symbolic links, so a dangling link counts as absent, as does a path that cannot be
// reached.
bool exists(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// The size test keeps the root: "/data//" becomes "/data", but "//" stops at "/". Callers rely on
// this, since they compare with "/" and add their own slash.
std::string withoutTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Whether the expression, as the engine reads it, matches "/": then it excludes every path.
bool excludesEverything(const regex::PosixRegex& expression)
{
    return expression.findsIn("/");
}

// The part of an absolute expression `x` after the target `target` and its "/", or nullopt when
// `x` does not lie below the target. The target may stand escaped (the path entries' form) or as
// written (an expression a user typed, or a folder named by one).
std::optional<std::string> restBelowTarget(std::string_view x, const std::string& target)
{
    std::string_view body = x;
    if (body.starts_with('^'))
        body.remove_prefix(1);
    // Root already ends in its slash, so only that one character is removed: "/var/log" gives
    // "var/log". The body must begin with "/", which the caller has tested.
    if (target == "/")
        return std::string(body.substr(1));
    const std::string escaped = regex::escapeLiteral(target);
    // The entry that names the target itself: everything below it.
    if (body == escaped + "(/.*)?$")
        return std::string(".*");
    // The escaped form is tried first; for a name without special characters both may be the same
    // text.
    for (const std::string& prefix : {escaped + "/", target + "/"}) {
        if (body.starts_with(prefix))
            return std::string(body.substr(prefix.size()));
    }
    return std::nullopt;
}

// Why the line cannot go into the file, or nullopt when it can.
std::optional<std::string> lineProblem(std::string_view line)
{
    if (holdsControlCharacter(line))
        return "it holds a control character";
    if (line.size() + 1 >= kMaxClamdLineBytes)
        return "its line would be " + std::to_string(line.size() + 1) + " bytes long";
    return std::nullopt;
}

void leaveOut(std::string_view what, std::string_view target, std::string_view why)
{
    log::log("Leaving the engine daemon's exclusion {} of {} out: {}", log::loggable(what), log::loggable(target), why);
}

// The number of lines of the split text: a final empty string after the last "\n" is none.
std::size_t lineCount(const std::vector<std::string>& lines)
{
    return !lines.empty() && lines.back().empty() ? lines.size() - 1 : lines.size();
}

}  // namespace

ClamdExclusions::ClamdExclusions(Paths paths, MountPointTest isVolumeMountPoint)
    : paths_(std::move(paths)), isVolumeMountPoint_(std::move(isVolumeMountPoint))
{
    if (!isVolumeMountPoint_)
        isVolumeMountPoint_ = [](std::string_view path) { return Paths::isVolumeMountPoint(path); };
}

// Splits at "\n" and keeps what follows the last one: "a\nb\n" gives "a", "b" and "", and an empty
// file gives one empty string. Joining the pieces with "\n" therefore restores the same text.
// nullopt means the read failed, which is different from an empty file.
std::optional<std::vector<std::string>> ClamdExclusions::readClamdConfAsArray() const
{
    const auto file = EngineInstallation(paths_).clamdConfiguration();
    auto data = readRegularFileNoFollow(file, kMaxClamdConfigurationBytes);
    if (!data) {
        log::log("Error reading clamd.conf {}", log::loggable(data.error().reason));
        return std::nullopt;
    }
    std::vector<std::string> lines;
    const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return lines;
}

// With no user, as for forced settings, "~" is expanded without a particular user. Entries that
// are not dictionaries, have no path or name a missing target are passed over silently; refused
// targets and patterns are logged.
std::vector<std::string> ClamdExclusions::exclusionLinesForScanSettings(const Dictionary& scanSettings,
                                                                        std::optional<std::string_view> user) const
{
    std::vector<std::string> lines;
    const std::string directive = std::string(kClamdExcludePathDirective) + " ";
    for (const auto& [scanID, value] : scanSettings) {
        const Dictionary* entry = value.asDictionary();
        if (!entry)
            continue;
        const auto stored = entry->stringFor(kScanTargetPathKey);
        if (!stored || stored->empty())
            continue;
        // This must precede the expansion and the file test, so that a line break in a stored path
        // can never start a configuration line of its own.
        if (holdsControlCharacter(*stored)) {
            leaveOut("target", *stored, "it holds a control character");
            continue;
        }
        std::string target = *stored;
        if (target == "~" || target.starts_with("~/"))
            target = stringByExpandingTildeInPathForUser(target, user, paths_);
        if (!target.starts_with('/') || !exists(target))
            continue;
        target = withoutTrailingSlashes(std::move(target));

        // The last gate for both kinds of line. It tests the finished expression, since the
        // target's prefix adds length and can change what matches.
        const auto add = [&](const std::string& expression, std::string_view what) {
            const std::string line = directive + expression;
            if (auto problem = lineProblem(line)) {
                leaveOut(what, target, *problem);
                return;
            }
            auto compiled = regex::PosixRegex::compile(expression);
            if (!compiled) {
                leaveOut(what, target, "it does not compile: " + compiled.error().reason);
                return;
            }
            if (excludesEverything(*compiled)) {
                leaveOut(what, target, "it would exclude everything");
                return;
            }
            lines.push_back(line);
        };

        // An excluded volume needs just one line, so its patterns are not looked at. If the flag
        // is set but the target is not a mount point, the patterns are handled as usual.
        if (isSettingFlagSet(*entry, kVigrelExcludedKey) && isVolumeMountPoint_(target)) {
            add(regex::pathAndBelowExpression(target), target);
            continue;
        }
        const Array* patterns = entry->arrayFor(kExcludePatternsKey);
        if (!patterns)
            continue;
        // The group opened here is closed after the rest. For target "/" and pattern "/a|b" the
        // line's expression is "^/(a|b)"; without the group, "b" would match in any path.
        const std::string prefix = target == "/" ? std::string("^/(") : "^" + regex::escapeLiteral(target) + "/(";
        for (const std::string& x : OVUtils::exclusionPatternAsArrayFromSettings(*patterns, user, paths_)) {
            if (x.empty())
                continue;
            if (holdsControlCharacter(x)) {
                leaveOut(x, target, "it holds a control character");
                continue;
            }
            // The pattern is judged as typed, before the prefix narrows it: ".*" matches "/" by
            // itself and is refused, though "^/srv/(.*.*)" would not match "/".
            if (auto raw = regex::PosixRegex::compile(x); !raw || excludesEverything(*raw)) {
                leaveOut(x, target, raw ? "it would exclude everything" : "it does not compile: " + raw.error().reason);
                continue;
            }
            std::string rest;
            // An absolute pattern must lie below the target and loses that part. Any other may
            // match at any depth, hence the leading ".*": "cache" under "/" becomes "^/(.*cache)".
            if (x.starts_with('/') || x.starts_with("^/")) {
                auto below = restBelowTarget(x, target);
                if (!below) {
                    leaveOut(x, target, "it lies outside the scan target");
                    continue;
                }
                rest = std::move(*below);
            } else {
                rest = ".*" + x;
            }
            // The rest stands in a group of its own: it must be a whole expression by itself, so
            // that no alternation or parenthesis of it reaches past the target.
            if (auto alone = regex::PosixRegex::compile(rest); !alone) {
                leaveOut(x, target, "it does not compile below the target: " + alone.error().reason);
                continue;
            }
            add(prefix + rest + ")", x);
        }
    }
    return lines;
}

// Must run on the main queue. If the file cannot be read, nothing is written and it stays as it
// was.
void ClamdExclusions::configureClamdExclusions() const
{
    OV_CHECK_ON_MAIN_QUEUE();
    auto read = readClamdConfAsArray();
    if (!read)
        return;
    const std::string ownLine = installationExcludeLine();
    std::vector<std::string> contents;
    contents.reserve(read->size());
    bool ownLineKept = false;
    // All lines that begin with the directive are dropped, so exclusions of removed settings
    // vanish and repeated runs do not pile up copies. The installation's own line survives once,
    // in its place; it is not added when absent.
    for (std::string& line : *read) {
        if (line.starts_with(kClamdExcludePathDirective)) {
            if (line != ownLine || ownLineKept)
                continue;
            ownLineKept = true;
        }
        contents.push_back(std::move(line));
    }
    // Searched after the filtering, so the index fits the shortened list. It is kept as a number,
    // and contents must not change before the insertion below.
    const auto marker = std::find(contents.begin(), contents.end(), kClamdExcludeMarker);
    const bool markerFound = marker != contents.end();
    const auto markerIndex = std::distance(contents.begin(), marker);
    if (!markerFound)
        log::log("OrvantaExcludeMarker not found in clamd.conf file");

    std::vector<std::string> newLines;
    const auto append = [&](std::vector<std::string> lines) {
        std::move(lines.begin(), lines.end(), std::back_inserter(newLines));
    };
    // Forced settings replace the users' settings entirely; the two are never merged.
    if (auto forced = OVUtils::settingsForForcedOverride(paths_)) {
        log::log("override settings");
        if (const Dictionary* scanSettings = forced->dictionaryFor(kScanSettingsKey))
            append(exclusionLinesForScanSettings(*scanSettings, std::nullopt));
    } else {
        log::log("no override");
        // Users' lines follow one another in list order and are not checked for duplicates. A user
        // without readable settings is skipped.
        for (const std::string& user : OVUtils::getListOfUsersOnComputer(paths_)) {
            const auto settings = OVUtils::settingsForUser(user, paths_);
            if (!settings)
                continue;
            if (const Dictionary* scanSettings = settings->dictionaryFor(kScanSettingsKey))
                append(exclusionLinesForScanSettings(*scanSettings, user));
        }
    }

    // New lines go directly below the marker, ahead of whatever followed it. Without a marker they
    // are appended only if the file has more than kMarkerlessLineLimit lines; a shorter one gets
    // none.
    if (markerFound) {
        contents.insert(contents.begin() + markerIndex + 1, newLines.begin(), newLines.end());
    } else if (lineCount(contents) > kMarkerlessLineLimit) {
        // Appended as lines of their own: before the final empty string, so the file keeps its
        // closing line break.
        const auto end = !contents.empty() && contents.back().empty() ? contents.end() - 1 : contents.end();
        contents.insert(end, newLines.begin(), newLines.end());
    }

    // Breaks go between elements only, so the final empty string yields the closing line break and
    // no extra one is added.
    std::string text;
    for (std::size_t i = 0; i < contents.size(); ++i) {
        if (i > 0)
            text += '\n';
        text += contents[i];
    }
    // A failed write is only logged; the caller gets no result.
    if (auto written = writeFileAtomically(EngineInstallation(paths_).clamdConfiguration(), text, 0664); !written)
        log::log("Cannot write clamd.conf: {}", log::loggable(written.error().reason));
}

}  // namespace ov
