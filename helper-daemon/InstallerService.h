// InstallerService: the commands that put software in place with root rights: the scanning
// engine, the helper-tool updater and the UI helper agent. Owned by the daemon object. Each
// checks what it is given first: a missing path replies its own error, and anything else that is
// not verified replies its installer's failure and installs nothing. Connection queues; what
// changes the system runs on the installers' own serial queue.
#pragma once

#include "helper-daemon/DaemonServices.h"
#include "helper-daemon/EngineInstaller.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/error/Error.h"
#include "platform/paths/Paths.h"
#include "platform/security/codesign/ClientRequirement.h"
#include "xpc/ProtocolCoding.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace ov {

inline constexpr std::string_view kUpdateHelperToolUpdaterErrorDomain = "OrvantaHelperTool.UpdateHelperToolUpdater";
// The helper-tool updater: its file name and bundle identifier, and its units.
inline constexpr std::string_view kHelperToolUpdaterName = "OrvantaHelperToolUpdater";

class InstallerService final {
public:
    InstallerService(const ServiceContext& context, std::vector<TrustedSigner> codeSigners, EngineInstallSteps engine);
    InstallerService(const InstallerService&) = delete;
    InstallerService& operator=(const InstallerService&) = delete;

    // No path: code 9. Otherwise the engine installer's steps (EngineInstaller.h) on the
    // installers' own queue, the archive read with the caller's rights; one reply when they end.
    void installScanningEngineFromURL(const protocols::Caller& caller, std::optional<std::filesystem::path> archive,
                                      bool keepExistingDB, protocols::Reply<std::optional<Error>> reply);
    // The daemon's own signature and the new updater's must be valid (else code 4), the updater's
    // by a trusted team (else 5), and it must be the updater by file name and CFBundleIdentifier
    // (else 5). It is copied with the caller's rights into a root-only staging folder, checked
    // there, and renamed with its signature into the privileged helper tools folder, root's, mode
    // 0544, while the updater's service is stopped; its socket starts the new one. A failed copy,
    // rename or socket start answers 6. No path: NO and code 8. Runs on the installers' own
    // queue, one update at a time.
    void updateHelperToolUpdater(const protocols::Caller& caller, std::optional<std::filesystem::path> updater,
                                 protocols::Reply<bool, std::optional<Error>> reply);
    // The agent and its job file, checked and put in place by UIHelperInstaller on the
    // installers' queue; the reply comes a second after the install, when the agent is in place.
    void installUIHelperFromURL(const protocols::Caller& caller, std::optional<std::filesystem::path> application,
                                std::optional<std::filesystem::path> launchAgentPlist,
                                protocols::Reply<std::optional<Error>> reply);

private:
    // The engine installer's calls out, made to reach the main queue from the installers' queue.
    EngineInstallerHooks engineHooks() const;

    const Paths paths_;
    const std::shared_ptr<ClientRelay> relay_;
    const EngineInstallSteps engine_;
    const std::vector<TrustedSigner> codeSigners_;
    std::shared_ptr<dispatch::SerialQueue> queue_;
};

}  // namespace ov
