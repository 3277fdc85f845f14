// OVSettingsBridge: the settings model's delegate in a desktop program. It forwards both delegate
// calls to the helper daemon through OVSettingsCommands and hands the daemon's answer to the
// model's reply unchanged, on the thread it arrives on. When the command cannot reach the daemon,
// the failure is logged and the model's reply is not called (the model then keeps what it has).
// Any thread; it keeps no state. The commands object is not owned and must outlive the bridge.
#pragma once

#include "foundation/settings/OVPrefsControllerDelegate.h"
#include "foundation/settings/OVSettingsCommands.h"

#include <string_view>

namespace ov {

class OVPrefsController;

class OVSettingsBridge final : public OVPrefsControllerDelegate {
public:
    explicit OVSettingsBridge(OVSettingsCommands& commands) : commands_(commands) {}

    void getSettingsForUser(const std::optional<std::string>& user, SettingsReply reply) override;
    void writeSettings(const Dictionary& settings, const std::string& user, WriteReply reply) override;

private:
    OVSettingsCommands& commands_;
};

// The daemon's call-back after a successful settings write (reloadPreferencesCalledFromHelperTool:),
// as the per-user agent handles it: when `user` is the model's currentUser, it logs the call and
// reloads the model; otherwise it does nothing. Any thread: the comparison and the reload run on
// the main queue. The model must outlive the queued task (the shared model always does).
void reloadPreferencesCalledFromHelperTool(OVPrefsController& model, std::string_view user);

// The line a desktop program logs for a daemon error: "error <domain> / <code> (<reason>)".
void logErrorLine(const Error& error);

}  // namespace ov
