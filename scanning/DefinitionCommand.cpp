/*
 * Runs the command to its end through process::run() and turns the result into text: early stops
 * are logged, an unfinished last line is cut, and the rest is checked as UTF-8. The exit code is
 * not looked at, so a command that fails still has its output returned.
 */
#include "scanning/DefinitionCommand.h"

#include "platform/log/Log.h"
#include "platform/plist/Utf8.h"
#include "platform/process/Process.h"

namespace ov {
namespace {

constexpr std::string_view kShell = "/bin/sh";
// After the command's own process has ended, how long a descendant outside its group (one that
// made a session of its own) may keep the output open.
constexpr std::chrono::milliseconds kOutputGracePeriod = std::chrono::seconds(1);

}  // namespace

std::optional<std::string> getOutputFromCommand(std::string_view command, std::chrono::milliseconds timeLimit)
{
    process::LaunchSpec spec;
    spec.program = kShell;
    spec.arguments = {"-c", std::string(command)};
    // A fixed search path and locale keep the output from depending on the environment of the
    // calling process.
    spec.environment = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8"};
    spec.timeLimit = timeLimit;
    spec.outputGracePeriod = kOutputGracePeriod;
    spec.standardErrorToOutput = true;
    auto result = process::run(std::move(spec), kMaxDefinitionCommandOutput);
    if (!result) {
        log::log("OVSystemScanner::getOutputFromCommand could not run the command: {}", result.error().reason);
        return std::nullopt;
    }
    if (result->termination.timedOut)
        log::log("OVSystemScanner::getOutputFromCommand timed out");
    if (result->outputLimitReached)
        log::log("OVSystemScanner::getOutputFromCommand stopped the command after {} bytes of output",
                 kMaxDefinitionCommandOutput);
    std::string output = std::move(result->standardOutput);
    if (result->termination.timedOut || result->outputLimitReached) {
        // Cut before the UTF-8 check, since a stop in the middle of a character would otherwise
        // discard the whole output. "/a\n/b" becomes "/a\n"; without a line break the result is an
        // empty string, not nullopt.
        const std::size_t lastBreak = output.rfind('\n');
        output.resize(lastBreak == std::string::npos ? 0 : lastBreak + 1);
    }
    if (!isValidUtf8(output))
        return std::nullopt;
    return output;
}

}  // namespace ov
