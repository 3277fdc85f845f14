/*
 * Answers which authorization right a protocol selector needs, reading both the lookup and the
 * enumeration from one table so that a new row reaches both.
 */
#include "helper-updater/CommonForPHTUpdater.h"

#include "xpc/HelperToolUpdaterProtocol.h"

namespace ov {

const std::map<std::string, UpdaterRight, std::less<>>& CommonForPHTUpdater::commandInfo()
{
    // Built on the first call; the language makes concurrent first calls wait for it, and the
    // returned reference stays valid afterwards.
    static const std::map<std::string, UpdaterRight, std::less<>> table = {
        {std::string(protocols::helper_tool_updater::kUpdateHelperTool.selector),
         {"OrvantaHelperToolUpdater.UpdateHelperTool", "allow", "Orvanta is trying to update its helper tool."}},
    };
    return table;
}

std::optional<std::string> CommonForPHTUpdater::authorizationRightForCommand(std::string_view selector)
{
    const auto& table = commandInfo();
    // The map's transparent std::less<> lets a string_view be looked up without building a
    // std::string.
    const auto found = table.find(selector);
    if (found == table.end())
        return std::nullopt;
    return found->second.authRightName;
}

void CommonForPHTUpdater::enumerateRights(
    const std::function<void(std::string_view name, std::string_view rule, std::string_view description)>& visit)
{
    for (const auto& [selector, right] : commandInfo())
        visit(right.authRightName, right.authRightDefault, right.authRightDescription);
}

}  // namespace ov
