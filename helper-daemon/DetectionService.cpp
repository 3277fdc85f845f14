#include "helper-daemon/DetectionService.h"

#include "foundation/OVLogger.h"
#include "helper-daemon/HelperTool.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/Log.h"

namespace ov {

DetectionService::DetectionService(HelperTool& tool, const Paths& paths) : tool_(tool), paths_(paths) {}

DetectionService::~DetectionService() = default;

void DetectionService::infectionFound(const std::string& line, const std::string& scanID, std::int64_t)
{
    log::log("Detection handling is not available in this build (scan {})", log::loggable(scanID));
    (void)line;
}

void DetectionService::updateIgnoredSigsAndFPList() {}

void DetectionService::trashFile(const protocols::Caller&, std::filesystem::path,
                                 protocols::Reply<std::optional<std::filesystem::path>, std::optional<Error>> reply)
{
    reply.send(std::nullopt, Error{"OrvantaHelperTool.TrashFile", 1, "Moving to the Trash is not available in this build"});
}

void DetectionService::moveFile(const protocols::Caller&, std::filesystem::path, std::filesystem::path,
                                protocols::ErrorReply reply)
{
    reply.send(Error{"OrvantaHelperTool.MoveFile", 2, "Moving files is not available in this build"});
}

void DetectionService::emptyQuarantineDir(const protocols::Caller&, std::filesystem::path, protocols::ErrorReply reply)
{
    reply.send(Error{"OrvantaHelperTool.EmptyQuarantineDir", 1, "Emptying the quarantine is not available in this build"});
}

void DetectionService::logInfectedItemForScanEvent(std::int64_t scanLogID, std::string currentPath,
                                                   std::string originalPath, std::int64_t currentState,
                                                   std::string displayName, std::string infectionName,
                                                   std::optional<std::string> systemInfectionID,
                                                   std::string infectedItemID)
{
    OVLogger::sharedInstance().insertInfectedItemForScanEvent(scanLogID, std::move(currentPath), std::move(originalPath),
                                                              currentState, std::move(displayName),
                                                              std::move(infectionName), std::move(systemInfectionID),
                                                              std::move(infectedItemID));
}

void DetectionService::logUpdateInfectedItemWithID(std::string infectedItemID, std::string currentPath,
                                                   std::int64_t currentState, protocols::ErrorReply reply)
{
    OVLogger::sharedInstance().updateInfectedItemWithID(std::move(infectedItemID), std::move(currentPath), currentState);
    // The store does its work on the main queue in call order: replying from there answers once
    // the record is updated and saved.
    dispatch::mainQueue().async([reply = std::move(reply)]() mutable { reply.send(std::nullopt); });
}

}  // namespace ov
