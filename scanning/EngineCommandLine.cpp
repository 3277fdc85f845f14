/*
 * Builds and checks the argument vector for an engine run, and settles by text comparison which
 * paths belong to which target. The targets travel in a list file, not on the command line, so
 * listFileText() and engineArguments() must be given the same work list. Vectors from
 * engineArguments() pass checkEngineArguments() before they are returned, which relies on
 * engineOptionValueKind() to tell flags from options that need a value.
 * detectionAffectingArguments() and namesOwnDatabase() read such a vector back.
 */
#include "scanning/EngineCommandLine.h"

#include "platform/log/Log.h"
#include "platform/paths/Paths.h"
#include "platform/plist/Utf8.h"
#include "platform/regex/Regex.h"

#include <fmt/format.h>

#include <array>
#include <set>

namespace ov {

namespace {

bool startsWithAny(std::string_view argument, std::initializer_list<std::string_view> prefixes)
{
    for (const std::string_view prefix : prefixes) {
        if (argument.starts_with(prefix))
            return true;
    }
    return false;
}

}  // namespace

Expected<void> checkScanTargets(const std::vector<std::string>& targets)
{
    for (const std::string& target : targets) {
        if (target.find('\0') != std::string::npos)
            return fail(std::string(kScanErrorDomain), kScanLaunchFailedCode,
                        "The scan target \"" + log::loggable(target) + "\" holds a NUL byte, which no file name can.");
        // An empty target fails here too, while an empty list of targets passes.
        if (!target.starts_with('/'))
            return fail(std::string(kScanErrorDomain), kScanLaunchFailedCode,
                        "The scan target \"" + log::loggable(target) + "\" is not an absolute path.");
    }
    return {};
}

bool holdsControlCharacter(std::string_view path)
{
    for (const char c : path) {
        // Plain char may be signed: the first byte of "é", 0xC3, would then be -61 and count as
        // below 0x20, so names beyond ASCII would be taken for control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return true;
    }
    return false;
}

std::vector<std::string> rootExclusionArguments(const Paths& paths)
{
    std::vector<std::string> folders = {paths.procRoot().string(), paths.sysRoot().string(), "/dev", "/run"};
    for (std::string& folder : Paths::volumeMountFolders())
        folders.push_back(std::move(folder));
    std::vector<std::string> arguments;
    for (const std::string& folder : folders) {
        // Anchored at a component boundary, so that "/devel" or "/procedures" is still scanned.
        const std::string expression = regex::pathAndBelowExpression(folder);
        // Both options are needed: --exclude is matched against files, --exclude-dir against
        // folders.
        arguments.push_back("--exclude=" + expression);
        arguments.push_back("--exclude-dir=" + expression);
    }
    return arguments;
}

EngineOptionValueKind engineOptionValueKind(std::string_view name)
{
    // The options of clamscan and clamdscan 1.x; those not listed take an optional value.
    static const std::set<std::string_view> required = {
        "bytecode-timeout", "config-file", "copy", "database", "exclude", "exclude-dir", "exclude-pua",
        "fail-if-cvd-older-than", "file-list", "include", "include-dir", "include-pua", "log", "max-dir-recursion",
        "max-embeddedpe", "max-files", "max-filesize", "max-htmlnormalize", "max-htmlnotags", "max-iconspe",
        "max-partitions", "max-rechwp3", "max-recursion", "max-scansize", "max-scantime", "max-scriptnormalize",
        "max-ziptypercg", "move", "pcre-match-limit", "pcre-max-filesize", "pcre-recmatch-limit", "ping",
        "structured-cc-count", "structured-cc-mode", "structured-ssn-count", "structured-ssn-format", "tempdir",
    };
    static const std::set<std::string_view> flags = {
        "archive-verbose", "bell", "debug", "disable-cache", "dumpcerts", "fdpass", "help", "infected",
        "multiscan", "no-summary", "nocerts", "quiet", "reload", "stdout", "stream", "suppress-ok-results",
        "verbose", "version", "wait",
    };
    static const std::set<std::string_view> optional = {
        "alert-broken", "alert-broken-media", "alert-encrypted", "alert-encrypted-archive", "alert-encrypted-doc",
        "alert-exceeds-max", "alert-macros", "alert-partition-intersection", "alert-phishing-cloak",
        "alert-phishing-ssl", "allmatch", "bytecode", "bytecode-unsigned", "cross-fs", "detect-pua",
        "detect-structured", "follow-dir-symlinks", "follow-file-symlinks", "force-to-disk", "gen-json",
        "heuristic-alerts", "heuristic-scan-precedence", "leave-temps", "normalize", "official-db-only",
        "phishing-scan-urls", "phishing-sigs", "recursive", "remove", "scan-archive", "scan-elf", "scan-html",
        "scan-hwp3", "scan-image", "scan-image-fuzzy-hash", "scan-mail", "scan-ole2", "scan-onenote", "scan-pdf",
        "scan-pe", "scan-swf", "scan-xmldocs", "statistics",
    };
    // Decides what may stand without "=": "--recursive" and "--quiet" may, "--log" may not.
    if (flags.contains(name))
        return EngineOptionValueKind::None;
    if (optional.contains(name))
        return EngineOptionValueKind::Optional;
    return EngineOptionValueKind::Required;
}

Expected<void> checkEngineArguments(const std::vector<std::string>& arguments, std::string_view listFile)
{
    const auto refused = [](const std::string& why) {
        return fail(std::string(kScanErrorDomain), kScanLaunchFailedCode, "The engine's command line " + why + ".");
    };
    std::size_t lists = 0;
    bool ownList = false;
    for (const std::string& argument : arguments) {
        // An empty argument counts as an operand as well, since it does not start with "-". A
        // value passed as its own element is refused too, so options must carry their values
        // within one element.
        if (argument == "--" || argument == "-" || !argument.starts_with('-'))
            return refused("holds the operand \"" + displayableUtf8(argument) + "\" beside the list of targets");
        if (argument.starts_with("--")) {
            // In "--file-list=/tmp/l" the "=" is at 11, so the name is the 9 characters from
            // position 2.
            const std::size_t equals = argument.find('=');
            const std::string_view name =
                std::string_view(argument).substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            if (equals == std::string::npos && engineOptionValueKind(name) == EngineOptionValueKind::Required)
                return refused("holds " + displayableUtf8(argument) + " without its value");
            if (name == "file-list") {
                ++lists;
                // There is an "=" here: "file-list" counts as Required, so the form without a
                // value was refused above.
                ownList = ownList || std::string_view(argument).substr(equals + 1) == listFile;
            }
            continue;
        }
        // Short options: -d, -l and -f take the rest of their argument, or else the next one.
        for (std::size_t at = 1; at < argument.size(); ++at) {
            const char letter = argument[at];
            // Flags may be bundled before a value: "-riv" is read to its end, while "-rd/db" stops
            // at "d", so the letters of "/db" are not taken for options.
            if (letter != 'd' && letter != 'l' && letter != 'f')
                continue;
            if (at + 1 == argument.size())
                return refused("holds " + displayableUtf8(argument) + " without its value");
            // Counted but never accepted as the own list, so a vector with "-f" is refused even
            // when it names the right file.
            if (letter == 'f')
                ++lists;
            break;
        }
    }
    if (listFile.empty() || lists == 0)
        return refused("holds no list of the scan's targets");
    // Naming the own list twice gives a count of 2 and is refused as well.
    if (lists != 1 || !ownList)
        return refused("holds a list of targets other than the scan's own");
    return {};
}

Expected<std::vector<std::string>> engineArguments(const OVScanRequest& request,
                                                   const std::vector<std::string>& workList,
                                                   const EngineCommandContext& context)
{
    std::vector<std::string> arguments;
    // The request's exclusion patterns, mail setting and additional arguments have no effect on
    // this path.
    if (request.usingClamd) {
        arguments = {"--fdpass", "--no-summary"};
        arguments.push_back("--file-list=" + context.listFile);
        OV_TRY(checkEngineArguments(arguments, context.listFile));
        return arguments;
    }
    // "i" limits the printed files to infected ones, so it is dropped when clean files are to be
    // logged.
    arguments.push_back(request.loggingCleanFiles ? "-rv" : "-riv");
    arguments.push_back("--phishing-scan-urls=no");
    arguments.push_back(fmt::format("--max-dir-recursion={}", kEngineMaxDirectoryRecursion));
    arguments.push_back("--exclude=" + std::string(kControlCharacterExpression));
    arguments.push_back("--exclude-dir=" + std::string(kControlCharacterExpression));
    // Inserted as they are, without an option name in front: each pattern must already be a whole
    // option such as "--exclude=...", or the check below refuses it as an operand.
    arguments.insert(arguments.end(), request.excludingPatterns.begin(), request.excludingPatterns.end());
    for (const std::string& target : workList) {
        // Added for "/" alone, so a scan asked just for a folder under /run or /media is not
        // emptied by them. In a list that also holds "/", they apply to such a folder too.
        if (target == "/")
            arguments.insert(arguments.end(), context.rootExclusions.begin(), context.rootExclusions.end());
    }
    arguments.push_back(request.includeEmail ? "--scan-mail=yes" : "--scan-mail=no");
    if (request.suppressingSummary)
        arguments.push_back("--no-summary");
    if (context.temporaryDatabase)
        arguments.push_back("--database=" + *context.temporaryDatabase);
    arguments.push_back("--file-list=" + context.listFile);
    arguments.insert(arguments.end(), request.additionalArgs.begin(), request.additionalArgs.end());
    // Comes last because the caller's patterns and additional arguments can hold anything: an
    // extra "/etc" or a second list ends in an error instead of a scan of something else.
    OV_TRY(checkEngineArguments(arguments, context.listFile));
    return arguments;
}

std::string listFileText(const std::vector<std::string>& workList)
{
    std::string text;
    for (const std::string& target : workList) {
        if (holdsControlCharacter(target))
            continue;
        // The break goes between entries, not after the last. Testing the text instead of the
        // index avoids an empty first line when the first target was skipped; if all are skipped,
        // the text is empty.
        if (!text.empty())
            text += '\n';
        text += target;
    }
    return text;
}

std::string_view targetPathBase(std::string_view target)
{
    // Drops every trailing slash, so "/home//" gives "/home". The result is a view into the
    // caller's text and must not outlive it.
    while (!target.empty() && target.back() == '/')
        target.remove_suffix(1);
    return target;
}

bool isInsideTarget(std::string_view path, std::string_view target)
{
    const std::string_view base = targetPathBase(target);
    // The base of "/" is empty; without the second test an empty path would count as lying in it.
    if (path == base && !base.empty())
        return true;
    // The byte after the base must be a slash: for "/home", "/home/a" has one at position 5, but
    // "/homework" has "w" there. With the empty base of "/", any path starting with a slash
    // matches.
    return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

std::vector<std::string> detectionAffectingArguments(const std::vector<std::string>& scanArguments)
{
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < scanArguments.size(); ++i) {
        const std::string& argument = scanArguments[i];
        // The value is taken along and skipped, so it is not itself examined as an option. A last
        // "-d" or "--database" with nothing after it is dropped.
        if ((argument == "-d" || argument == "--database") && i + 1 < scanArguments.size()) {
            kept.push_back(argument);
            kept.push_back(scanArguments[++i]);
            continue;
        }
        // Matching by prefix keeps an option whatever its value, "--scan-mail=no" as well as
        // "=yes", and in the original order. "--exclude-pua" is spelled out so that the path
        // exclusions "--exclude=" and "--exclude-dir=" stay out.
        if (startsWithAny(argument, {"--database=", "--scan-", "--phishing-", "--detect-", "--heuristic",
                                     "--alert-", "--max-", "--bytecode", "--official-db-only", "--include-pua",
                                     "--exclude-pua", "--pcre-", "--structured"}))
            kept.push_back(argument);
        else if (argument.starts_with("-d") && argument.size() > 2 && argument[2] != '-')
            kept.push_back(argument);  // "-dFOLDER"
    }
    return kept;
}

bool namesOwnDatabase(const std::vector<std::string>& scanArguments,
                      const std::optional<std::string>& temporaryDatabase)
{
    for (const std::string& argument : scanArguments) {
        // The value is in the next element and is not looked at, so this form counts as an own
        // database even if it names the temporary one.
        if (argument == "-d" || argument == "--database")
            return true;
        if (argument.starts_with("--database=")) {
            // engineArguments() adds this option itself for a temporary database, so that exact
            // text does not count. The comparison is literal: with "/t/x" as the temporary folder,
            // "--database=/t/x/" counts as another database.
            if (!temporaryDatabase || argument != "--database=" + *temporaryDatabase)
                return true;
        } else if (argument.starts_with("-d") && argument.size() > 2 && argument[2] != '-') {
            return true;
        }
    }
    return false;
}

}  // namespace ov
