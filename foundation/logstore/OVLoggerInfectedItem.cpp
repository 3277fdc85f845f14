/*
 * Renders an infected item as one tab-separated line and lists the required strings it lacks.
 */
#include "foundation/logstore/OVLoggerInfectedItem.h"

#include "foundation/logstore/OVLoggerRecordText.h"

#include <fmt/format.h>

namespace ov {

std::string OVLoggerInfectedItem::description() const
{
    return fmt::format("{}\t{}\t{}\t{}", logger_text::orNil(infectedItemID), static_cast<int>(currentState),
                       logger_text::orNil(currentPath), logger_text::orNil(originalPath));
}

std::vector<std::string> validationFailures(const OVLoggerInfectedItem& item)
{
    std::vector<std::string> failures;
    // Adds one message per absent value, in the order of the calls below. An empty string counts
    // as present, so an item with currentPath "" passes that check.
    auto require = [&](const std::optional<std::string>& value, std::string_view name) {
        if (!value)
            failures.push_back(logger_text::missingValueMessage(name));
    };
    require(item.infectedItemID, "infectedItemID");
    require(item.currentPath, "currentPath");
    require(item.originalPath, "originalPath");
    require(item.displayName, "displayName");
    require(item.infectionName, "infectionName");
    return failures;
}

}  // namespace ov
