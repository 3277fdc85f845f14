// UninstallService: uninstallRemoveSettings:authorization:withReply:, for a caller granted the
// right OrvantaHelperTool.Uninstall (its row asks for it). Owned by the daemon object. The product
// stays installed: the reply is OrvantaHelperTool.Uninstall code 1. Connection queues.
#pragma once

#include "helper-daemon/DaemonServices.h"
#include "platform/error/Error.h"
#include "platform/plist/Value.h"
#include "xpc/ProtocolCoding.h"

#include <optional>

namespace ov {

class UninstallService final {
public:
    UninstallService() = default;
    UninstallService(const UninstallService&) = delete;
    UninstallService& operator=(const UninstallService&) = delete;

    void uninstallRemoveSettings(bool removeSettings, std::optional<Data> authorization,
                                 protocols::Reply<std::optional<Error>> reply);
};

}  // namespace ov
