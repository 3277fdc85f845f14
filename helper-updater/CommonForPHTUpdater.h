// CommonForPHTUpdater: the updater's table of rights, one row per command of
// HelperToolUpdaterProtocol, built once and then read-only (any thread). The desktop program links
// the same table. On this system a right is a polkit action of the product's installed policy.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ov {

struct UpdaterRight {
    std::string authRightName;
    std::string authRightDefault;
    std::string authRightDescription;
};

class CommonForPHTUpdater {
public:
    // The table: selector name -> its right.
    static const std::map<std::string, UpdaterRight, std::less<>>& commandInfo();
    // The right's name for `selector`; nullopt for an unknown selector.
    static std::optional<std::string> authorizationRightForCommand(std::string_view selector);
    // Calls `visit` once per row with its name, default rule and description.
    static void enumerateRights(
        const std::function<void(std::string_view name, std::string_view rule, std::string_view description)>& visit);
};

}  // namespace ov
