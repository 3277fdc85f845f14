#include "helper-daemon/InstallerService.h"

#include "helper-daemon/DaemonCommandTable.h"
#include "platform/dispatch/MainQueueObject.h"
#include "xpc/HelperToolProtocol.h"

namespace ov {

namespace {

namespace commands = protocols::helper_tool;

constexpr std::string_view kEngineInstallerErrorDomain = "OrvantaHelperTool.EngineInstaller";
constexpr std::string_view kUIHelperInstallerErrorDomain = "OrvantaHelperTool.UIHelperInstaller";

}  // namespace

std::shared_ptr<InstallerService> makeInstallerService(const ServiceContext&, DaemonCommandTable& table)
{
    auto service = dispatch::makeMainQueueObject<InstallerService>();
    using Service = InstallerService;
    table.bind<commands::kInstallScanningEngineFromURL, &Service::installScanningEngineFromURL>(
        service, CommandPolicy::codeRequirement());
    table.bind<commands::kUpdateHelperToolUpdater, &Service::updateHelperToolUpdater>(service,
                                                                                     CommandPolicy::codeRequirement());
    table.bind<commands::kInstallUIHelperFromURL, &Service::installUIHelperFromURL>(service,
                                                                                   CommandPolicy::codeRequirement());
    return service;
}

void InstallerService::installScanningEngineFromURL(std::optional<std::filesystem::path> archive, bool,
                                                    protocols::Reply<std::optional<Error>> reply)
{
    if (!archive) {
        reply.send(Error{std::string(kEngineInstallerErrorDomain), 9, "Install called with no path to engine archive"});
        return;
    }
    reply.send(Error{std::string(kEngineInstallerErrorDomain), 8, "The scanning engine could not be installed"});
}

void InstallerService::updateHelperToolUpdater(std::optional<std::filesystem::path>,
                                               protocols::Reply<bool, std::optional<Error>> reply)
{
    // Nothing is installed that is not verified.
    reply.send(false, Error{"OrvantaHelperTool.UpdateHelperToolUpdater", 4, "New helper tool updater is not signed properly"});
}

void InstallerService::installUIHelperFromURL(std::optional<std::filesystem::path> application,
                                              std::optional<std::filesystem::path> launchAgentPlist,
                                              protocols::Reply<std::optional<Error>> reply)
{
    if (!application || !launchAgentPlist) {
        reply.send(Error{std::string(kUIHelperInstallerErrorDomain), 13, "Install called with no path to UI Helper app"});
        return;
    }
    reply.send(Error{std::string(kUIHelperInstallerErrorDomain), 11, "New UI Helper app is not signed properly"});
}

}  // namespace ov
