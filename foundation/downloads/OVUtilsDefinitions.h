// OVUtilsDefinitions: the definitions file, configuration profiles and user notifications of
// OVUtils (its facade, foundation/OVUtils.h, is the name callers use). Any thread; nothing kept
// between calls.
#pragma once

#include "foundation/downloads/OVDefinitionsFile.h"
#include "platform/error/Error.h"
#include "platform/plist/Value.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

class OVUtilsDefinitions {
public:
    // True when the definitions file and its signature file both exist and the signature holds.
    static bool plistDefsFileIsValid();
    static bool plistDefsFileIsValid(const OVDefinitionsFile& definitions);

    // The definitions dictionary: the file is read once, its signature checked over those bytes,
    // and the same bytes deciphered and parsed. nullopt (and one log line) when the file or its
    // signature is missing, the signature does not hold, or the file does not decipher to a
    // dictionary. Nothing is cached: read it once per task.
    static std::optional<Dictionary> getPlistDefsFile();
    static std::optional<Dictionary> getPlistDefsFile(const OVDefinitionsFile& definitions);
    // The same with the reason of a failure, not logged.
    [[nodiscard]] static Expected<Dictionary> readPlistDefsFile(const OVDefinitionsFile& definitions);

    // Linux has no configuration profiles, so the listing is always nullopt ("none installed").
    static std::optional<std::vector<std::string>> getInstalledProfiles();

    // Shows a notification through the installed OVUserNotificationBackend (none: dropped). Without
    // a message nothing happens. A scan ID goes into the user info as {"ScanID": id}; only the
    // scan ID "System" gets an action button. No sound name: no sound.
    static void postToNotificationCenterWithTitle(std::string_view title, std::optional<std::string_view> message,
                                                  std::optional<std::string_view> soundName,
                                                  std::optional<std::string_view> scanID);
};

}  // namespace ov
