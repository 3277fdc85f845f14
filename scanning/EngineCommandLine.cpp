#include "scanning/EngineCommandLine.h"

#include "platform/paths/Paths.h"
#include "platform/plist/Utf8.h"

#include <array>

namespace ov {

namespace {

std::string_view withoutTrailingSlashes(std::string_view path)
{
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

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
        if (target.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos) {
            std::string shown = displayableUtf8(target);
            for (char& c : shown) {
                if (c == '\n' || c == '\r' || c == '\0')
                    c = '?';
            }
            return fail(std::string(kScanErrorDomain), kScanLaunchFailedCode,
                        "The scan target \"" + shown + "\" holds a line break, which a scan cannot take.");
        }
        if (!target.starts_with('/'))
            return fail(std::string(kScanErrorDomain), kScanLaunchFailedCode,
                        "The scan target \"" + displayableUtf8(target) + "\" is not an absolute path.");
    }
    return {};
}

std::vector<std::string> rootExclusionArguments(const Paths& paths)
{
    const std::array<std::string, 7> folders = {paths.procRoot().string(), paths.sysRoot().string(), "/dev", "/run",
                                                "/media", "/mnt", "/run/media"};
    std::vector<std::string> arguments;
    for (const std::string& folder : folders) {
        arguments.push_back("--exclude=^" + folder);
        arguments.push_back("--exclude-dir=^" + folder);
    }
    return arguments;
}

std::vector<std::string> engineArguments(const OVScanRequest& request, const std::vector<std::string>& workList,
                                         const EngineCommandContext& context)
{
    std::vector<std::string> arguments;
    if (request.usingClamd) {
        arguments = {"--fdpass", "--no-summary"};
        arguments.push_back("--file-list=" + context.listFile);
        return arguments;
    }
    arguments.push_back(request.loggingCleanFiles ? "-rv" : "-riv");
    arguments.push_back("--phishing-scan-urls=no");
    arguments.insert(arguments.end(), request.excludingPatterns.begin(), request.excludingPatterns.end());
    for (const std::string& target : workList) {
        if (target == "/")
            arguments.insert(arguments.end(), context.rootExclusions.begin(), context.rootExclusions.end());
    }
    arguments.push_back(request.includeEmail ? "--scan-mail=yes" : "--scan-mail=no");
    if (request.suppressingSummary)
        arguments.push_back("--no-summary");
    if (context.temporaryDatabase)
        arguments.push_back("--database=" + *context.temporaryDatabase);
    arguments.insert(arguments.end(), request.additionalArgs.begin(), request.additionalArgs.end());
    arguments.push_back("--file-list=" + context.listFile);
    return arguments;
}

std::string listFileText(const std::vector<std::string>& workList)
{
    std::string text;
    for (std::size_t i = 0; i < workList.size(); ++i) {
        if (i > 0)
            text += '\n';
        text += workList[i];
    }
    return text;
}

bool isInsideTarget(std::string_view path, std::string_view target)
{
    const std::string_view base = withoutTrailingSlashes(target);
    if (path == base && !base.empty())
        return true;
    return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

std::vector<std::string> detectionAffectingArguments(const std::vector<std::string>& scanArguments)
{
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < scanArguments.size(); ++i) {
        const std::string& argument = scanArguments[i];
        if ((argument == "-d" || argument == "--database") && i + 1 < scanArguments.size()) {
            kept.push_back(argument);
            kept.push_back(scanArguments[++i]);
            continue;
        }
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
        if (argument == "-d" || argument == "--database")
            return true;
        if (argument.starts_with("--database=")) {
            if (!temporaryDatabase || argument != "--database=" + *temporaryDatabase)
                return true;
        } else if (argument.starts_with("-d") && argument.size() > 2 && argument[2] != '-') {
            return true;
        }
    }
    return false;
}

}  // namespace ov
