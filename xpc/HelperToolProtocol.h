// HelperToolProtocol: what a client may ask of the helper daemon. Each command is declared once
// below with its exact selector text, argument types and reply types; the client proxy
// (HelperToolProxy) and the daemon's command table (helper-daemon/CommandTable.h), in which the
// service that owns a command binds it, are both made from these constants.
//
// The daemon serves each command on the calling connection's queue, one at a time per
// connection, in arrival order; each command with a reply sends it exactly once, possibly later
// and from another queue. The proxy may be used from any thread; its answers run on the
// connection's queue.
#pragma once

#include "xpc/InfectedItemCoding.h"
#include "xpc/ProtocolCoding.h"

#include <array>

// The error domains of the daemon's replies and call-backs, and their codes (each defined once by
// its owner), so that clients can tell them apart:
//   OrvantaHelperTool.Scan               the engine's exit code (128 + a signal that ended it), or
//                                        999 when the scan could not be launched
//   OrvantaHelperTool.ScanService        1 another user's scan, 2 an exclusion element, 3 an additional
//                                        argument, 4 an unknown scan user, 5 a target the caller's
//                                        user may not read
//   OrvantaHelperTool.CounterQueue       3 "User pressed Stop button"
//   OrvantaHelperTool.MoveFile           1 "Quarantine path exists but it's not a folder", 2 the
//                                        source could not be removed after its copy
//   OrvantaHelperTool.DefsUpdater        2 cancelled, 3 failed, 4 a signature not moved, 5 a file not moved
//   OrvantaHelperTool.DefsUpdateService  1 a container path that is not absolute, 2 a container that
//                                        cannot be opened for the caller
//   OrvantaHelperTool.WriteSettings      1 unable to write, 2 no user name
//   OrvantaHelperTool.CollectDiagnostics 1 a refused reference, 2 no folder, 3 no archive, 4 no hand-over
//   OrvantaHelperTool.UserIdentity       1 an unknown user
//   Orvanta.Download                     a download's failure (1-6), passed on by a definitions run
//   NSOSStatusErrorDomain                the authorization status (-50 a malformed form)
//   NSPOSIXErrorDomain                   the system's error number (file services, sockets)

