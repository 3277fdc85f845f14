#include "helper-daemon/VigrelControlService.h"

#include "helper-daemon/DaemonCommandTable.h"
#include "platform/dispatch/MainQueueObject.h"
#include "xpc/HelperToolProtocol.h"

namespace ov {

namespace {

namespace commands = protocols::helper_tool;

constexpr std::string_view kFullDiskAccessErrorDomain = "FDA Error";
constexpr std::int64_t kFullDiskAccessErrorCode = 121;

}  // namespace

std::shared_ptr<VigrelControlService> makeVigrelControlService(const ServiceContext&, DaemonCommandTable& table)
{
    auto service = dispatch::makeMainQueueObject<VigrelControlService>();
    using Service = VigrelControlService;
    using Policy = CommandPolicy;
    table.bind<commands::kRunScanForVigrelOnFiles, &Service::runScanForVigrelOnFiles>(service, Policy::codeRequirement());
    table.bind<commands::kRunSystemScanFromVigrel, &Service::runSystemScanFromVigrel>(service, Policy::codeRequirement());
    table.bind<commands::kDisableVigrelAuthorization, &Service::disableVigrelAuthorization>(
        service, Policy::rightFromArgument(0));
    table.bind<commands::kEnableVigrelAuthorization, &Service::enableVigrelAuthorization>(service,
                                                                                         Policy::rightFromArgument(0));
    table.bind<commands::kGetVigrelStatus, &Service::getVigrelStatus>(service, Policy::codeRequirement());
    table.bind<commands::kPauseVigrel, &Service::pauseVigrel>(service, Policy::codeRequirement());
    table.bind<commands::kResumeVigrel, &Service::resumeVigrel>(service, Policy::codeRequirement());
    table.bind<commands::kCheckFullDiskAccessForPath, &Service::checkFullDiskAccessForPath>(service,
                                                                                           Policy::codeRequirement());
    return service;
}

void VigrelControlService::runScanForVigrelOnFiles(std::vector<std::string>) {}

void VigrelControlService::runSystemScanFromVigrel() {}

void VigrelControlService::disableVigrelAuthorization(std::optional<Data>, protocols::Reply<std::optional<Error>> reply)
{
    reply.send(Error{"OrvantaHelperTool.DisableVigrel", 1, "The on-access monitor could not be disabled"});
}

void VigrelControlService::enableVigrelAuthorization(std::optional<Data>, protocols::Reply<std::optional<Error>> reply)
{
    reply.send(Error{"OrvantaHelperTool.EnableVigrel", 1, "The on-access monitor could not be enabled"});
}

void VigrelControlService::getVigrelStatus(protocols::Reply<bool, bool> reply)
{
    reply.send(false, false);
}

void VigrelControlService::pauseVigrel(protocols::Reply<std::optional<Error>> reply)
{
    reply.send(Error{"OrvantaHelperTool.PauseVigrel", 1, "The on-access monitor could not be paused"});
}

void VigrelControlService::resumeVigrel(protocols::Reply<std::optional<Error>> reply)
{
    reply.send(Error{"OrvantaHelperTool.ResumeVigrel", 1, "The on-access monitor could not be resumed"});
}

void VigrelControlService::checkFullDiskAccessForPath(std::optional<std::string> homeFolder,
                                                      protocols::Reply<bool, std::optional<Error>> reply)
{
    if (!homeFolder) {
        reply.send(false, Error{std::string(kFullDiskAccessErrorDomain), kFullDiskAccessErrorCode,
                                "No home directory provided for user."});
        return;
    }
    reply.send(false, Error{std::string(kFullDiskAccessErrorDomain), kFullDiskAccessErrorCode,
                            "Can't find any files for checking Full Disk Access."});
}

void setVigrelSystemScanInProgressOf(VigrelControlService&, bool)
{
    // The control service runs no monitor of its own: there is no mirror to set.
}

}  // namespace ov
