// DetectionService: what becomes of every detection of a scan that runs in the daemon (filtered,
// turned into an item, quarantined or left, recorded in the log store and told to the clients),
// the file services the clients use on detected items (trash, move, emptying the quarantine
// folder), the two item-record commands, and the ignored signatures and trusted developer lists
// that the filters use.
//
// Threads: the handling of detections and the lists belong to the main queue; the commands arrive
// on connection queues.
#pragma once

#include "platform/error/Error.h"
#include "platform/paths/Paths.h"
#include "xpc/HelperToolProtocol.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ov {

class HelperTool;

class DetectionService final {
public:
    DetectionService(HelperTool& tool, const Paths& paths);
    ~DetectionService();
    DetectionService(const DetectionService&) = delete;
    DetectionService& operator=(const DetectionService&) = delete;

    // A confirmed detection of a running scan (any queue): the handling runs on the main queue.
    void infectionFound(const std::string& line, const std::string& scanID, std::int64_t scanLogID);

    // Reloads the ignored signatures and trusted developer IDs from the definitions (any queue).
    void updateIgnoredSigsAndFPList();

    // ---- the commands (connection queues) ----
    void trashFile(const protocols::Caller& caller, std::filesystem::path file,
                   protocols::Reply<std::optional<std::filesystem::path>, std::optional<Error>> reply);
    void moveFile(const protocols::Caller& caller, std::filesystem::path source, std::filesystem::path destination,
                  protocols::ErrorReply reply);
    void emptyQuarantineDir(const protocols::Caller& caller, std::filesystem::path folder, protocols::ErrorReply reply);
    void logInfectedItemForScanEvent(std::int64_t scanLogID, std::string currentPath, std::string originalPath,
                                     std::int64_t currentState, std::string displayName, std::string infectionName,
                                     std::optional<std::string> systemInfectionID, std::string infectedItemID);
    void logUpdateInfectedItemWithID(std::string infectedItemID, std::string currentPath, std::int64_t currentState,
                                     protocols::ErrorReply reply);

private:
    HelperTool& tool_;
    const Paths paths_;
    // Main queue.
    std::vector<std::string> ignoredSigsList_;
    std::vector<std::string> trustedIDs_;
};

}  // namespace ov
