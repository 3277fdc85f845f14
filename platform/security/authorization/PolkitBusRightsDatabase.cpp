/*
 * Serves rights lookups from a list that polkit is asked for over D-Bus. The first getRight runs
 * listActions, which opens a connection, calls EnumerateActions, turns the reply into a map and
 * closes the connection on return. The outcome, map or error, stays in actions_, so later lookups
 * read memory and do no I/O. setRight leaves both polkit and that cache untouched.
 */
#include "platform/security/authorization/PolkitBusRightsDatabase.h"

#include "platform/security/authorization/AuthorizationStatus.h"

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace ov::authorization {
namespace {

constexpr const char* kPolkitName = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthorityInterface = "org.freedesktop.PolicyKit1.Authority";

std::unexpected<Error> internalError(std::string reason)
{
    return fail(std::string(kAuthorizationErrorDomain), kAuthorizationInternal, std::move(reason));
}

// sd-bus reports failure as a negated errno, so the sign is turned back for strerror: -2 becomes
// 2, "No such file or directory".
std::string describe(int negativeErrno)
{
    return std::strerror(-negativeErrno);
}

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using BusPointer = std::unique_ptr<sd_bus, BusDeleter>;
using MessagePointer = std::unique_ptr<sd_bus_message, MessageDeleter>;

// The names pkaction gives polkit's implicit authorizations (PolkitImplicitAuthorization).
std::string ruleOf(std::uint32_t implicitAny)
{
    // 2 and 4 differ for polkit in whether it remembers the authentication; both become
    // kRuleAuthenticateAdmin, so a caller cannot tell them apart.
    switch (implicitAny) {
    case 0: return "no";
    case 1: return "auth_self";
    case 2: return std::string(kRuleAuthenticateAdmin);
    case 3: return "auth_self_keep";
    case 4: return std::string(kRuleAuthenticateAdmin);
    case 5: return std::string(kRuleAllow);
    }
    // Reached by a value above 5, such as 6: the right still exists, under a rule name that equals
    // neither kRuleAllow nor kRuleAuthenticateAdmin.
    return "unknown";
}

// Returns a started connection owned by the caller, or an error with nothing left open.
Expected<BusPointer> openBus(const PolkitBusOptions& options)
{
    sd_bus* bus = nullptr;
    if (options.busAddress.empty()) {
        if (int rc = sd_bus_open_system(&bus); rc < 0)
            return internalError(fmt::format("The system bus cannot be reached: {}", describe(rc)));
        return BusPointer(bus);
    }
    if (int rc = sd_bus_new(&bus); rc < 0)
        return internalError(fmt::format("sd_bus_new: {}", describe(rc)));
    // Owned before the next steps, so that a failure in one of them releases the half-configured
    // bus.
    BusPointer owned(bus);
    int rc = sd_bus_set_address(bus, options.busAddress.c_str());
    // Must precede sd_bus_start: it makes the start say Hello to the bus daemon, which a message
    // bus requires before it routes calls. Each step runs only if the one before succeeded, so rc
    // holds the first failure.
    if (rc >= 0)
        rc = sd_bus_set_bus_client(bus, 1);
    if (rc >= 0)
        rc = sd_bus_start(bus);
    if (rc < 0)
        return internalError(fmt::format("The bus {} cannot be reached: {}", options.busAddress, describe(rc)));
    return owned;
}

}  // namespace

Expected<std::optional<RightDefinition>> PolkitBusRightsDatabase::getRight(std::string_view name) const
{
    // An empty optional means "not asked yet", while a held error means "asked and failed". A
    // failure is therefore kept too and returned for the life of this object; asking again takes a
    // new object. The fill happens in a const method without a lock.
    if (!actions_)
        actions_ = listActions();
    if (!*actions_)
        return std::unexpected((*actions_).error());
    const Actions& actions = **actions_;
    // The map's transparent comparator finds a string_view without building a string. The caller
    // gets a copy of the entry.
    if (auto found = actions.find(name); found != actions.end())
        return found->second;
    return std::nullopt;
}

Expected<void> PolkitBusRightsDatabase::setRight(std::string_view name, const RightDefinition&)
{
    return internalError(fmt::format("The polkit action {} comes only with the product's installation.", name));
}

Expected<PolkitBusRightsDatabase::Actions> PolkitBusRightsDatabase::listActions() const
{
    OV_TRY_ASSIGN(bus, openBus(options_));
    sd_bus_message* call = nullptr;
    int rc = sd_bus_message_new_method_call(bus.get(), &call, kPolkitName, kAuthorityPath, kAuthorityInterface,
                                            "EnumerateActions");
    if (rc < 0)
        return internalError(fmt::format("EnumerateActions cannot be built: {}", describe(rc)));
    // Owns the request from here on, so the early returns below release it; `call` stays usable as
    // a plain pointer.
    MessagePointer request(call);
    // The empty locale: the texts as the .policy files give them without a translation.
    if (rc = sd_bus_message_append(call, "s", ""); rc < 0)
        return internalError(fmt::format("EnumerateActions cannot be built: {}", describe(rc)));

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* answer = nullptr;
    // sd-bus takes microseconds: the default 30 s becomes 30,000,000. A limit of 0 would select
    // sd-bus's own default timeout instead of failing at once.
    const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(options_.timeLimit).count();
    rc = sd_bus_call(bus.get(), call, static_cast<std::uint64_t>(microseconds), &error, &answer);
    if (rc < 0) {
        // The text is copied before sd_bus_error_free releases it. Without a message from the bus,
        // the errno is described instead.
        std::string reason = error.message ? error.message : describe(rc);
        sd_bus_error_free(&error);
        return internalError(fmt::format("polkit cannot list its actions: {}", reason));
    }
    MessagePointer reply(answer);

    Actions actions;
    const auto malformed = [](int code) {
        return internalError(fmt::format("polkit's list of actions cannot be read: {}", describe(code)));
    };
    if (rc = sd_bus_message_enter_container(answer, 'a', "(ssssssuuua{ss})"); rc < 0)
        return malformed(rc);
    // Positive means a struct was entered, 0 the end of the array, negative a failure; the last
    // two both end the loop and are told apart after it.
    while ((rc = sd_bus_message_enter_container(answer, 'r', "ssssssuuua{ss}")) > 0) {
        const char* id = nullptr;
        const char* description = nullptr;
        const char* message = nullptr;
        const char* vendorName = nullptr;
        const char* vendorURL = nullptr;
        const char* iconName = nullptr;
        std::uint32_t implicitAny = 0;
        std::uint32_t implicitInactive = 0;
        std::uint32_t implicitActive = 0;
        rc = sd_bus_message_read(answer, "ssssssuuu", &id, &description, &message, &vendorName, &vendorURL, &iconName,
                                 &implicitAny, &implicitInactive, &implicitActive);
        // The details are unused, but a struct can be left only when all its members have been
        // consumed.
        if (rc >= 0)
            rc = sd_bus_message_skip(answer, "a{ss}");
        if (rc >= 0)
            rc = sd_bus_message_exit_container(answer);
        if (rc < 0)
            return malformed(rc);
        // The strings read point into the reply, so they are copied into the map while `reply`
        // lives. A repeated id keeps its last entry.
        actions.insert_or_assign(id, RightDefinition{ruleOf(implicitAny), description, {}});
    }
    if (rc < 0)
        return malformed(rc);
    return actions;
}

}  // namespace ov::authorization
