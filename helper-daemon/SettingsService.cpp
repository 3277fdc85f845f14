/*
 * Answers four client commands from the settings store. A client's read or write ends in the same
 * settingsForUser and writeSettings that the daemon calls directly, so the access checks lie
 * wholly in the policies that makeSettingsService gives the command table. Reads and writes share
 * the extra logging flag: a successful write sets it, and a read masks the stored value with it.
 * writeSettings waits for the main queue and must therefore run on another thread.
 */
#include "helper-daemon/SettingsService.h"

#include "foundation/settings/OVSettingsKeys.h"
#include "foundation/OVUtils.h"
#include "helper-daemon/ClientRelay.h"
#include "helper-daemon/DaemonCommandTable.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/MainQueueObject.h"
#include "platform/log/Log.h"
#include "xpc/HelperToolProtocol.h"

#include <cerrno>
#include <vector>

namespace ov {
namespace {

namespace commands = protocols::helper_tool;

constexpr std::string_view kWriteOperation = "writeSettings:forUser:andReconfigureVigrel:withReply:";

// A boolean setting as the store reads one: a boolean, or a number that is not zero.
bool isOn(const Dictionary& settings, std::string_view key)
{
    if (auto on = settings.boolFor(key))
        return *on;
    if (auto number = settings.integerFor(key))
        return *number != 0;
    // Reached when neither reading yields a value, as for an absent key: the setting is off.
    return false;
}

// Returns a copy. An absent key becomes nullopt, which writeSettings hands on so that the global
// key is removed.
std::optional<Value> valueFor(const Dictionary& settings, std::string_view key)
{
    const Value* value = settings.find(key);
    return value ? std::optional<Value>(*value) : std::nullopt;
}

// An empty step is skipped, since calling an empty std::function throws std::bad_function_call.
void runStep(const std::function<void()>& step)
{
    if (step)
        step();
}

Error unableToWrite()
{
    return Error{std::string(kWriteSettingsErrorDomain), static_cast<std::int64_t>(WriteSettingsErrorCode::UnableToWrite),
                 std::string(kUnableToWriteSettingsReason)};
}

}  // namespace

std::shared_ptr<SettingsService> makeSettingsService(const ServiceContext& context, DaemonCommandTable& table,
                                                     SettingsSteps steps)
{
    auto service = dispatch::makeMainQueueObject<SettingsService>(context.paths, context.relay, std::move(steps));
    using Service = SettingsService;
    using Rule = CommandPolicy::UserRuleKind;
    // A client reads and writes only its own user's settings, unless it is root.
    table.bind<commands::kGetSettingsForUser, &Service::getSettingsForClient>(
        service, CommandPolicy::codeRequirement().withUserRule(Rule::OwnUserUnlessRoot, 0, std::nullopt));
    // The number in a user rule is the position of the user among the command's arguments: 0 for
    // the read, 1 here because the dictionary comes first. It has to follow any change to the
    // member's signature.
    table.bind<commands::kWriteSettings, &Service::writeSettingsForClient>(
        service, CommandPolicy::codeRequirement().withUserRule(Rule::OwnUserUnlessRoot, 1, unableToWrite()));
    table.bind<commands::kToggleCommunityDefs, &Service::toggleCommunityDefs>(service, CommandPolicy::rightFromArgument(1));
    table.bind<commands::kToggleMalwareAnalytics, &Service::toggleMalwareAnalytics>(
        service, CommandPolicy::rightFromArgument(1));
    return service;
}

SettingsService::SettingsService(Paths paths, std::shared_ptr<ClientRelay> relay, SettingsSteps steps)
    : paths_(std::move(paths)), relay_(std::move(relay)), steps_(std::move(steps))
{
}

std::optional<Dictionary> SettingsService::settingsForUser(const std::optional<std::string>& user) const
{
    if (!user)
        return OVUtils::settingsForForcedOverride(paths_);
    std::optional<Dictionary> stored = OVUtils::settingsForUser(std::string_view(*user), paths_);
    if (!stored)
        return std::nullopt;
    // A client sees extra logging on only while the daemon itself has it on.
    if (!(stored->contains(kExtraLoggingForM1Key) && extraLogging()))
        stored->set(std::string(kExtraLoggingForM1Key), Value(false));
    return stored;
}

void SettingsService::writeSettings(const Dictionary& settings, const std::optional<std::string>& user,
                                    bool reconfigureVigrel, WriteReply reply)
{
    std::optional<Error> failure;
    if (auto written = OVUtils::writeSettings(settings, user ? std::optional<std::string_view>(*user) : std::nullopt,
                                              paths_);
        !written) {
        failure = std::move(written.error());
    } else {
        const bool extra = isOn(settings, kExtraLoggingForM1Key);
        // Set before the agent is told: if it reads its settings back while the flag is still off,
        // settingsForUser answers NO although the file now says on. There is one flag for the
        // whole daemon, so the last successful write decides it, whichever user it was for.
        setExtraLogging(extra);
        if (extra)
            log::log("{} {} extra logging on", kWriteOperation, __LINE__);
        else
            log::log("{} {} extra logging off", kWriteOperation, __LINE__);
        // The block can run after this call has returned, so it holds its own relay and name.
        // Dereferencing `user` relies on the store having failed a write without one.
        dispatch::mainQueue().async([relay = relay_, name = *user] {
            relay->send(ClientEventKind::PreferencesChanged, [&name](protocols::HelperRepliesProxy& agent) {
                return agent.reloadPreferencesCalledFromHelperTool(name);
            });
        });
    }
    // The steps are the daemon object's; each checks on the main queue that the object is still
    // there.
    dispatch::syncMain([this] { runStep(steps_.writeEngineExclusions); });
    // The reply tells the outcome of the store's write only; a client that has it cannot assume
    // that the schedules are rebuilt yet.
    reply(std::move(failure));
    dispatch::syncMain([this] { runStep(steps_.configureSchedules); });
    if (reconfigureVigrel)
        dispatch::syncMain([this] { runStep(steps_.configureVigrel); });
    // This is the key toggleMalwareAnalytics sets, so a settings write replaces the toggle:
    // switched on there, then written here with SUSendProfileInfo false, it ends up false.
    OVUtils::setGlobalPrefsValue(valueFor(settings, kSUSendProfileInfoKey), kSendMalwareAnalyticsKey, paths_);
}

void SettingsService::getSettingsForClient(std::optional<std::string> user,
                                           protocols::Reply<std::optional<Dictionary>> reply)
{
    reply.send(settingsForUser(user));
}

void SettingsService::writeSettingsForClient(Dictionary settings, std::optional<std::string> user,
                                             protocols::Reply<std::optional<Error>> reply)
{
    writeSettings(settings, user, true,
                  [reply = std::move(reply)](std::optional<Error> failure) mutable { reply.send(std::move(failure)); });
}

void SettingsService::setGlobalSwitch(std::string_view key, bool on) const
{
    // Off is stored as an explicit false; an empty optional would remove the key instead.
    OVUtils::setGlobalPrefsValue(std::optional<Value>(std::in_place, on), key, paths_);
}

void SettingsService::toggleCommunityDefs(bool enable, std::optional<Data>, protocols::Reply<std::optional<Error>> reply)
{
    setGlobalSwitch(kIncludeCommunityDBKey, enable);
    reply.send(std::nullopt);
}

void SettingsService::toggleMalwareAnalytics(bool enable, std::optional<Data>,
                                             protocols::Reply<std::optional<Error>> reply)
{
    setGlobalSwitch(kSendMalwareAnalyticsKey, enable);
    reply.send(std::nullopt);
}

}  // namespace ov
