/*
 * Keeps rights in a map and lets planted failures override it. Each access looks for a failure
 * under the name first, so a planted status wins even when the right is stored.
 */
#include "platform/security/authorization/InMemoryRightsDatabase.h"

#include <fmt/format.h>

namespace ov::authorization {

Expected<std::optional<RightDefinition>> InMemoryRightsDatabase::getRight(std::string_view name) const
{
    if (auto failure = getFailures_.find(name); failure != getFailures_.end())
        return fail(std::string(kAuthorizationErrorDomain), failure->second,
                    fmt::format("Could not read the right {}.", name));
    auto right = rights_.find(name);
    // An absent right is a success with an empty optional, not an error.
    if (right == rights_.end())
        return std::nullopt;
    return right->second;
}

Expected<void> InMemoryRightsDatabase::setRight(std::string_view name, const RightDefinition& definition)
{
    if (auto failure = setFailures_.find(name); failure != setFailures_.end())
        return fail(std::string(kAuthorizationErrorDomain), failure->second,
                    fmt::format("Could not write the right {}.", name));
    // Replaces the whole definition if the name is already present.
    rights_.insert_or_assign(std::string(name), definition);
    return {};
}

void InMemoryRightsDatabase::failGetRightForTesting(std::string name, std::int64_t status)
{
    // The failure lasts as long as the object; planting again only replaces the status.
    getFailures_.insert_or_assign(std::move(name), status);
}

void InMemoryRightsDatabase::failSetRightForTesting(std::string name, std::int64_t status)
{
    setFailures_.insert_or_assign(std::move(name), status);
}

}  // namespace ov::authorization