namespace ov::protocols {

namespace helper_tool {

using xpc::kBoolean, xpc::kData, xpc::kDictionary, xpc::kEndpoint, xpc::kError, xpc::kFileDescriptor,
    xpc::kFileURL, xpc::kInteger, xpc::kNumber, xpc::kString, xpc::kUnsigned, xpc::method;

// The Mach service name of the daemon: the name of its socket.
inline constexpr std::string_view kServiceName = "OrvantaHelperTool";

inline constexpr auto kQuitHelperTool = method("quitHelperTool");
inline constexpr auto kConnectWithEndpoint = method("connectWithEndpointReply:").withReply(kEndpoint);
inline constexpr auto kGetVersion = method("getVersionWithReply:").withReply(kString);
inline constexpr auto kInstallScanningEngineFromURL =
    method("installScanningEngineFromURL:keepExistingDB:withReply:", kFileURL.orNull(), kBoolean)
        .withReply(kError.orNull());
inline constexpr auto kUpdateHelperToolUpdater =
    method("updateHelperToolUpdater:withReply:", kFileURL.orNull()).withReply(kBoolean, kError.orNull());
inline constexpr auto kInstallUIHelperFromURL =
    method("installUIHelperFromURL:withLaunchAgentPlistURL:withReply:", kFileURL.orNull(), kFileURL.orNull())
        .withReply(kError.orNull());
inline constexpr auto kGetSettingsForUser =
    method("getSettingsForUser:withReply:", kString.orNull()).withReply(kDictionary.orNull());
inline constexpr auto kWriteSettings =
    method("writeSettings:forUser:withReply:", kDictionary, kString.orNull()).withReply(kError.orNull());
inline constexpr auto kTrashFile =
    method("trashFile:withReply:", kFileURL).withReply(kFileURL.orNull(), kError.orNull());
inline constexpr auto kMoveFile = method("moveFile:toURL:withReply:", kFileURL, kFileURL).withReply(kError.orNull());
inline constexpr auto kEmptyQuarantineDir = method("emptyQuarantineDir:withReply:", kFileURL).withReply(kError.orNull());
inline constexpr auto kCountFilesToBeScanned =
    method("countFilesToBeScanned:excluding:forScanWithID:authorization:withReply:", kStringArray, kString.orNull(),
           kString, kData.orNull())
        .withReply(kUnsigned, kError.orNull());
inline constexpr auto kStopCountingFilesForScanWithID = method("stopCountingFilesForScanWithID:", kString);
inline constexpr auto kRunScanForVigrelOnFiles = method("runScanForVigrelOnFiles:", kStringArray);
inline constexpr auto kRunScan =
    method("runScan:forUser:onFiles:includeEmail:excludingPatterns:excludingTypes:usingClamd:loggingTo:"
           "loggingCleanFiles:delegateWantsUpdates:suppressingSummary:additionalArgs:callerApp:authorization:"
           "withReply:",
           kString, kString, kStringArray, kBoolean, kStringArray, kDictionary, kBoolean, kString.orNull(), kBoolean,
           kBoolean, kBoolean, kStringArray.orNull(), kString, kData.orNull())
        .withReply(kError.orNull());
inline constexpr auto kLogInfectedItemForScanEvent =
    method("logInfectedItemForScanEvent:withCurrentPath:originalPath:currentState:displayName:infectionName:"
           "systemInfectionID:infectedItemID:",
           kInteger, kString, kString, kInteger, kString, kString, kString.orNull(), kString);
inline constexpr auto kLogUpdateInfectedItemWithID =
    method("logUpdateInfectedItemWithID:currentPath:currentState:withReply:", kString, kString, kInteger)
        .withReply(kError.orNull());
inline constexpr auto kPruneLogEntriesOlderThan =
    method("pruneLogEntriesOlderThan:withReply:", kUnsigned).withReply(kError.orNull());
inline constexpr auto kRunSystemScanFromVigrel = method("runSystemScanFromVigrel");
inline constexpr auto kRunSystemScanFromCallerApp = method("runSystemScanFromCallerApp:", kString);
inline constexpr auto kDeleteSystemInfectionID =
    method("deleteSystemInfectionID:withReply:", kInteger).withReply(kError.orNull());
inline constexpr auto kStopScanningFilesForScanWithID = method("stopScanningFilesForScanWithID:", kString);
inline constexpr auto kSuspendScanningFilesForScanWithID = method("suspendScanningFilesForScanWithID:", kString);
inline constexpr auto kResumeScanningFilesForScanWithID = method("resumeScanningFilesForScanWithID:", kString);
inline constexpr auto kUpdateVirusDefsRemoveOldDefsFirst =
    method("updateVirusDefsRemoveOldDefsFirst:withReply:", kBoolean).withReply(kError.orNull(), kUnsigned, kString);
inline constexpr auto kUpdateDatabaseManuallyFromFile =
    method("updateDatabaseManuallyFromFile:withReply:", kString).withReply(kError.orNull(), kUnsigned, kString);
inline constexpr auto kStopUpdatingVirusDefs = method("stopUpdatingVirusDefs");
inline constexpr auto kUninstallRemoveSettings =
    method("uninstallRemoveSettings:authorization:withReply:", kBoolean, kData.orNull()).withReply(kError.orNull());
inline constexpr auto kCollectDiagnostics =
    method("collectDiagnostics:withAdditionalFiles:andLogFiles:forReference:authorization:withReply:", kDictionary,
           kStringArray.orNull(), kBoolean, kNumber, kData.orNull())
        .withReply(kError.orNull(), kString.orNull());
inline constexpr auto kDisableVigrelAuthorization =
    method("disableVigrelAuthorization:withReply:", kData.orNull()).withReply(kError.orNull());
inline constexpr auto kEnableVigrelAuthorization =
    method("enableVigrelAuthorization:withReply:", kData.orNull()).withReply(kError.orNull());
inline constexpr auto kGetVigrelStatus = method("getVigrelStatusWithReply:").withReply(kBoolean, kBoolean);
inline constexpr auto kPauseVigrel = method("pauseVigrelWithReply:").withReply(kError.orNull());
inline constexpr auto kResumeVigrel = method("resumeVigrelWithReply:").withReply(kError.orNull());
inline constexpr auto kToggleCommunityDefs =
    method("toggleCommunityDefs:withAuthorisation:andReply:", kBoolean, kData.orNull()).withReply(kError.orNull());
inline constexpr auto kToggleMalwareAnalytics =
    method("toggleMalwareAnalytics:withAuthorisation:andReply:", kBoolean, kData.orNull()).withReply(kError.orNull());
inline constexpr auto kGetScansInProgress =
    method("getScansInProgress:").withReply(kInfectionListsByScan, kDictionary, kDictionary, kBoolean);
inline constexpr auto kDoesFileStillExistAtPath =
    method("doesFileStillExistAtPath:withReply:", kString).withReply(kBoolean, kError.orNull());
inline constexpr auto kCheckFullDiskAccessForPath =
    method("checkFullDiskAccessForPath:withReply:", kString.orNull()).withReply(kBoolean, kError.orNull());
inline constexpr auto kBindToLowNumberPortAuthorization =
    method("bindToLowNumberPortAuthorization:withReply:", kData.orNull())
        .withReply(kError.orNull(), kFileDescriptor.orNull(), kFileDescriptor.orNull());

// Every command, in declaration order.
inline constexpr auto kAllMethods = std::to_array<xpc::MethodSpec>({
    kQuitHelperTool, kConnectWithEndpoint, kGetVersion, kInstallScanningEngineFromURL, kUpdateHelperToolUpdater,
    kInstallUIHelperFromURL, kGetSettingsForUser, kWriteSettings, kTrashFile, kMoveFile, kEmptyQuarantineDir,
    kCountFilesToBeScanned, kStopCountingFilesForScanWithID, kRunScanForVigrelOnFiles, kRunScan,
    kLogInfectedItemForScanEvent, kLogUpdateInfectedItemWithID, kPruneLogEntriesOlderThan, kRunSystemScanFromVigrel,
    kRunSystemScanFromCallerApp, kDeleteSystemInfectionID, kStopScanningFilesForScanWithID,
    kSuspendScanningFilesForScanWithID, kResumeScanningFilesForScanWithID, kUpdateVirusDefsRemoveOldDefsFirst,
    kUpdateDatabaseManuallyFromFile, kStopUpdatingVirusDefs, kUninstallRemoveSettings, kCollectDiagnostics,
    kDisableVigrelAuthorization, kEnableVigrelAuthorization, kGetVigrelStatus, kPauseVigrel, kResumeVigrel,
    kToggleCommunityDefs, kToggleMalwareAnalytics, kGetScansInProgress, kDoesFileStillExistAtPath,
    kCheckFullDiskAccessForPath, kBindToLowNumberPortAuthorization});

}  // namespace helper_tool

using ErrorReply = Reply<std::optional<ov::Error>>;
using DefsUpdateReply = Reply<std::optional<ov::Error>, std::uint64_t, std::string>;

// The client's side: one member per command, over a connection that the proxy does not own.
class HelperToolProxy {
public:
    explicit HelperToolProxy(xpc::Connection& connection) : connection_(connection) {}

