/*
 * Runs polkit's command-line tools as child processes and translates their exit statuses and
 * output into this namespace's errors and right definitions. The blocking and the asynchronous
 * check share one launch specification and one reading of the result, so both reach the same
 * verdict for the same outcome. The rights database only reads actions through pkaction, while
 * makePolkitPolicy produces the XML that declares them.
 */
#include "platform/security/authorization/Polkit.h"

#include "platform/log/Log.h"
#include "platform/process/Process.h"
#include "platform/security/authorization/AuthorizationStatus.h"

#include <fmt/format.h>
#include <map>

namespace ov::authorization {
namespace {

// pkcheck's exit statuses.
constexpr int kPkcheckAuthorized = 0;
constexpr int kPkcheckNotAuthorized = 1;
constexpr int kPkcheckChallenge = 2;
constexpr int kPkcheckDismissed = 3;

// What polkit's tools write when there is no polkit to ask.
constexpr std::string_view kNoAuthority = "Error getting authority";
// Like the text above, it is searched for in the tool's standard error, so recognizing the case
// depends on this exact wording.
constexpr std::string_view kNoSuchAction = "No action with action id";

std::unexpected<Error> statusError(std::int64_t status, std::string reason)
{
    return fail(std::string(kAuthorizationErrorDomain), status, std::move(reason));
}

// One pass over the input keeps the ampersands it writes from being escaped again.
std::string escapeXml(std::string_view text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// Letters, digits, '.', '-' and '_', not starting with '-' or '.': safe as a command argument and
// as an XML attribute, and taken by polkit.
bool isValidActionID(std::string_view id)
{
    // With a leading '-', the id could be read as an option instead of the value of --action-id.
    if (id.empty() || id.front() == '-' || id.front() == '.')
        return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                  c == '_';
        if (!ok)
            return false;
    }
    return true;
}

std::string firstLine(std::string_view text)
{
    // Without a newline, find gives npos and substr takes the whole text.
    auto end = text.find('\n');
    return std::string(text.substr(0, end));
}

}  // namespace

// Returns the complete document or an error, never partial text. Free text is escaped, whereas ids
// are validated and go in as they are.
Expected<std::string> makePolkitPolicy(std::string_view vendor, const std::vector<PolkitAction>& actions)
{
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
        "  \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
        "<policyconfig>\n";
    text += fmt::format("  <vendor>{}</vendor>\n", escapeXml(vendor));
    // Remembers the rule first seen for each id, to tell a harmless repetition from a
    // contradiction.
    std::map<std::string, std::string, std::less<>> rules;
    for (const PolkitAction& action : actions) {
        if (!isValidActionID(action.id))
            return statusError(kAuthorizationInternal, fmt::format("\"{}\" cannot name a polkit action.", action.id));
        std::string_view implicit;
        if (action.rule == kRuleAllow)
            implicit = "yes";
        else if (action.rule == kRuleAuthenticateAdmin)
            implicit = "auth_admin";
        else
            return statusError(kAuthorizationInternal,
                               fmt::format("The right {} has the rule \"{}\", which polkit cannot express.", action.id,
                                           action.rule));
        // try_emplace leaves an existing entry alone. A second action with the same id and rule is
        // skipped, so the first description stays; with a different rule the whole policy fails.
        auto [known, inserted] = rules.try_emplace(action.id, action.rule);
        if (!inserted) {
            if (known->second != action.rule)
                return statusError(kAuthorizationInternal,
                                   fmt::format("The right {} is declared with two rules.", action.id));
            continue;
        }
        std::string description = escapeXml(action.description);
        // One value fills all three defaults, so the rule does not depend on whether the session
        // is active. PolkitRightsDatabase::getRight can thus recover it from "implicit any" alone.
        // The description doubles as the message of the authentication prompt.
        text += fmt::format("  <action id=\"{}\">\n"
                            "    <description>{}</description>\n"
                            "    <message>{}</message>\n"
                            "    <defaults>\n"
                            "      <allow_any>{}</allow_any>\n"
                            "      <allow_inactive>{}</allow_inactive>\n"
                            "      <allow_active>{}</allow_active>\n"
                            "    </defaults>\n"
                            "  </action>\n",
                            action.id, description, description, implicit, implicit, implicit);
    }
    text += "</policyconfig>\n";
    return text;
}

// Turns "  implicit any:      auth_admin" into the pair "implicit any" and "auth_admin". Lines
// without a colon are skipped, and the pairs are copies that outlive the output.
std::vector<std::pair<std::string, std::string>> pkactionFields(std::string_view output)
{
    // "  description:       <text>" and "  implicit any:      <rule>" lines.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string_view rest = output;
    while (!rest.empty()) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A last line without a newline consumes the rest, which ends the loop.
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // Splitting at the first colon keeps later ones in the value: "description: Run: now"
        // gives "Run: now".
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view key = line.substr(0, colon);
        while (!key.empty() && key.front() == ' ')
            key.remove_prefix(1);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        fields.emplace_back(key, value);
    }
    return fields;
}

