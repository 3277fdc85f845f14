// VigrelControlService: the commands of the on-access monitor: its scans of files and of the
// system, switching it off and on (each with its own right), its state, pausing and resuming it,
// and the Full Disk Access probe. Owned by the daemon object. The monitor answers none of them:
// its state is neither paused nor disabled, its scan requests are dropped, and every other
// command replies its own failure. Connection queues.
#pragma once

#include "helper-daemon/DaemonServices.h"
#include "platform/error/Error.h"
#include "platform/plist/Value.h"
#include "xpc/ProtocolCoding.h"

#include <optional>
#include <string>
#include <vector>

namespace ov {

class VigrelControlService final {
public:
    VigrelControlService() = default;
    VigrelControlService(const VigrelControlService&) = delete;
    VigrelControlService& operator=(const VigrelControlService&) = delete;

    void runScanForVigrelOnFiles(std::vector<std::string> paths);
    void runSystemScanFromVigrel();
    void disableVigrelAuthorization(std::optional<Data> authorization, protocols::Reply<std::optional<Error>> reply);
    void enableVigrelAuthorization(std::optional<Data> authorization, protocols::Reply<std::optional<Error>> reply);
    void getVigrelStatus(protocols::Reply<bool, bool> reply);
    void pauseVigrel(protocols::Reply<std::optional<Error>> reply);
    void resumeVigrel(protocols::Reply<std::optional<Error>> reply);
    void checkFullDiskAccessForPath(std::optional<std::string> homeFolder,
                                    protocols::Reply<bool, std::optional<Error>> reply);
};

}  // namespace ov
