/*
 * Settles what it can about a caller from local facts and hands the rest to the injected checker
 * as one asynchronous request. For a command the local checks can only refuse; for an
 * administrator they can only grant. Either way a local answer runs the callback before the method
 * returns, while a checker's answer may come after it. No table of pending requests exists:
 * whatever an answer needs travels inside its closure.
 */
#include "helper-daemon/CallerAuthority.h"

#include "foundation/commands/Common.h"
#include "platform/log/Log.h"
#include "platform/security/authorization/AuthorizationStatus.h"
#include "platform/security/authorization/CallerPermissions.h"
#include "platform/security/authorization/Polkit.h"

#include <cstdlib>
#include <span>

namespace ov {

namespace {

class PolkitAuthorizationChecker final : public AuthorizationChecker {
public:
    void checkRight(const authorization::AuthorizationSubject& subject, std::string_view right, Answer answer) override
    {
        authority_.checkRightAsync(subject, right, dispatch::globalQueue(), std::move(answer));
    }

private:
    // One authority serves all checks made through this object, and checkRight does not alter it.
    const authorization::PolkitAuthority authority_;
};

authorization::AuthorizationSubject subjectOf(const protocols::Caller& caller)
{
    return {caller.peer.pid, caller.peer.startTime, caller.peer.uid};
}

// The reason is left empty, so the reply carries the status alone; checkCommandRight logs the
// checker's own reason.
Error statusError(std::int64_t status)
{
    return Error{std::string(authorization::kAuthorizationErrorDomain), status, ""};
}

}  // namespace

std::shared_ptr<AuthorizationChecker> makePolkitAuthorizationChecker()
{
    return std::make_shared<PolkitAuthorizationChecker>();
}

CallerAuthority::CallerAuthority(std::shared_ptr<AuthorizationChecker> checker, std::string adminGroup)
    : checker_(std::move(checker)), adminGroup_(std::move(adminGroup))
{
}

void CallerAuthority::checkCommandRight(const protocols::Caller& caller, const std::optional<Data>& form,
                                        std::string_view selector, Verdict verdict) const
{
    // The length is tested first because the parsing below takes the form as raw bytes.
    if (!form || form->size() != authorization::kExternalFormSize) {
        verdict(statusError(authorization::kAuthorizationBadParameter));
        return;
    }
    // The form must name the very process that sent it: a form copied from another process, or
    // from an earlier one with the same pid, is refused.
    auto subject = authorization::subjectOfExternalForm(std::span<const std::uint8_t>(*form), subjectOf(caller));
    if (!subject) {
        verdict(statusError(subject.error().code));
        return;
    }
    // The table is consulted last, so a selector without a row ends the process only when the form
    // was good; a bad form gets its refusal first.
    const std::optional<std::string_view> right = Common::authorizationRightForCommand(selector);
    if (!right) {
        // Only the daemon's own command table asks, and only for commands with a row.
        log::log("Fatal: oneRight.name != NULL ({})", selector);
        std::abort();
    }
    // The closure owns its copy of the right's name and the pid, since it may run after this call
    // has returned and the caller's references are gone.
    checker_->checkRight(*subject, *right,
                         [verdict = std::move(verdict), right = std::string(*right), pid = subject->pid](
                             Expected<void> granted) mutable {
                             if (granted) {
                                 verdict(std::nullopt);
                                 return;
                             }
                             log::log("Authorization of {} for pid {} refused: {} {}", right, pid,
                                      granted.error().code, granted.error().reason);
                             verdict(statusError(granted.error().code));
                         });
}

void CallerAuthority::checkAdministrator(const protocols::Caller& caller, Decision decision) const
{
    // The cheap tests come first, so root and group members are never held up by a prompt.
    if (caller.peer.uid == 0 || authorization::isMemberOfGroup(caller.peer.uid, adminGroup_)) {
        decision(true);
        return;
    }
    // There is no form here: the subject comes straight from the connection's peer. Any error
    // counts as "not an administrator", and its code is dropped.
    checker_->checkRight(subjectOf(caller), kAdministerRightName,
                         [decision = std::move(decision)](Expected<void> granted) mutable { decision(granted.has_value()); });
}

}  // namespace ov
