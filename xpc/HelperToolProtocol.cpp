/*
 * Turns typed member calls into messages on the one borrowed connection, which must outlive the
 * proxy. Commands whose constant declares a reply go through call, which takes onAnswer ahead of
 * the command's arguments although it is the last parameter here; the members return void, so the
 * outcome arrives through onAnswer alone. Commands without a reply go through send, and its
 * Expected is handed back to the caller. Either way the arguments must stand in the order of the
 * types given to method() in the constant, since neighbours of the same type can be swapped
 * without a compile error.
 */
#include "xpc/HelperToolProtocol.h"

namespace ov::protocols {

using namespace helper_tool;

// ---- proxy ----

Expected<void> HelperToolProxy::quitHelperTool() { return send<kQuitHelperTool>(connection_); }
void HelperToolProxy::connectWithEndpoint(Answer<xpc::Endpoint> onAnswer)
{
    call<kConnectWithEndpoint>(connection_, std::move(onAnswer));
}
void HelperToolProxy::getVersion(Answer<std::string> onAnswer) { call<kGetVersion>(connection_, std::move(onAnswer)); }
// An empty archive is a legal argument, because the constant declares that URL nullable; it still
// takes its place ahead of keepExistingDB.
void HelperToolProxy::installScanningEngineFromURL(std::optional<std::filesystem::path> archive, bool keepExistingDB,
                                                   Answer<std::optional<ov::Error>> onAnswer)
{
    call<kInstallScanningEngineFromURL>(connection_, std::move(onAnswer), std::move(archive), keepExistingDB);
}
void HelperToolProxy::updateHelperToolUpdater(std::optional<std::filesystem::path> updater,
                                              Answer<bool, std::optional<ov::Error>> onAnswer)
{
    call<kUpdateHelperToolUpdater>(connection_, std::move(onAnswer), std::move(updater));
}
// Both paths have the same nullable type, so only their order tells the application from the
// launch agent's plist.
void HelperToolProxy::installUIHelperFromURL(std::optional<std::filesystem::path> application,
                                             std::optional<std::filesystem::path> launchAgentPlist,
                                             Answer<std::optional<ov::Error>> onAnswer)
{
    call<kInstallUIHelperFromURL>(connection_, std::move(onAnswer), std::move(application), std::move(launchAgentPlist));
}
// The reply has no error beside the dictionary, so an empty answer cannot tell the caller why
// there are no settings.
void HelperToolProxy::getSettingsForUser(std::optional<std::string> user,
                                         Answer<std::optional<ov::Dictionary>> onAnswer)
{
    call<kGetSettingsForUser>(connection_, std::move(onAnswer), std::move(user));
}
void HelperToolProxy::writeSettings(ov::Dictionary settings, std::optional<std::string> user,
                                    Answer<std::optional<ov::Error>> onAnswer)
{
    call<kWriteSettings>(connection_, std::move(onAnswer), std::move(settings), std::move(user));
}
// Both reply values are nullable, so onAnswer must test each before using it.
void HelperToolProxy::trashFile(std::filesystem::path file,
                                Answer<std::optional<std::filesystem::path>, std::optional<ov::Error>> onAnswer)
{
    call<kTrashFile>(connection_, std::move(onAnswer), std::move(file));
}
// An error does not prove that nothing was moved: code 2 of the MoveFile domain means that the
// copy was made but the source stayed, so both files may exist.
void HelperToolProxy::moveFile(std::filesystem::path source, std::filesystem::path destination,
                               Answer<std::optional<ov::Error>> onAnswer)
{
    call<kMoveFile>(connection_, std::move(onAnswer), std::move(source), std::move(destination));
}
void HelperToolProxy::emptyQuarantineDir(std::filesystem::path folder, Answer<std::optional<ov::Error>> onAnswer)
{
    call<kEmptyQuarantineDir>(connection_, std::move(onAnswer), std::move(folder));
}
// The scanID given here is what stopCountingFilesForScanWithID has to name later, so the caller
// must keep it. The count is not nullable and arrives even beside an error; check the error before
// trusting the number.
void HelperToolProxy::countFilesToBeScanned(std::vector<std::string> paths, std::optional<std::string> excluding,
                                            std::string scanID, std::optional<ov::Data> authorization,
                                            Answer<std::uint64_t, std::optional<ov::Error>> onAnswer)
{
    call<kCountFilesToBeScanned>(connection_, std::move(onAnswer), std::move(paths), std::move(excluding),
                                 std::move(scanID), std::move(authorization));
}
Expected<void> HelperToolProxy::stopCountingFilesForScanWithID(std::string scanID)
{
    return send<kStopCountingFilesForScanWithID>(connection_, std::move(scanID));
}
// Takes no scan ID and has no reply, so the caller gets neither a result nor an ID to pass to the
// stop, suspend and resume commands.
Expected<void> HelperToolProxy::runScanForVigrelOnFiles(std::vector<std::string> paths)
{
    return send<kRunScanForVigrelOnFiles>(connection_, std::move(paths));
}
// Fourteen arguments have to match the constant one for one. The riskiest stretch is
// loggingCleanFiles, delegateWantsUpdates, suppressingSummary: three booleans in a row, where a
// swap compiles and changes the scan's behaviour. In the answer, an error of the Scan domain
// carries the engine's exit code, so an engine ended by signal 9 gives 128 + 9 = 137, while 999
// means that it was not launched.
void HelperToolProxy::runScan(std::string scanID, std::string user, std::vector<std::string> paths, bool includeEmail,
                              std::vector<std::string> excludingPatterns, ov::Dictionary excludingTypes,
                              bool usingClamd, std::optional<std::string> loggingTo, bool loggingCleanFiles,
                              bool delegateWantsUpdates, bool suppressingSummary,
                              std::optional<std::vector<std::string>> additionalArgs, std::string callerApp,
                              std::optional<ov::Data> authorization, Answer<std::optional<ov::Error>> onAnswer)
{
    call<kRunScan>(connection_, std::move(onAnswer), std::move(scanID), std::move(user), std::move(paths), includeEmail,
                   std::move(excludingPatterns), std::move(excludingTypes), usingClamd, std::move(loggingTo),
                   loggingCleanFiles, delegateWantsUpdates, suppressingSummary, std::move(additionalArgs),
                   std::move(callerApp), std::move(authorization));
}
// Five of the eight arguments are plain strings, so check their order against the selector when
// changing this. The systemInfectionID is an optional string here, whereas deleteSystemInfectionID
// takes an integer. With no reply, a successful send does not show that the item was logged.
Expected<void> HelperToolProxy::logInfectedItemForScanEvent(std::int64_t scanLogID, std::string currentPath,
                                                            std::string originalPath, std::int64_t currentState,
                                                            std::string displayName, std::string infectionName,
                                                            std::optional<std::string> systemInfectionID,
                                                            std::string infectedItemID)
{
    return send<kLogInfectedItemForScanEvent>(connection_, scanLogID, std::move(currentPath), std::move(originalPath),
                                              currentState, std::move(displayName), std::move(infectionName),
                                              std::move(systemInfectionID), std::move(infectedItemID));
}
// The infectedItemID comes first here but last in logInfectedItemForScanEvent. This command has a
// reply, so the caller can learn that an update failed.
void HelperToolProxy::logUpdateInfectedItemWithID(std::string infectedItemID, std::string currentPath,
                                                  std::int64_t currentState, Answer<std::optional<ov::Error>> onAnswer)
{
    call<kLogUpdateInfectedItemWithID>(connection_, std::move(onAnswer), std::move(infectedItemID),
                                       std::move(currentPath), currentState);
}
// The days are unsigned: a negative value converts silently, -1 becoming 18446744073709551615, so
// callers must check the range before the call.
void HelperToolProxy::pruneLogEntriesOlderThan(std::uint64_t days, Answer<std::optional<ov::Error>> onAnswer)
{
    call<kPruneLogEntriesOlderThan>(connection_, std::move(onAnswer), days);
}
Expected<void> HelperToolProxy::runSystemScanFromVigrel() { return send<kRunSystemScanFromVigrel>(connection_); }
Expected<void> HelperToolProxy::runSystemScanFromCallerApp(std::string callerApp)
{
    return send<kRunSystemScanFromCallerApp>(connection_, std::move(callerApp));
}
void HelperToolProxy::deleteSystemInfectionID(std::int64_t systemInfectionID, Answer<std::optional<ov::Error>> onAnswer)
{
    call<kDeleteSystemInfectionID>(connection_, std::move(onAnswer), systemInfectionID);
}
// Stop, suspend and resume pick their scan by the scanID alone, which must be the one passed to
// runScan. Their result covers the sending only; the end of the scan is reported to runScan's
// onAnswer.
Expected<void> HelperToolProxy::stopScanningFilesForScanWithID(std::string scanID)
{
    return send<kStopScanningFilesForScanWithID>(connection_, std::move(scanID));
}
Expected<void> HelperToolProxy::suspendScanningFilesForScanWithID(std::string scanID)
{
    return send<kSuspendScanningFilesForScanWithID>(connection_, std::move(scanID));
}
Expected<void> HelperToolProxy::resumeScanningFilesForScanWithID(std::string scanID)
{
    return send<kResumeScanningFilesForScanWithID>(connection_, std::move(scanID));
}
// The error comes first in this reply, unlike that of countFilesToBeScanned. The number and the
// string are not nullable, so they arrive on failure too and mean little until the error has been
// checked.
void HelperToolProxy::updateVirusDefsRemoveOldDefsFirst(
    bool removeOldDefsFirst, Answer<std::optional<ov::Error>, std::uint64_t, std::string> onAnswer)
{
    call<kUpdateVirusDefsRemoveOldDefsFirst>(connection_, std::move(onAnswer), removeOldDefsFirst);
}
// The path travels as a plain string, not as a file URL, and must be absolute: a relative one is
// answered with code 1 of the DefsUpdateService domain.
void HelperToolProxy::updateDatabaseManuallyFromFile(std::string containerPath,
                                                     Answer<std::optional<ov::Error>, std::uint64_t, std::string> onAnswer)
{
    call<kUpdateDatabaseManuallyFromFile>(connection_, std::move(onAnswer), std::move(containerPath));
}
// Names no particular update, as the update commands take no ID.
Expected<void> HelperToolProxy::stopUpdatingVirusDefs() { return send<kStopUpdatingVirusDefs>(connection_); }
void HelperToolProxy::uninstallRemoveSettings(bool removeSettings, std::optional<ov::Data> authorization,
                                              Answer<std::optional<ov::Error>> onAnswer)
{
    call<kUninstallRemoveSettings>(connection_, std::move(onAnswer), removeSettings, std::move(authorization));
}
// The reference is a Number, not a string or a fixed-width integer, to match kNumber in the
// constant. The reply's string is nullable, so test it as well as the error.
void HelperToolProxy::collectDiagnostics(ov::Dictionary report, std::optional<std::vector<std::string>> additionalFiles,
                                         bool andLogFiles, Number reference, std::optional<ov::Data> authorization,
                                         Answer<std::optional<ov::Error>, std::optional<std::string>> onAnswer)
{
    call<kCollectDiagnostics>(connection_, std::move(onAnswer), std::move(report), std::move(additionalFiles),
                              andLogFiles, std::move(reference), std::move(authorization));
}
void HelperToolProxy::disableVigrelAuthorization(std::optional<ov::Data> authorization,
                                                 Answer<std::optional<ov::Error>> onAnswer)
{
    call<kDisableVigrelAuthorization>(connection_, std::move(onAnswer), std::move(authorization));
}
void HelperToolProxy::enableVigrelAuthorization(std::optional<ov::Data> authorization,
                                                Answer<std::optional<ov::Error>> onAnswer)
{
    call<kEnableVigrelAuthorization>(connection_, std::move(onAnswer), std::move(authorization));
}
// The answer is two bare booleans without an error; only their position tells them apart, so
// handlers must keep the order of the reply.
void HelperToolProxy::getVigrelStatus(Answer<bool, bool> onAnswer)
{
    call<kGetVigrelStatus>(connection_, std::move(onAnswer));
}
void HelperToolProxy::pauseVigrel(Answer<std::optional<ov::Error>> onAnswer)
{
    call<kPauseVigrel>(connection_, std::move(onAnswer));
}
void HelperToolProxy::resumeVigrel(Answer<std::optional<ov::Error>> onAnswer)
{
    call<kResumeVigrel>(connection_, std::move(onAnswer));
}
// The caller sends the wanted state in enable, so a repeated call asks for the same state again
// instead of flipping it.
void HelperToolProxy::toggleCommunityDefs(bool enable, std::optional<ov::Data> authorization,
                                          Answer<std::optional<ov::Error>> onAnswer)
{
    call<kToggleCommunityDefs>(connection_, std::move(onAnswer), enable, std::move(authorization));
}
void HelperToolProxy::toggleMalwareAnalytics(bool enable, std::optional<ov::Data> authorization,
                                             Answer<std::optional<ov::Error>> onAnswer)
{
    call<kToggleMalwareAnalytics>(connection_, std::move(onAnswer), enable, std::move(authorization));
}
// The first reply value stays a WireDictionary because its constant declares infection lists by
// scan, while the next two are ordinary dictionaries.
void HelperToolProxy::getScansInProgress(Answer<xpc::WireDictionary, ov::Dictionary, ov::Dictionary, bool> onAnswer)
{
    call<kGetScansInProgress>(connection_, std::move(onAnswer));
}
// A false beside an error is not proof that the file is gone; look at the error first.
void HelperToolProxy::doesFileStillExistAtPath(std::string path, Answer<bool, std::optional<ov::Error>> onAnswer)
{
    call<kDoesFileStillExistAtPath>(connection_, std::move(onAnswer), std::move(path));
}
// The folder is sent as a nullable string, not as a file URL, so a filesystem path has to be
// converted by the caller.
void HelperToolProxy::checkFullDiskAccessForPath(std::optional<std::string> homeFolder,
                                                 Answer<bool, std::optional<ov::Error>> onAnswer)
{
    call<kCheckFullDiskAccessForPath>(connection_, std::move(onAnswer), std::move(homeFolder));
}
// Each descriptor is nullable on its own, so having one does not imply having the other; test
// both, along with the error.
void HelperToolProxy::bindToLowNumberPortAuthorization(
    std::optional<ov::Data> authorization,
    Answer<std::optional<ov::Error>, std::optional<xpc::FileDescriptor>, std::optional<xpc::FileDescriptor>> onAnswer)
{
    call<kBindToLowNumberPortAuthorization>(connection_, std::move(onAnswer), std::move(authorization));
}

}  // namespace ov::protocols
