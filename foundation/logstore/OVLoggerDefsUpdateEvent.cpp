/*
 * Renders a definitions update as one tab-separated line and lists what stops it from being saved.
 * Absent text prints as "(null)" and passes validation.
 */
#include "foundation/logstore/OVLoggerDefsUpdateEvent.h"

#include "foundation/data/DateDescription.h"
#include "foundation/logstore/OVLoggerRecordText.h"

#include <fmt/format.h>

namespace ov {

std::string OVLoggerDefsUpdateEvent::description() const
{
    // A missing duration prints as 0, so a running update reads "0s" with result 32767.
    return fmt::format("Update {}\t{}s\t{}\tOld Version: {}\tVersion: {}\tMessages: {}",
                       dateDescription(defsUpdateDate), defsUpdateDuration.value_or(0),
                       static_cast<int>(defsUpdateResult), logger_text::orNil(dbVersionBefore),
                       logger_text::orNil(dbVersionAfter), logger_text::orNil(notableMessages));
}

std::vector<std::string> validationFailures(const OVLoggerDefsUpdateEvent& event)
{
    std::vector<std::string> failures;
    if (event.logID < 1)
        failures.emplace_back(logger_text::kLogIDBelowOneMessage);
    return failures;
}

}  // namespace ov
