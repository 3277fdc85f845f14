#include "helper-daemon/DaemonCommandTable.h"

#include "platform/log/Log.h"
#include "platform/session/UserDatabase.h"

#include <cassert>
#include <deque>
#include <string>

namespace ov {

namespace {

using protocols::Caller;

// The calls of one connection, run one after the other in arrival order: a call whose ladder is
// waiting for an answer holds the later ones here. Used on the connection's queue only.
class CallSequencer : public std::enable_shared_from_this<CallSequencer> {
public:
    // The end of one call's ladder: runs on the connection's queue, once.
    using Done = std::move_only_function<void()>;
    using Step = std::move_only_function<void(Done done)>;

    void submit(Step step)
    {
        waiting_.push_back(std::move(step));
        drain();
    }

private:
    void drain()
    {
        // A call that ends at once (no check, or one answered at once) ends inside step(); the loop
        // then takes the next one without recursion.
        if (draining_)
            return;
        draining_ = true;
        while (!inProgress_ && !waiting_.empty()) {
            Step step = std::move(waiting_.front());
            waiting_.pop_front();
            inProgress_ = true;
            step([self = shared_from_this()] {
                self->inProgress_ = false;
                self->drain();
            });
        }
        draining_ = false;
    }

    std::deque<Step> waiting_;
    bool inProgress_ = false;
    bool draining_ = false;
};

// What the ladder of every call of one connection shares.
struct ConnectionContext {
    std::shared_ptr<const DaemonCommandTable> table;
    Caller caller;
    std::shared_ptr<const CallerAuthority> authority;
    DaemonCommandTable::PeerCheck peerCheck;
    std::function<void(dispatch::Task)> postToConnection;
    std::shared_ptr<CallSequencer> sequencer = std::make_shared<CallSequencer>();
};

// One call on its way down the ladder.
struct CallInProgress {
    std::shared_ptr<const ConnectionContext> context;
    const DaemonCommandTable::Row* row = nullptr;
    xpc::IncomingCall call;
    CallSequencer::Done done;
};

void refuse(CallInProgress& running, const std::optional<Error>& error)
{
    if (running.call.reply.isPending())
        running.call.reply.send(refusalValues(running.row->method, error));
    running.done();
}

// The caller's own user: its name in the user database; for OwnUserUnlessRoot, else its uid in
// decimal, the name the settings model gives itself. An unknown uid owns none.
std::optional<std::string> ownUserOf(uid_t uid, CommandPolicy::UserRuleKind rule)
{
    if (uid == static_cast<uid_t>(-1))
        return std::nullopt;
    if (const auto account = session::userWithUid(uid); account && !account->name.empty())
        return account->name;
    if (rule == CommandPolicy::UserRuleKind::OwnUserUnlessRoot)
        return std::to_string(uid);
    return std::nullopt;
}

void runHandler(std::unique_ptr<CallInProgress> running)
{
    running->row->handler(running->context->caller, running->call);
    running->done();
}

// The last step before the handler: a command for administrators only asks whether the caller is
// one (root and the administrators' group at once, else polkit, whose answer may take a person's
// authentication; the call goes on on its connection's queue when it comes).
void applyAdministratorRule(std::unique_ptr<CallInProgress> running)
{
    const CommandPolicy& policy = running->row->policy;
    if (!policy.isForAdministratorsOnly()) {
        runHandler(std::move(running));
        return;
    }
    const std::shared_ptr<const ConnectionContext> context = running->context;
    context->authority->checkAdministrator(context->caller, [running = std::move(running)](bool administrator) mutable {
        const std::shared_ptr<const ConnectionContext> context = running->context;
        context->postToConnection([running = std::move(running), administrator]() mutable {
            if (administrator) {
                runHandler(std::move(running));
                return;
            }
            log::log("{} refused: uid {} is neither root nor an administrator", running->row->method.selector,
                     running->context->caller.peer.uid);
            refuse(*running, running->row->policy.administratorRefusal);
        });
    });
}

void applyUserRule(std::unique_ptr<CallInProgress> running)
{
    const CommandPolicy& policy = running->row->policy;
    if (policy.userRule == CommandPolicy::UserRuleKind::AnyUser) {
        applyAdministratorRule(std::move(running));
        return;
    }
    const Caller& caller = running->context->caller;
    const xpc::WireValue& named = running->call.arguments.at(*policy.userArgument);
    // nil (the forced settings) is everyone's; "" is the caller's own user.
    bool own = named.isNull();
    if (const std::string* user = named.asString()) {
        const std::optional<std::string> callerUser = ownUserOf(caller.peer.uid, policy.userRule);
        own = callerUser && (*user == *callerUser ||
                             (user->empty() && policy.userRule == CommandPolicy::UserRuleKind::OwnUserUnlessAdministrator));
    }
    if (own || caller.peer.uid == 0) {
        applyAdministratorRule(std::move(running));
        return;
    }
    const auto refused = [](CallInProgress& call) {
        // The name is the caller's text: it is not logged.
        log::log("{} refused: uid {} may not act for another user", call.row->method.selector,
                 call.context->caller.peer.uid);
        refuse(call, call.row->policy.userRefusal);
    };
    if (policy.userRule == CommandPolicy::UserRuleKind::OwnUserUnlessRoot) {
        refused(*running);
        return;
    }
    const std::shared_ptr<const ConnectionContext> context = running->context;
    context->authority->checkAdministrator(
        caller, [running = std::move(running), refused](bool administrator) mutable {
            const std::shared_ptr<const ConnectionContext> context = running->context;
            context->postToConnection([running = std::move(running), administrator, refused]() mutable {
                if (administrator)
                    applyAdministratorRule(std::move(running));
                else
                    refused(*running);
            });
        });
}

void checkRight(std::unique_ptr<CallInProgress> running)
{
    const CommandPolicy& policy = running->row->policy;
    if (!policy.authorizationArgument) {
        applyUserRule(std::move(running));
        return;
    }
    const xpc::WireValue& value = running->call.arguments.at(*policy.authorizationArgument);
    std::optional<Data> form;
    if (const Data* data = value.asData())
        form = *data;
    const std::shared_ptr<const ConnectionContext> context = running->context;
    const std::string_view selector = running->row->method.selector;
    context->authority->checkCommandRight(
        context->caller, form, selector, [running = std::move(running)](std::optional<Error> refusal) mutable {
            // Answered at once or later, from whichever thread: the call goes on on its connection's
            // queue, where its later calls wait for it.
            const std::shared_ptr<const ConnectionContext> context = running->context;
            context->postToConnection([running = std::move(running), refusal = std::move(refusal)]() mutable {
                if (refusal) {
                    refuse(*running, refusal);
                    return;
                }
                applyUserRule(std::move(running));
            });
        });
}

void dispatchCall(std::unique_ptr<CallInProgress> running)
{
    // A peer that is no longer the accepted code gets nothing: its call is dropped (the caller
    // hears that no reply comes) and its connection is being ended.
    if (const DaemonCommandTable::PeerCheck& peerCheck = running->context->peerCheck; peerCheck && !peerCheck(running->row->method.selector)) {
        CallSequencer::Done done = std::move(running->done);
        running.reset();
        done();
        return;
    }
    if (const DaemonCommandTable::ValuesCheck& check = running->row->check) {
        if (std::optional<Error> refusal = check(running->call.arguments)) {
            refuse(*running, refusal);
            return;
        }
    }
    checkRight(std::move(running));
}

xpc::WireValue zeroValueOf(const xpc::TypeSpec& type)
{
    using xpc::WireKind;
    if (type.kinds.contains(WireKind::Null))
        return xpc::WireValue(nullptr);
    if (type.kinds.contains(WireKind::Boolean))
        return xpc::WireValue(false);
    if (type.kinds.contains(WireKind::Integer))
        return xpc::WireValue(0LL);
    if (type.kinds.contains(WireKind::Unsigned))
        return xpc::WireValue(0ULL);
    if (type.kinds.contains(WireKind::Real))
        return xpc::WireValue(0.0);
    if (type.kinds.contains(WireKind::String))
        return xpc::WireValue(std::string());
    if (type.kinds.contains(WireKind::Data))
        return xpc::WireValue(Data());
    if (type.kinds.contains(WireKind::Array))
        return xpc::WireValue(xpc::WireArray());
    return xpc::WireValue(xpc::WireDictionary());
}

}  // namespace

xpc::WireArray refusalValues(const xpc::MethodSpec& method, const std::optional<Error>& error)
{
    xpc::WireArray values;
    bool placed = false;
    for (const xpc::TypeSpec& type : method.replyValues) {
        if (error && !placed && type.kinds.contains(xpc::WireKind::Error)) {
            values.emplace_back(*error);
            placed = true;
            continue;
        }
        values.push_back(zeroValueOf(type));
    }
    return values;
}

void DaemonCommandTable::add(Row row)
{
    assert(!find(row.method.selector) && "a command is bound once");
    rows_.push_back(std::move(row));
}

const DaemonCommandTable::Row* DaemonCommandTable::find(std::string_view selector) const
{
    for (const Row& row : rows_) {
        if (row.method.selector == selector)
            return &row;
    }
    return nullptr;
}

xpc::Exports DaemonCommandTable::exportsFor(const std::shared_ptr<const DaemonCommandTable>& self, const Caller& caller,
                                            std::shared_ptr<const CallerAuthority> authority, PeerCheck peerCheck,
                                            const xpc::Connection& connection) const
{
    assert(self.get() == this);
    auto context = std::make_shared<ConnectionContext>();
    context->table = self;
    context->caller = caller;
    context->authority = std::move(authority);
    context->peerCheck = std::move(peerCheck);
    context->postToConnection = connection.poster();
    xpc::Exports exports;
    for (const Row& row : rows_) {
        exports.on(row.method, [context, row = &row](xpc::IncomingCall call) mutable {
            // A waiting call holds its connection's context weakly, so that calls still waiting when
            // the connection goes away go with it.
            context->sequencer->submit([weak = std::weak_ptr<ConnectionContext>(context), row,
                                        call = std::move(call)](CallSequencer::Done done) mutable {
                if (auto alive = weak.lock())
                    dispatchCall(std::unique_ptr<CallInProgress>(
                        new CallInProgress{std::move(alive), row, std::move(call), std::move(done)}));
            });
        });
    }
    return exports;
}

}  // namespace ov
