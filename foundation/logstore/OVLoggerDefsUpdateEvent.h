// One definitions update in the scan-log store. Plain value type; any thread.
#pragma once

#include "platform/plist/Value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ov {

inline constexpr std::int16_t kDefsUpdateResultRunning = 32767;

struct OVLoggerDefsUpdateEvent {
    std::int64_t logID = 0;                                // must be greater than 0
    Date defsUpdateDate;                                   // when the update started
    std::int16_t defsUpdateResult = kDefsUpdateResultRunning;  // 1 updated, 0 up to date, else an error
    std::optional<std::int64_t> defsUpdateDuration;        // seconds
    std::optional<std::string> dbVersionBefore;
    std::optional<std::string> dbVersionAfter;
    std::optional<std::string> notableMessages;            // the update run's log lines

    friend bool operator==(const OVLoggerDefsUpdateEvent&, const OVLoggerDefsUpdateEvent&) = default;

    // "Update <date>\t<duration>s\t<result>\tOld Version: <before>\tVersion: <after>\tMessages: <messages>"
    std::string description() const;
};

std::vector<std::string> validationFailures(const OVLoggerDefsUpdateEvent& event);

}  // namespace ov