// Blocks until pkcheck ends or its time limit passes. An invalid id is denied before any process
// starts, even for root.
Expected<void> PolkitAuthority::checkRight(const AuthorizationSubject& subject, std::string_view action) const
{
    if (!isValidActionID(action))
        return statusError(kAuthorizationDenied, fmt::format("\"{}\" is not a polkit action.", action));
    return verdictOf(process::run(checkSpec(subject, action)), subject, action);
}

void PolkitAuthority::checkRightAsync(const AuthorizationSubject& subject, std::string_view action,
                                      dispatch::Queue& queue, Answer answer) const
{
    if (!isValidActionID(action)) {
        // The refusal is also delivered on the queue, where the caller expects its answers. The
        // action is copied because the view may no longer be valid when the block runs.
        queue.async([answer = std::move(answer), action = std::string(action)]() mutable {
            answer(statusError(kAuthorizationDenied, fmt::format("\"{}\" is not a polkit action.", action)));
        });
        return;
    }
    // The verdict is read on the answer's queue from a copy of the tools, so this authority may
    // be gone by then.
    process::runAsync(checkSpec(subject, action), queue,
                      [tools = tools_, subject, action = std::string(action),
                       answer = std::move(answer)](Expected<process::RunResult> result) mutable {
                          // verdictOf uses the tools only for the time limit in a log line. The
                          // captures are moved out, so this lambda serves a single call.
                          answer(PolkitAuthority(std::move(tools)).verdictOf(std::move(result), subject, action));
                      });
}

process::LaunchSpec PolkitAuthority::checkSpec(const AuthorizationSubject& subject, std::string_view action) const
{
    process::LaunchSpec spec;
    spec.program = tools_.pkcheck;
    // The process is given as pid, start time and uid: 500, 1000 and 1001 become "500,1000,1001".
    // The start time keeps a later process with a reused pid from being taken for the subject.
    spec.arguments = {"--action-id", std::string(action), "--process",
                      fmt::format("{},{},{}", subject.pid, subject.startTime, subject.uid),
                      "--allow-user-interaction"};
    spec.environment = tools_.environment;
    // This limit also covers the time the user takes to answer the prompt, which the limit for
    // pkaction queries need not allow for.
    spec.timeLimit = tools_.checkTimeLimit;
    return spec;
}

