#include "helper-daemon/SettingsService.h"

#include "foundation/OVSettingsKeys.h"
#include "foundation/OVUtils.h"
#include "helper-daemon/HelperTool.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/Log.h"
#include "platform/session/UserDatabase.h"


#include <cerrno>
#include <vector>

namespace ov {
namespace {

using protocols::Caller;
namespace commands = protocols::helper_tool;

constexpr std::string_view kWriteOperation = "writeSettings:forUser:andReconfigureVigrel:withReply:";

// A boolean setting as the store reads one: a boolean, or a number that is not zero.
bool isOn(const Dictionary& settings, std::string_view key)
{
    if (auto on = settings.boolFor(key))
        return *on;
    if (auto number = settings.integerFor(key))
        return *number != 0;
    return false;
}

std::optional<Value> valueFor(const Dictionary& settings, std::string_view key)
{
    const Value* value = settings.find(key);
    return value ? std::optional<Value>(*value) : std::nullopt;
}

void runHook(const std::function<void(HelperTool&)>& hook, HelperTool& tool)
{
    if (hook)
        hook(tool);
}

Error unableToWrite()
{
    return Error{std::string(kWriteSettingsErrorDomain), static_cast<std::int64_t>(WriteSettingsErrorCode::UnableToWrite),
                 std::string(kUnableToWriteSettingsReason)};
}

}  // namespace

SettingsService::SettingsService(HelperTool& tool, const Paths& paths, const HelperToolHooks& hooks)
    : tool_(tool), paths_(paths), hooks_(hooks)
{
}

std::string SettingsService::userNameOf(uid_t uid)
{
    const auto user = session::userWithUid(uid);
    return user && !user->name.empty() ? user->name : std::to_string(uid);
}

bool SettingsService::mayUseSettingsOf(const xpc::PeerIdentity& caller, const std::optional<std::string>& user)
{
    if (!user || caller.uid == 0)
        return true;
    // An unknown uid (the peer's credentials could not be read) owns no user.
    if (caller.uid == static_cast<uid_t>(-1))
        return false;
    return *user == userNameOf(caller.uid);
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
        setExtraLogging(extra);
        if (extra)
            log::log("{} {} extra logging on", kWriteOperation, __LINE__);
        else
            log::log("{} {} extra logging off", kWriteOperation, __LINE__);
        // The tool lives as long as the process.
        dispatch::mainQueue().async([&tool = tool_, name = *user] {
            tool.sendToClients({StoredClientKind::MenuItem}, [&name](protocols::HelperRepliesProxy& agent) {
                return agent.reloadPreferencesCalledFromHelperTool(name);
            });
        });
    }
    dispatch::syncMain([this] { runHook(hooks_.writeEngineExclusions, tool_); });
    reply(std::move(failure));
    dispatch::syncMain([this] { runHook(hooks_.configureSchedules, tool_); });
    if (reconfigureVigrel)
        dispatch::syncMain([this] { runHook(hooks_.configureVigrel, tool_); });
    OVUtils::setGlobalPrefsValue(valueFor(settings, kSUSendProfileInfoKey), kSendMalwareAnalyticsKey, paths_);
}

void SettingsService::getSettingsForClient(const Caller& caller, const std::optional<std::string>& user,
                                           protocols::Reply<std::optional<Dictionary>> reply) const
{
    if (!mayUseSettingsOf(caller.peer, user)) {
        // The name is the caller's text: it is not logged.
        log::log("{} refused: uid {} asked for another user's settings", commands::kGetSettingsForUser.selector,
                 caller.peer.uid);
        reply.send(std::nullopt);
        return;
    }
    reply.send(settingsForUser(user));
}

void SettingsService::writeSettingsForClient(const Caller& caller, const Dictionary& settings,
                                             const std::optional<std::string>& user, protocols::ErrorReply reply)
{
    if (!mayUseSettingsOf(caller.peer, user)) {
        log::log("{} refused: uid {} tried to write another user's settings", commands::kWriteSettings.selector,
                 caller.peer.uid);
        reply.send(unableToWrite());
        return;
    }
    writeSettings(settings, user, true,
                  [reply = std::move(reply)](std::optional<Error> failure) mutable { reply.send(std::move(failure)); });
}

void SettingsService::toggleCommunityDefs(const Caller& caller, bool enable, const std::optional<Data>& authorization,
                                          protocols::ErrorReply reply)
{
    if (auto refused = tool_.checkAuthorization(caller, authorization, commands::kToggleCommunityDefs.selector)) {
        reply.send(std::move(refused));
        return;
    }
    OVUtils::setGlobalPrefsValue(Value(enable), kIncludeCommunityDBKey, paths_);
    reply.send(std::nullopt);
}

void SettingsService::toggleMalwareAnalytics(const Caller& caller, bool enable,
                                             const std::optional<Data>& authorization, protocols::ErrorReply reply)
{
    if (auto refused = tool_.checkAuthorization(caller, authorization, commands::kToggleMalwareAnalytics.selector)) {
        reply.send(std::move(refused));
        return;
    }
    OVUtils::setGlobalPrefsValue(Value(enable), kSendMalwareAnalyticsKey, paths_);
    reply.send(std::nullopt);
}

}  // namespace ov
