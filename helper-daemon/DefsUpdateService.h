// DefsUpdateService: the daemon's definitions updates. It hands the update commands to the
// daemon's one OVDefsUpdater, one update at a time, and relays the updater's progress and outcome
// to the connected clients.
#pragma once

#include "platform/paths/Paths.h"
#include "xpc/HelperToolProtocol.h"

#include <string>

namespace ov {

class HelperTool;

class DefsUpdateService final {
public:
    DefsUpdateService(HelperTool& tool, const Paths& paths);
    ~DefsUpdateService();
    DefsUpdateService(const DefsUpdateService&) = delete;
    DefsUpdateService& operator=(const DefsUpdateService&) = delete;

    // ---- the commands (connection queues) ----
    void updateVirusDefsRemoveOldDefsFirst(const protocols::Caller& caller, bool removeOldDefsFirst,
                                           protocols::DefsUpdateReply reply);
    void updateDatabaseManuallyFromFile(const protocols::Caller& caller, std::string containerPath,
                                        protocols::DefsUpdateReply reply);
    void stopUpdatingVirusDefs(const protocols::Caller& caller);

private:
    HelperTool& tool_;
    const Paths paths_;
};

}  // namespace ov
