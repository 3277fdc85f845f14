/*
 * Keeps one backend pointer for the whole process in an atomic, so install() and installed() may
 * run on different threads; it is null until a backend is installed.
 */
#include "foundation/downloads/OVUserNotificationBackend.h"

#include <atomic>

namespace ov {
namespace {

std::atomic<OVUserNotificationBackend*>& installedBackend()
{
    static std::atomic<OVUserNotificationBackend*> backend{nullptr};
    return backend;
}

}  // namespace

void OVUserNotificationBackend::install(OVUserNotificationBackend* backend)
{
    installedBackend().store(backend);
}

OVUserNotificationBackend* OVUserNotificationBackend::installed()
{
    return installedBackend().load();
}

}  // namespace ov
