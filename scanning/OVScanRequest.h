// The arguments of one engine scan, as the scan service or the on-access monitor hands them to
// OVScanner::runScan. A plain value; any thread.
#pragma once

#include "foundation/settings/OVSettingsKeys.h"
#include "platform/plist/Value.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ov {

struct OVScanRequest {
    std::string scanID;                          // carried by every report
    std::vector<std::string> files;              // absolute target paths (bytes); the first decides the estimate
    bool includeEmail = false;                   // scan mail files
    std::vector<std::string> excludingPatterns;  // finished engine arguments, passed on unchanged
    Dictionary excludingTypes;                   // kIgnoreImagesKey / kIgnorePDFsKey; any key asks for the temporary database
    bool usingClamd = false;                     // run the engine daemon's client instead of the scanner
    std::optional<std::filesystem::path> loggingTo;  // the scan log; none or empty for no log
    bool loggingCleanFiles = false;              // let the engine print clean files too
    bool delegateWantsUpdates = false;           // count progress lines, report 100 at the end
    bool suppressingSummary = false;             // ask the engine for no summary
    std::vector<std::string> additionalArgs;     // further engine arguments, passed on unchanged
    std::string callerApp;                       // the scan event's version text
    bool isVigrel = false;                       // an on-access scan

    friend bool operator==(const OVScanRequest&, const OVScanRequest&) = default;
};

}  // namespace ov
