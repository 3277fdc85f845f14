/*
 * Covers both ends of a three-command protocol: the export function ties each command constant to
 * a member of the target, and the proxy sends the same constants over its connection. Sharing the
 * constants keeps the two ends in step.
 */
#include "xpc/HelperToolUpdaterProtocol.h"

namespace ov::protocols {

using namespace helper_tool_updater;
using Target = HelperToolUpdaterProtocol;

xpc::Exports exportHelperToolUpdaterProtocol(HelperToolUpdaterProtocol& target, Caller caller)
{
    xpc::Exports exports;
    // Every command needs its own bind before the table is returned; one left out would have no
    // handler here.
    bind<kConnectWithEndpoint, &Target::connectWithEndpoint>(exports, target, caller);
    bind<kGetVersion, &Target::getVersion>(exports, target, caller);
    bind<kUpdateHelperTool, &Target::updateHelperTool>(exports, target, caller);
    return exports;
}

void HelperToolUpdaterProxy::connectWithEndpoint(Answer<xpc::Endpoint> onAnswer)
{
    call<kConnectWithEndpoint>(connection_, std::move(onAnswer));
}
void HelperToolUpdaterProxy::getVersion(Answer<std::string> onAnswer)
{
    call<kGetVersion>(connection_, std::move(onAnswer));
}
void HelperToolUpdaterProxy::updateHelperTool(std::optional<std::filesystem::path> newHelperTool,
                                              Answer<bool, std::optional<ov::Error>> onAnswer)
{
    call<kUpdateHelperTool>(connection_, std::move(onAnswer), std::move(newHelperTool));
}

}  // namespace ov::protocols
