// Shows user notifications. The foundation decides what a notification holds
// (OVUtils::postToNotificationCenterWithTitle); a desktop program installs the backend that shows
// it on the desktop at start-up. Programs without a desktop install none, and their notifications
// are dropped. The installed backend is not owned: it must stay alive until it is uninstalled
// (install(nullptr)). install() and installed() may be called from any thread; deliver() is called
// on the posting thread.
#pragma once

#include "platform/plist/Value.h"

#include <optional>
#include <string>

namespace ov {

struct OVUserNotification {
    std::string title;
    std::string informativeText;
    std::optional<std::string> soundName;  // nullopt: no sound
    Dictionary userInfo;                   // {"ScanID": scan ID} when the notification names a scan
    bool hasActionButton = false;

    friend bool operator==(const OVUserNotification&, const OVUserNotification&) = default;
};

class OVUserNotificationBackend {
public:
    virtual ~OVUserNotificationBackend() = default;
    virtual void deliver(const OVUserNotification& notification) = 0;

    static void install(OVUserNotificationBackend* backend);
    static OVUserNotificationBackend* installed();
};

}  // namespace ov
