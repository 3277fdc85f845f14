// The rights of the authorization layer as polkit actions: one action per right, named as the
// right, installed by the product in polkit's own actions folder (/usr/share/polkit-1/actions/)
// from a .policy file the build generates. polkit's tools are run as child processes (pkcheck,
// pkaction), never through a shell. Each call but checkRightAsync blocks the calling thread while
// its tool runs (a check may wait for a person to authenticate); any thread.
#pragma once

#include "platform/dispatch/Dispatch.h"
#include "platform/error/Error.h"
#include "platform/security/authorization/ExternalForm.h"
#include "platform/security/authorization/RightsDatabase.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov::process {
struct LaunchSpec;
struct RunResult;
}  // namespace ov::process

namespace ov::authorization {

// One action of a .policy file.
struct PolkitAction {
    std::string id;           // the right's name
    std::string rule;         // kRuleAllow or kRuleAuthenticateAdmin
    std::string description;  // the prompt

    friend bool operator==(const PolkitAction&, const PolkitAction&) = default;
};

// The text of a .policy file declaring `actions` for `vendor`. "allow" gives the implicit
// authorization "yes", "authenticate-admin" gives "auth_admin", both for any, inactive and active
// sessions (without a login session polkit uses the "any" one). An action repeated with the same
// rule appears once. Fails (kAuthorizationInternal) for another rule, an empty or repeated id with
// another rule, or an id polkit would not take.
[[nodiscard]] Expected<std::string> makePolkitPolicy(std::string_view vendor, const std::vector<PolkitAction>& actions);

// The "name: value" lines of `pkaction --verbose` in order ("description", "implicit any", ...),
// each name and value without the blanks before them. Pure.
std::vector<std::pair<std::string, std::string>> pkactionFields(std::string_view output);

// Where polkit's tools are, what they run with and how long each may take: a check may wait for a
// person to authenticate, a query only for polkit itself. A tool that takes longer is killed, and
// its call fails as below.
struct PolkitTools {
    std::filesystem::path pkcheck = "/usr/bin/pkcheck";
    std::filesystem::path pkaction = "/usr/bin/pkaction";
    // The text authentication agent a client runs to answer polkit's prompts in its terminal.
    std::filesystem::path pkttyagent = "/usr/bin/pkttyagent";
    // Their whole environment (the system bus is found at its default address).
    std::vector<std::string> environment = {"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    std::chrono::milliseconds checkTimeLimit = std::chrono::minutes(5);
    std::chrono::milliseconds queryTimeLimit = std::chrono::seconds(30);
};

// Asks polkit for rights on behalf of a subject process.
class PolkitAuthority {
public:
    using Answer = std::move_only_function<void(Expected<void>)>;

    explicit PolkitAuthority(PolkitTools tools = {}) : tools_(std::move(tools)) {}

    // Whether `subject` holds the right `action`; polkit may ask the subject's user to
    // authenticate through the agent of the subject's session. The answer: granted; else an error
    // of kAuthorizationErrorDomain with kAuthorizationDenied, kAuthorizationInteractionNotAllowed
    // (authentication needed, no agent to ask) or kAuthorizationCanceled. Any other outcome (the
    // action is not installed, the subject is gone, pkcheck fails) is logged and denied; a check
    // not answered within the tools' check time limit is kAuthorizationCanceled. Without
    // polkit (pkcheck missing, or no polkit on the system bus) root is granted every right and
    // everyone else is denied.
    [[nodiscard]] Expected<void> checkRight(const AuthorizationSubject& subject, std::string_view action) const;
    // The same check, answered on `queue` when pkcheck has ended; no thread waits meanwhile, so a
    // person taking minutes at a prompt holds nothing but the child.
    void checkRightAsync(const AuthorizationSubject& subject, std::string_view action, dispatch::Queue& queue,
                         Answer answer) const;

    // Whether polkit answers on the system bus.
    bool isAvailable() const;

    const PolkitTools& tools() const { return tools_; }

private:
    process::LaunchSpec checkSpec(const AuthorizationSubject& subject, std::string_view action) const;
    // What pkcheck's result says about the right.
    [[nodiscard]] Expected<void> verdictOf(Expected<process::RunResult> result, const AuthorizationSubject& subject,
                                           std::string_view action) const;

    PolkitTools tools_;
};

// The rights database backed by the installed polkit actions. A right exists when polkit knows
// the action; its rule is read from the action's implicit authorization for any session ("yes" ->
// "allow", "auth_admin..." -> "authenticate-admin", anything else as polkit writes it). Actions
// come only with the product's .policy file, so setRight never creates one: it fails with
// kAuthorizationInternal, and an administrator's changes live in polkit rules instead.
class PolkitRightsDatabase final : public RightsDatabase {
public:
    explicit PolkitRightsDatabase(PolkitTools tools = {}) : tools_(std::move(tools)) {}

    // nullopt when polkit does not know the action; an error (kAuthorizationInternal) when polkit
    // cannot be asked.
    [[nodiscard]] Expected<std::optional<RightDefinition>> getRight(std::string_view name) const override;
    [[nodiscard]] Expected<void> setRight(std::string_view name, const RightDefinition& definition) override;

private:
    PolkitTools tools_;
};

}  // namespace ov::authorization
