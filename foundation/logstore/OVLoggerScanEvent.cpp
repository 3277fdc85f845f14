/*
 * Renders a scan as one tab-separated line and lists what stops it from being saved.
 */
#include "foundation/logstore/OVLoggerScanEvent.h"

#include "foundation/data/DateDescription.h"
#include "foundation/logstore/OVLoggerRecordText.h"

#include <fmt/format.h>

namespace ov {

std::string OVLoggerScanEvent::description() const
{
    return fmt::format("Scan {}\t{}\t{}\t{}\t{}", logID, dateDescription(scanDate), scanDuration.value_or(0),
                       static_cast<int>(scanResult), logger_text::orNil(scannedItemPath));
}

std::vector<std::string> validationFailures(const OVLoggerScanEvent& event)
{
    std::vector<std::string> failures;
    // The checks don't stop at the first failure: log ID 0 with no path and no version gives three
    // messages, in this order.
    if (event.logID < 1)
        failures.emplace_back(logger_text::kLogIDBelowOneMessage);
    // An empty path is accepted; an absent one is not.
    if (!event.scannedItemPath)
        failures.push_back(logger_text::missingValueMessage("scannedItemPath"));
    if (!event.versionOfOrvanta)
        failures.push_back(logger_text::missingValueMessage("versionOfOrvanta"));
    return failures;
}

}  // namespace ov
