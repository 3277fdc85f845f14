/*
 * Turns the settings model's two delegate calls into daemon commands by wrapping each model reply
 * in a handler that peels off the outer result. A failure to reach the daemon ends in the log,
 * while an answer goes on to the reply. A write's answer may itself carry an error, which is
 * passed on and not logged here. The reload function works in the opposite direction, from the
 * daemon's call-back to a new load.
 */
#include "foundation/settings/OVSettingsBridge.h"

#include "foundation/settings/OVPrefsController.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/Log.h"

#include <string>
#include <utility>

namespace ov {

void logErrorLine(const Error& error)
{
    log::log("error {} / {} ({})", error.domain, error.code, error.reason);
}

void OVSettingsBridge::getSettingsForUser(const std::optional<std::string>& user, SettingsReply reply)
{
    // The reply can only be moved, so the handler takes it over; it is mutable because calling the
    // reply needs non-const access.
    commands_.getSettingsForUser(user, [reply = std::move(reply)](
                                           OVSettingsCommands::Result<std::optional<Dictionary>> result) mutable {
        if (!result) {
            logErrorLine(result.error().error);
            return;
        }
        reply(std::move(*result));
    });
}

void OVSettingsBridge::writeSettings(const Dictionary& settings, const std::string& user, WriteReply reply)
{
    commands_.writeSettings(settings, user, [reply = std::move(reply)](
                                                OVSettingsCommands::Result<std::optional<Error>> result) mutable {
        if (!result) {
            const auto& failure = result.error();
            switch (failure.kind) {
            case OVSettingsCommands::FailureKind::Connect:
                log::log("connect error {}", failure.error.description());
                break;
            case OVSettingsCommands::FailureKind::Proxy:
                log::log("proxy error {}", failure.error.description());
                break;
            }
            logErrorLine(failure.error);
            return;
        }
        reply(std::move(*result));
    });
}

void reloadPreferencesCalledFromHelperTool(OVPrefsController& model, std::string_view user)
{
    dispatch::mainQueue().async([&model, user = std::string(user)] {
        // Checked inside the task because currentUser belongs to the main queue. It is empty until
        // a load has reached the user's file, so a named user does not match before then.
        if (user != model.currentUser())
            return;
        log::log("{} {}", "reloadPreferencesCalledFromHelperTool:", user);
        model.configureSettings();
    });
}

}  // namespace ov
