// One detected item in the scan-log store; it points to its scan by scanEventID only. Plain value
// type; any thread. Required strings are optional here so that a missing one can be refused at
// save time (see validationFailures).
#pragma once

#include "platform/plist/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ov {

struct OVLoggerInfectedItem {
    std::optional<std::string> infectedItemID;     // required; the detected item's identifier
    Date detectionDate;                            // when the record was inserted
    std::optional<std::string> currentPath;        // required; its quarantine path after a move
    std::optional<std::string> originalPath;       // required; where it was found
    std::int16_t currentState = 0;
    std::optional<std::string> displayName;        // required
    std::optional<std::string> infectionName;      // required
    std::int16_t infectionSeverity = 0;            // never set by a write operation
    std::int64_t scanEventID = 0;                  // logID of the scan that found it
    std::optional<std::string> systemInfectionID;  // the system-scan rule, for system infections

    friend bool operator==(const OVLoggerInfectedItem&, const OVLoggerInfectedItem&) = default;

    // "<infectedItemID>\t<currentState>\t<currentPath>\t<originalPath>"
    std::string description() const;
};

std::vector<std::string> validationFailures(const OVLoggerInfectedItem& item);

}  // namespace ov
