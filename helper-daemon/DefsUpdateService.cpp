#include "helper-daemon/DefsUpdateService.h"

#include "helper-daemon/HelperTool.h"
#include "platform/log/Log.h"

namespace ov {

DefsUpdateService::DefsUpdateService(HelperTool& tool, const Paths& paths) : tool_(tool), paths_(paths) {}

DefsUpdateService::~DefsUpdateService() = default;

void DefsUpdateService::updateVirusDefsRemoveOldDefsFirst(const protocols::Caller&, bool,
                                                          protocols::DefsUpdateReply reply)
{
    // The reply of a failed update: its error, status 3 and the installed version.
    log::log("{} is not available in this build", protocols::helper_tool::kUpdateVirusDefsRemoveOldDefsFirst.selector);
    reply.send(Error{"OrvantaHelperTool.DefsUpdater", 3, "Updating the definitions is not available in this build"}, 3,
               tool_.hooks_.definitionsVersion ? tool_.hooks_.definitionsVersion() : std::string("0.0"));
}

void DefsUpdateService::updateDatabaseManuallyFromFile(const protocols::Caller&, std::string,
                                                       protocols::DefsUpdateReply reply)
{
    log::log("{} is not available in this build", protocols::helper_tool::kUpdateDatabaseManuallyFromFile.selector);
    reply.send(Error{"OrvantaHelperTool.DefsUpdater", 3, "Installing a definitions container is not available in this build"},
               3, tool_.hooks_.definitionsVersion ? tool_.hooks_.definitionsVersion() : std::string("0.0"));
}

void DefsUpdateService::stopUpdatingVirusDefs(const protocols::Caller&)
{
    log::log("{} is not available in this build", protocols::helper_tool::kStopUpdatingVirusDefs.selector);
}

}  // namespace ov
