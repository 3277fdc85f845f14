// What an OVScanner tells its owner about a scan. The owner (the helper daemon) implements every
// operation; the scanner calls them on the main queue only, each with the scan ID. After
// scanFinishedWithStatus or scanCrashed the scanner sends nothing more, and the owner may destroy
// the scanner from inside either call.
#pragma once

#include "platform/error/Error.h"

#include <cstdint>
#include <string>

namespace ov {

class OVScannerDelegate {
public:
    virtual ~OVScannerDelegate() = default;

    // scanStarted: the engine wrote its first output (it has loaded its databases).
    virtual void scanStarted(const std::string& scanID) = 0;
    // scan:finishedWithStatus: 0 nothing found, 1 something found, 2 nothing found but the engine met
    // errors or files were not reached, 2147483647 stopped by the user.
    virtual void scanFinishedWithStatus(const std::string& scanID, std::int32_t status) = 0;
    // scan:crashed: the engine ended with a code above 2 (128 + the signal when a signal ended it),
    // or it could not be started (code 999). Domain OrvantaHelperTool.Scan.
    virtual void scanCrashed(const std::string& scanID, const Error& error) = 0;
    // infectionFound:forScan:scanLogID: one detection, as "<path text>: <signature> FOUND"
    // (see PathText.h for paths that are not UTF-8).
    virtual void infectionFound(const std::string& line, const std::string& scanID, std::int64_t scanLogID) = 0;
    // updateProgressWithMessage:forScan: the engine's latest progress line.
    virtual void updateProgressWithMessage(const std::string& message, const std::string& scanID) = 0;
    // updateProgressBarForScan: part of the protocol; the scanner never sends it.
    virtual void updateProgressBarForScan(const std::string& scanID) = 0;
    // updateProgressWithPercentDone:forScan: every progress tick, and 100 at the end.
    virtual void updateProgressWithPercentDone(std::int64_t percent, const std::string& scanID) = 0;
};

}  // namespace ov
