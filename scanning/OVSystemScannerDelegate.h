// What an OVSystemScanner tells its owner about a system scan. The owner (the helper daemon)
// implements every operation. Progress comes from the scan's background queue; detections and the
// results come on the main queue, the results last: after systemScanFinishedWithResults the scanner
// sends nothing more for that scan.
#pragma once

#include "platform/plist/Value.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ov {

class OVSystemScannerDelegate {
public:
    virtual ~OVSystemScannerDelegate() = default;

    // systemScanFinishedWithResults:isVigrel: the run is over. nullopt: the definitions could not be
    // read (or hold none); an empty dictionary: nothing was found; otherwise exactly the keys
    // "LoggerScanEventID", "FoundInfections" and "InfectedUUIDsForPaths".
    virtual void systemScanFinishedWithResults(const std::optional<Dictionary>& results, bool isVigrel) = 0;
    // updateProgressForSystemScanWithPercentDone:andMessage: before each definition's checks; the
    // message is the definition's malware name.
    virtual void updateProgressForSystemScanWithPercentDone(double percent, const std::string& message) = 0;
    // logInfectedItemForScanEvent:withCurrentPath:originalPath:currentState:displayName:infectionName:
    // systemInfectionID:infectedItemID: record one found path in the scan log.
    virtual void logInfectedItemForScanEvent(std::int64_t scanEventID, const std::string& currentPath,
                                             const std::string& originalPath, std::int64_t currentState,
                                             const std::string& displayName, const std::string& infectionName,
                                             const std::string& systemInfectionID,
                                             const std::string& infectedItemID) = 0;
    // performCustomActionOnMalwareDetection:forScan:infectedItemWithPath:infectedItemCurrentPath:
    // isVigrelScan:scanType:currentState: the per-detection reporting hook.
    virtual void performCustomActionOnMalwareDetection(const std::string& malwareName, const std::string& scanID,
                                                       const std::string& path, const std::string& currentPath,
                                                       bool isVigrelScan, std::int64_t scanType,
                                                       std::int64_t currentState) = 0;
};

}  // namespace ov
