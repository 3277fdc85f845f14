#include "helper-daemon/SystemScanService.h"

#include "helper-daemon/DaemonCommandTable.h"
#include "platform/dispatch/MainQueueObject.h"
#include "platform/log/Log.h"
#include "xpc/HelperToolProtocol.h"

namespace ov {

namespace commands = protocols::helper_tool;

std::shared_ptr<SystemScanService> makeSystemScanService(const ServiceContext&, DaemonCommandTable& table)
{
    auto service = dispatch::makeMainQueueObject<SystemScanService>();
    using Service = SystemScanService;
    table.bind<commands::kRunSystemScanFromCallerApp, &Service::runSystemScanFromCallerApp>(
        service, CommandPolicy::codeRequirement());
    table.bind<commands::kDeleteSystemInfectionID, &Service::deleteSystemInfectionID>(service,
                                                                                     CommandPolicy::codeRequirement());
    return service;
}

void SystemScanService::runSystemScanFromCallerApp(std::string callerApp)
{
    log::log("{} from {}: the system scan does not start", commands::kRunSystemScanFromCallerApp.selector,
             log::loggable(callerApp));
}

void SystemScanService::deleteSystemInfectionID(std::int64_t, protocols::Reply<std::optional<Error>> reply)
{
    reply.send(Error{"OrvantaHelperTool.DeleteInfection", 1, "The system infection could not be removed"});
}

}  // namespace ov
