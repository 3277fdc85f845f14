#include "helper-daemon/UninstallService.h"

#include "helper-daemon/DaemonCommandTable.h"
#include "platform/dispatch/MainQueueObject.h"
#include "xpc/HelperToolProtocol.h"

namespace ov {

namespace commands = protocols::helper_tool;

std::shared_ptr<UninstallService> makeUninstallService(const ServiceContext&, DaemonCommandTable& table)
{
    auto service = dispatch::makeMainQueueObject<UninstallService>();
    table.bind<commands::kUninstallRemoveSettings, &UninstallService::uninstallRemoveSettings>(
        service, CommandPolicy::rightFromArgument(1));
    return service;
}

void UninstallService::uninstallRemoveSettings(bool, std::optional<Data>, protocols::Reply<std::optional<Error>> reply)
{
    reply.send(Error{"OrvantaHelperTool.Uninstall", 1, "The product could not be uninstalled"});
}

}  // namespace ov
