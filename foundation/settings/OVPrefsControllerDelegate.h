// OVPrefsControllerDelegate: how the settings model reaches the stored settings. The desktop
// programs implement it by forwarding both calls to the helper daemon (OVSettingsBridge); the
// model calls it on the main queue and takes the replies on any thread.
//
// A reply may never come (a daemon that cannot be reached); the model then stays as it was.
#pragma once

#include "platform/error/Error.h"
#include "platform/plist/Value.h"

#include <functional>
#include <optional>
#include <string>

namespace ov {

class OVPrefsControllerDelegate {
public:
    // The stored dictionary, or nullopt when there is none.
    using SettingsReply = std::move_only_function<void(std::optional<Dictionary> settings)>;
    // nullopt on success, else the error of the write.
    using WriteReply = std::move_only_function<void(std::optional<Error> error)>;

    virtual ~OVPrefsControllerDelegate() = default;

    // A user's stored settings; a nil user asks for the forced settings (not the same as "", which
    // names no user and is refused).
    virtual void getSettingsForUser(const std::optional<std::string>& user, SettingsReply reply) = 0;
    // Replaces the user's stored settings with `settings`.
    virtual void writeSettings(const Dictionary& settings, const std::string& user, WriteReply reply) = 0;
};

}  // namespace ov
