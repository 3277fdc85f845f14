// CallerAuthority: what the daemon asks about a caller beyond its code, answered later. A
// command's right (checkAuthorization:command:) is granted by polkit for the caller's
// authorization form; an administrator is root, a member of the administrators' group, or a
// caller polkit grants the administration action (kAdministerRightName). polkit may ask a person
// to authenticate and wait minutes for them, so nothing here waits: pkcheck runs as a child
// process and the answer comes when it exits, with no thread held meanwhile.
//
// The AuthorizationChecker is what asks polkit; tests inject one of their own. Every member may be
// called from any thread; answers run once, on any thread (not the main queue's turn: a global
// queue, or the caller's own thread when nothing had to be asked).
#pragma once

#include "platform/error/Error.h"
#include "platform/plist/Value.h"
#include "platform/security/authorization/ExternalForm.h"
#include "xpc/ProtocolCoding.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ov {

class AuthorizationChecker {
public:
    using Answer = std::move_only_function<void(Expected<void>)>;
    virtual ~AuthorizationChecker() = default;

    // Whether `subject` holds `right`; `answer` runs once with the grant or the refusal (an error of
    // NSOSStatusErrorDomain with the authorization status as its code).
    virtual void checkRight(const authorization::AuthorizationSubject& subject, std::string_view right,
                            Answer answer) = 0;
};

// The daemon's own: polkit's pkcheck, answered on the default global queue.
std::shared_ptr<AuthorizationChecker> makePolkitAuthorizationChecker();

class CallerAuthority {
public:
    // nullopt: granted; else the refusal to reply.
    using Verdict = std::move_only_function<void(std::optional<Error> refusal)>;
    using Decision = std::move_only_function<void(bool administrator)>;

    CallerAuthority(std::shared_ptr<AuthorizationChecker> checker, std::string adminGroup);

    // checkAuthorization:command:. No form, or one that is not 32 bytes: NSOSStatusErrorDomain
    // -50 at once, with no prompt. A form that does not name the very process that sent it (its
    // pid, start time and uid): that status at once. Otherwise polkit is asked for the right of
    // `selector` in Common's table, which must have a row for it.
    void checkCommandRight(const protocols::Caller& caller, const std::optional<Data>& form,
                           std::string_view selector, Verdict verdict) const;

    // isAdministrator: root and the administrators' group at once, else polkit's answer.
    void checkAdministrator(const protocols::Caller& caller, Decision decision) const;

private:
    std::shared_ptr<AuthorizationChecker> checker_;
    std::string adminGroup_;
};

}  // namespace ov
