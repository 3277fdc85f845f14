// ov-polkit-policy: writes the product's polkit .policy file, one action per right of the
// command table, plus the administration action (kAdministerRightName).
//
//   ov-polkit-policy --vendor NAME --output FILE
//
// A build step of the command table: the rights it declares are the product's own.
#include "foundation/commands/Common.h"
#include "platform/files/AtomicFile.h"
#include "platform/security/authorization/Polkit.h"

#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <string_view>

int main(int argc, char** argv)
{
    std::string vendor;
    std::filesystem::path output;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view option = argv[i];
        if (option == "--vendor")
            vendor = argv[i + 1];
        else if (option == "--output")
            output = argv[i + 1];
    }
    if (vendor.empty() || output.empty() || argc != 5) {
        fmt::print(stderr, "usage: ov-polkit-policy --vendor NAME --output FILE\n");
        return 2;
    }
    std::vector<ov::authorization::PolkitAction> actions;
    ov::Common::enumerateRightsUsingBlock([&](std::string_view name, std::string_view rule, std::string_view prompt) {
        actions.push_back({std::string(name), std::string(rule), std::string(prompt)});
    });
    actions.push_back({std::string(ov::kAdministerRightName), std::string(ov::authorization::kRuleAuthenticateAdmin),
                       std::string(ov::kAdministerRightPrompt)});
    auto policy = ov::authorization::makePolkitPolicy(vendor, actions);
    if (!policy) {
        fmt::print(stderr, "ov-polkit-policy: {}\n", policy.error().reason);
        return 1;
    }
    if (auto written = ov::writeFileAtomically(output, *policy, 0644); !written) {
        fmt::print(stderr, "ov-polkit-policy: {}\n", written.error().reason);
        return 1;
    }
    return 0;
}
