// One scan in the scan-log store (an on-access scan only when it found malware). Plain value
// type; any thread. Required strings are optional here because a record may be built without
// them; the store refuses such a record when it saves (see validationFailures).
#pragma once

#include "platform/plist/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ov {

inline constexpr std::int16_t kScanResultRunning = 32767;

struct OVLoggerScanEvent {
    Date scanDate;                                // when the scan started
    std::int64_t logID = 0;                       // must be greater than 0
    std::optional<std::string> pathToScanLog;     // always written as ""
    std::int16_t scanResult = kScanResultRunning; // 0 clean, 1 malware found, else an engine status
    std::optional<std::int64_t> scanDuration;     // seconds
    std::optional<std::string> scannedItemPath;   // required
    std::optional<std::string> versionOfOrvanta;  // required
    bool isVigrel = false;                        // run by the on-access monitor

    friend bool operator==(const OVLoggerScanEvent&, const OVLoggerScanEvent&) = default;

    // "Scan <logID>\t<scanDate>\t<scanDuration>\t<scanResult>\t<scannedItemPath>"
    std::string description() const;
};

// The validation messages of the record; empty when the store may save it.
std::vector<std::string> validationFailures(const OVLoggerScanEvent& event);

}  // namespace ov
