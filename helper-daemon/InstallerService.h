// InstallerService: the commands that put software in place with root rights: the scanning
// engine, the helper-tool updater and the UI helper agent. Owned by the daemon object. Each
// checks what it is given first: a missing path replies its own error, and anything else that is
// not verified replies its installer's failure and installs nothing. Connection queues.
#pragma once

#include "helper-daemon/DaemonServices.h"
#include "platform/error/Error.h"
#include "xpc/ProtocolCoding.h"

#include <filesystem>
#include <optional>

namespace ov {

class InstallerService final {
public:
    InstallerService() = default;
    InstallerService(const InstallerService&) = delete;
    InstallerService& operator=(const InstallerService&) = delete;

    void installScanningEngineFromURL(std::optional<std::filesystem::path> archive, bool keepExistingDB,
                                      protocols::Reply<std::optional<Error>> reply);
    void updateHelperToolUpdater(std::optional<std::filesystem::path> updater,
                                 protocols::Reply<bool, std::optional<Error>> reply);
    void installUIHelperFromURL(std::optional<std::filesystem::path> application,
                                std::optional<std::filesystem::path> launchAgentPlist,
                                protocols::Reply<std::optional<Error>> reply);
};

}  // namespace ov