    [[nodiscard]] Expected<void> quitHelperTool();
    void connectWithEndpoint(Answer<xpc::Endpoint> onAnswer);
    void getVersion(Answer<std::string> onAnswer);
    void installScanningEngineFromURL(std::optional<std::filesystem::path> archive, bool keepExistingDB,
                                      Answer<std::optional<ov::Error>> onAnswer);
    void updateHelperToolUpdater(std::optional<std::filesystem::path> updater,
                                 Answer<bool, std::optional<ov::Error>> onAnswer);
    void installUIHelperFromURL(std::optional<std::filesystem::path> application,
                                std::optional<std::filesystem::path> launchAgentPlist,
                                Answer<std::optional<ov::Error>> onAnswer);
    void getSettingsForUser(std::optional<std::string> user, Answer<std::optional<ov::Dictionary>> onAnswer);
    void writeSettings(ov::Dictionary settings, std::optional<std::string> user,
                       Answer<std::optional<ov::Error>> onAnswer);
    void trashFile(std::filesystem::path file,
                   Answer<std::optional<std::filesystem::path>, std::optional<ov::Error>> onAnswer);
    void moveFile(std::filesystem::path source, std::filesystem::path destination,
                  Answer<std::optional<ov::Error>> onAnswer);
    void emptyQuarantineDir(std::filesystem::path folder, Answer<std::optional<ov::Error>> onAnswer);
    void countFilesToBeScanned(std::vector<std::string> paths, std::optional<std::string> excluding, std::string scanID,
                               std::optional<ov::Data> authorization,
                               Answer<std::uint64_t, std::optional<ov::Error>> onAnswer);
    [[nodiscard]] Expected<void> stopCountingFilesForScanWithID(std::string scanID);
    [[nodiscard]] Expected<void> runScanForVigrelOnFiles(std::vector<std::string> paths);
    void runScan(std::string scanID, std::string user, std::vector<std::string> paths, bool includeEmail,
                 std::vector<std::string> excludingPatterns, ov::Dictionary excludingTypes, bool usingClamd,
                 std::optional<std::string> loggingTo, bool loggingCleanFiles, bool delegateWantsUpdates,
                 bool suppressingSummary, std::optional<std::vector<std::string>> additionalArgs,
                 std::string callerApp, std::optional<ov::Data> authorization,
                 Answer<std::optional<ov::Error>> onAnswer);
    [[nodiscard]] Expected<void> logInfectedItemForScanEvent(std::int64_t scanLogID, std::string currentPath,
                                                             std::string originalPath, std::int64_t currentState,
                                                             std::string displayName, std::string infectionName,
                                                             std::optional<std::string> systemInfectionID,
                                                             std::string infectedItemID);
    void logUpdateInfectedItemWithID(std::string infectedItemID, std::string currentPath, std::int64_t currentState,
                                     Answer<std::optional<ov::Error>> onAnswer);
    void pruneLogEntriesOlderThan(std::uint64_t days, Answer<std::optional<ov::Error>> onAnswer);
    [[nodiscard]] Expected<void> runSystemScanFromVigrel();
    [[nodiscard]] Expected<void> runSystemScanFromCallerApp(std::string callerApp);
    void deleteSystemInfectionID(std::int64_t systemInfectionID, Answer<std::optional<ov::Error>> onAnswer);
    [[nodiscard]] Expected<void> stopScanningFilesForScanWithID(std::string scanID);
    [[nodiscard]] Expected<void> suspendScanningFilesForScanWithID(std::string scanID);
    [[nodiscard]] Expected<void> resumeScanningFilesForScanWithID(std::string scanID);
    void updateVirusDefsRemoveOldDefsFirst(bool removeOldDefsFirst,
                                           Answer<std::optional<ov::Error>, std::uint64_t, std::string> onAnswer);
    void updateDatabaseManuallyFromFile(std::string containerPath,
                                        Answer<std::optional<ov::Error>, std::uint64_t, std::string> onAnswer);
    [[nodiscard]] Expected<void> stopUpdatingVirusDefs();
    void uninstallRemoveSettings(bool removeSettings, std::optional<ov::Data> authorization,
                                 Answer<std::optional<ov::Error>> onAnswer);
    void collectDiagnostics(ov::Dictionary report, std::optional<std::vector<std::string>> additionalFiles,
                            bool andLogFiles, Number reference, std::optional<ov::Data> authorization,
                            Answer<std::optional<ov::Error>, std::optional<std::string>> onAnswer);
    void disableVigrelAuthorization(std::optional<ov::Data> authorization, Answer<std::optional<ov::Error>> onAnswer);
    void enableVigrelAuthorization(std::optional<ov::Data> authorization, Answer<std::optional<ov::Error>> onAnswer);
    void getVigrelStatus(Answer<bool, bool> onAnswer);
    void pauseVigrel(Answer<std::optional<ov::Error>> onAnswer);
    void resumeVigrel(Answer<std::optional<ov::Error>> onAnswer);
    void toggleCommunityDefs(bool enable, std::optional<ov::Data> authorization,
                             Answer<std::optional<ov::Error>> onAnswer);
    void toggleMalwareAnalytics(bool enable, std::optional<ov::Data> authorization,
                                Answer<std::optional<ov::Error>> onAnswer);
    void getScansInProgress(Answer<xpc::WireDictionary, ov::Dictionary, ov::Dictionary, bool> onAnswer);
    void doesFileStillExistAtPath(std::string path, Answer<bool, std::optional<ov::Error>> onAnswer);
    void checkFullDiskAccessForPath(std::optional<std::string> homeFolder,
                                    Answer<bool, std::optional<ov::Error>> onAnswer);
    void bindToLowNumberPortAuthorization(
        std::optional<ov::Data> authorization,
        Answer<std::optional<ov::Error>, std::optional<xpc::FileDescriptor>, std::optional<xpc::FileDescriptor>>
            onAnswer);

private:
    xpc::Connection& connection_;
};

}  // namespace ov::protocols
