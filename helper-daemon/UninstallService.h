// UninstallService: uninstallRemoveSettings:authorization:withReply:, for a caller granted the
// right OrvantaHelperTool.Uninstall (its row asks for it, so a refused or malformed form stops the
// command before anything is stopped). It removes the whole product in a fixed order and keeps
// the global settings, the logs and the quarantine (and the per-user settings unless asked):
//   1. on the main queue: the on-access monitor off for all users, a running definitions update
//      stopped, every scan stopped;
//   2. on the uninstaller's own queue: the UI helper agent stopped in every running user manager;
//      each user's uninstall watcher entry unlinked (below the home, no link followed; failures
//      ignored); the agent's job file removed (a failure ends the uninstall); Settings/Users when
//      asked (a failure is remembered); the engine's unit stopped and disabled, its unit file and
//      the engine folder removed (the folder's failure, else the remembered one, ends it); the
//      updater's units stopped and disabled, then the updater with its signature, its units, the
//      daemon's units and the daemon with its signature removed in that order (the first failure
//      ends it); the main application's processes killed by executable path, then the main
//      application, the command-line program and the product's polkit actions removed (failures
//      ignored);
//   3. the reply: nil, or the file system's error (its domain and code) of the step that ended it;
//   4. after a complete run only, once the reply is on its way: the daemon's units disabled and
//      stopped, and the daemon ends.
// Owned by the daemon object. Connection queues; the removals never run on the main queue.
#pragma once

#include "helper-daemon/DaemonServices.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/error/Error.h"
#include "platform/paths/Paths.h"
#include "platform/plist/Value.h"
#include "xpc/ProtocolCoding.h"

#include <memory>
#include <optional>

namespace ov {

class UninstallService final {
public:
    UninstallService(Paths paths, UninstallSteps steps);
    UninstallService(const UninstallService&) = delete;
    UninstallService& operator=(const UninstallService&) = delete;

    void uninstallRemoveSettings(const protocols::Caller& caller, bool removeSettings,
                                 std::optional<Data> authorization, protocols::Reply<std::optional<Error>> reply);

private:
    const Paths paths_;
    const UninstallSteps steps_;
    std::shared_ptr<dispatch::SerialQueue> queue_;
};

}  // namespace ov