// Success comes only from pkcheck's authorized status, or for root when polkit is absent. Every
// other outcome is an error, so an unexpected ending refuses the right.
Expected<void> PolkitAuthority::verdictOf(Expected<process::RunResult> result, const AuthorizationSubject& subject,
                                          std::string_view action) const
{
    // Used where polkit itself is missing, so that root keeps working on a system without it while
    // other users are refused.
    auto deniedWithoutPolkit = [&](std::string_view why) -> Expected<void> {
        if (subject.uid == 0)
            return {};
        return statusError(kAuthorizationDenied,
                           fmt::format("Without polkit ({}) only root holds {}.", why, action));
    };
    if (!result) {
        // Only a missing program counts as the absence of polkit; any other launch failure denies
        // the right, even to root.
        if (result.error().domain == process::kProcessErrorDomain &&
            result.error().code == static_cast<std::int64_t>(process::LaunchErrorCode::ProgramNotFound))
            return deniedWithoutPolkit("pkcheck is not installed");
        log::log("Checking {} for process {} failed: {}", action, subject.pid, result.error().reason);
        return statusError(kAuthorizationDenied, fmt::format("pkcheck could not run: {}", result.error().reason));
    }
    const process::Termination& end = result->termination;
    // Looked at before the exit status, so a run that hit the limit is reported as canceled
    // however the process ended.
    if (end.timedOut) {
        log::log("Checking {} for process {} was not answered within {} s", action, subject.pid,
                 std::chrono::duration_cast<std::chrono::seconds>(tools_.checkTimeLimit).count());
        return statusError(kAuthorizationCanceled, fmt::format("The check of {} was not answered in time.", action));
    }
    if (end.exited) {
        // There is no default case: a status not listed here leaves the switch and is judged by
        // the error text below.
        switch (end.exitCode) {
        case kPkcheckAuthorized:
            return {};
        case kPkcheckNotAuthorized:
            return statusError(kAuthorizationDenied, fmt::format("polkit refuses {}.", action));
        case kPkcheckChallenge:
            return statusError(kAuthorizationInteractionNotAllowed,
                               fmt::format("{} needs authentication, and no authentication agent can ask for it.",
                                           action));
        case kPkcheckDismissed:
            return statusError(kAuthorizationCanceled, fmt::format("The authentication for {} was dismissed.", action));
        }
        // Reached only with an unlisted status, so this text cannot override a verdict pkcheck
        // gave.
        if (result->standardError.find(kNoAuthority) != std::string::npos)
            return deniedWithoutPolkit("no polkit on the system bus");
    }
    // What remains is an unlisted exit status or a signal; both are logged and denied.
    std::string how = end.exited ? fmt::format("exit status {}", end.exitCode) : fmt::format("signal {}", end.signal);
    log::log("pkcheck of {} for process {} ended with {}: {}", action, subject.pid, how,
             firstLine(result->standardError));
    return statusError(kAuthorizationDenied,
                       fmt::format("pkcheck ended with {}: {}", how, firstLine(result->standardError)));
}

// Asks about an action merely to make pkaction contact polkit. The exit code is ignored, so an
// unknown action still counts as available; a failed launch, an abnormal end or the
// missing-authority text does not.
bool PolkitAuthority::isAvailable() const
{
    process::LaunchSpec spec;
    spec.program = tools_.pkaction;
    spec.arguments = {"--action-id", "org.freedesktop.policykit.exec"};
    spec.environment = tools_.environment;
    spec.timeLimit = tools_.queryTimeLimit;
    auto result = process::run(std::move(spec));
    return result && result->termination.exited && result->standardError.find(kNoAuthority) == std::string::npos;
}

// An empty optional means that polkit has no such action, while an error means that the question
// could not be answered. Callers must keep the two apart.
Expected<std::optional<RightDefinition>> PolkitRightsDatabase::getRight(std::string_view name) const
{
    // Such a name cannot be a polkit action, so it is reported as absent without running the tool.
    if (!isValidActionID(name))
        return std::nullopt;
    process::LaunchSpec spec;
    spec.program = tools_.pkaction;
    spec.arguments = {"--action-id", std::string(name), "--verbose"};
    spec.environment = tools_.environment;
    spec.timeLimit = tools_.queryTimeLimit;
    auto result = process::run(std::move(spec));
    if (!result)
        return statusError(kAuthorizationInternal, fmt::format("pkaction could not run: {}", result.error().reason));
    // A nonzero exit alone does not tell an unknown action from a failure; the error text decides.
    if (!result->termination.exited || result->termination.exitCode != 0) {
        if (result->standardError.find(kNoSuchAction) != std::string::npos)
            return std::nullopt;
        return statusError(kAuthorizationInternal,
                           fmt::format("pkaction failed: {}", firstLine(result->standardError)));
    }
    RightDefinition definition;
    for (const auto& [key, value] : pkactionFields(result->standardOutput)) {
        if (key == "description")
            definition.description = value;
        else if (key == "implicit any") {
            // The prefix test also maps "auth_admin_keep" to the administrator rule. Other values,
            // such as "auth_self", stay in polkit's own wording, and without this line in the
            // output the rule keeps its default.
            if (value == "yes")
                definition.rule = std::string(kRuleAllow);
            else if (value.starts_with("auth_admin"))
                definition.rule = std::string(kRuleAuthenticateAdmin);
            else
                definition.rule = value;
        }
    }
    return definition;
}

// Every write fails and the definition is ignored, because this database can only read what is
// installed.
Expected<void> PolkitRightsDatabase::setRight(std::string_view name, const RightDefinition&)
{
    return statusError(kAuthorizationInternal,
                       fmt::format("The polkit action {} comes only with the product's installation.", name));
}

}  // namespace ov::authorization
