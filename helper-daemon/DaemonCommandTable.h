// DaemonCommandTable: the daemon's HelperToolProtocol commands, one row each: the command's declaration,
// its policy and its handler, a member of the service that owns the command. Each service binds
// its own rows; the daemon object makes the table once and every accepted connection's exports
// from it. A new command is one declaration (xpc/HelperToolProtocol.h), one row and one member.
//
// Dispatch of one call is a guard ladder. The transport has checked the frame's size, the
// selector and the argument types before the call arrives; then come
//   1. the peer: still the code that was accepted (else the call is dropped and the connection
//      ended by the daemon object),
//   2. the command's own check of its values (a row may have one),
//   3. the policy: the command's right of Common's table, asked for with the authorization form
//      in the argument the row names, then the user rule, then, for a command only root or an
//      administrator may run, whether the caller is one,
//   4. the handler.
// A refusal replies its error with the reply's other values 0, NO or nil, and the handler does not
// run. The cheap steps come first, so that polkit is never asked about a request that is refused
// anyway.
//
// Threads: a call arrives on its connection's queue. A policy step that has to ask polkit answers
// later; the call then goes on, on the connection's queue, and the connection's later calls wait
// there (not on a thread) until it has, so a client's calls keep their order while other clients
// are not held up at all. The table itself is made on the main queue before any connection is
// served and never changes; any thread reads it.
#pragma once

#include "helper-daemon/CallerAuthority.h"
#include "platform/error/Error.h"
#include "platform/xpc/Connection.h"
#include "xpc/ProtocolCoding.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace ov {

// Who may run a command, beyond the code requirement that acceptance checked for its connection.
struct CommandPolicy {
    enum class UserRuleKind {
        // The command names no user, or acts for whoever it names within what its caller may do.
        AnyUser,
        // The user named by the argument (a string, or nil for the forced settings, which anyone
        // may use) must be the caller's own, the name of its uid in the user database or else the
        // uid in decimal, unless the caller is root.
        OwnUserUnlessRoot,
        // The user named by the argument (a string; "" stands for the caller's own) must be the
        // caller's own user in the user database, unless the caller is an administrator. A uid the
        // user database does not know owns no user.
        OwnUserUnlessAdministrator,
    };

    // The code requirement is the command's only guard.
    static CommandPolicy codeRequirement() { return {}; }
    // The command's right of Common's table, asked for with the authorization form in declared
    // argument `argument` (a data value or nil).
    static CommandPolicy rightFromArgument(std::size_t argument)
    {
        CommandPolicy policy;
        policy.authorizationArgument = argument;
        return policy;
    }
    // Adds a user rule on declared argument `argument`; a caller refused by it is replied
    // `refusal` (nullopt: the reply's values all 0, NO or nil).
    CommandPolicy withUserRule(UserRuleKind rule, std::size_t argument, std::optional<Error> refusal) const
    {
        CommandPolicy policy = *this;
        policy.userRule = rule;
        policy.userArgument = argument;
        policy.userRefusal = std::move(refusal);
        return policy;
    }
    // Adds that only root or an administrator may run the command; anyone else is replied
    // `refusal`.
    CommandPolicy forAdministratorsOnly(Error refusal) const
    {
        CommandPolicy policy = *this;
        policy.administratorRefusal = std::move(refusal);
        return policy;
    }
    bool isForAdministratorsOnly() const { return administratorRefusal.has_value(); }

    std::optional<std::size_t> authorizationArgument;
    UserRuleKind userRule = UserRuleKind::AnyUser;
    std::optional<std::size_t> userArgument;
    std::optional<Error> userRefusal;
    std::optional<Error> administratorRefusal;
};

class DaemonCommandTable {
public:
    // A command's own check of its values: the refusal, or nullopt when the request may go on.
    using ValuesCheck = std::function<std::optional<Error>(const xpc::WireArray& values)>;
    // Runs the command's member for one call; the service gone, it drops the call (its caller then
    // gets an error).
    using Handler = std::function<void(const protocols::Caller& caller, xpc::IncomingCall& call)>;

    struct Row {
        xpc::MethodSpec method;
        CommandPolicy policy;
        ValuesCheck check;
        Handler handler;
    };

    // Serves the declared command `M` with the member `Member` of `service` (see
    // protocols::Binding), under `policy`. The row holds the service weakly: the daemon object owns
    // its services, and a call that arrives once a service is gone is dropped.
    template <const auto& M, auto Member, class Service>
    void bind(const std::shared_ptr<Service>& service, CommandPolicy policy, ValuesCheck check = {})
    {
        using Bound = protocols::Binding<M, Member>;
        add(Row{M, std::move(policy), std::move(check),
                [weak = std::weak_ptr<Service>(service)](const protocols::Caller& caller, xpc::IncomingCall& call) {
                    if (const std::shared_ptr<Service> alive = weak.lock())
                        Bound::serve(*alive, caller, call);
                }});
    }

    const std::vector<Row>& rows() const { return rows_; }
    const Row* find(std::string_view selector) const;

    // Whether the peer is still the code that was accepted, for a call of `selector`; asked on the
    // connection's queue before each call.
    using PeerCheck = std::function<bool(std::string_view selector)>;

    // The exports of one accepted connection, whose calls all come from `caller`: every row behind
    // its ladder, going on on `connection`'s queue after a step that answered later.
    xpc::Exports exportsFor(const std::shared_ptr<const DaemonCommandTable>& self, const protocols::Caller& caller,
                            std::shared_ptr<const CallerAuthority> authority, PeerCheck peerCheck,
                            const xpc::Connection& connection) const;

private:
    void add(Row row);

    std::vector<Row> rows_;
};

// The values of a refusal of `method`: `error` in the first value that may be an error, every
// other value (and that one without an error) 0, NO, nil or empty. Pure.
xpc::WireArray refusalValues(const xpc::MethodSpec& method, const std::optional<Error>& error);

}  // namespace ov
