/*
 * Implements both ends of the daemon-to-client messages. On the daemon's end a proxy method hands
 * its arguments to send with a method constant and the client's connection; on the client's end
 * the table built by exportHelperRepliesProtocol ties that same constant to a member of the target
 * object, whose body here does nothing unless the client overrides it. The constant is the one
 * link between the two ends, so a proxy method and a bind line that name different constants would
 * send a message to the wrong member. All but one of the messages are one-way;
 * determineIfSatellite alone carries an answer back.
 */
#include "xpc/HelperRepliesProtocol.h"

namespace ov::protocols {

using namespace helper_replies;
using Target = HelperRepliesProtocol;

// ---- defaults: a client that does not serve a call-back ignores it ----

void HelperRepliesProtocol::filesFound(std::uint64_t, std::string) {}
// The bodies are empty rather than pure virtual so that a client can override just the call-backs
// it needs and still be passed to exportHelperRepliesProtocol, which binds the full set.
void HelperRepliesProtocol::scanStarted(std::string) {}
void HelperRepliesProtocol::scanStartedWithPath(std::string, std::optional<std::string>) {}
void HelperRepliesProtocol::scanFinishedWithStatus(std::string, Number) {}
void HelperRepliesProtocol::scanCrashed(std::string, ov::Error) {}
// The parameters are left unnamed because nothing reads them; their order is that of the
// declaration in the header, which an override has to repeat exactly to replace this body.
void HelperRepliesProtocol::infectionFoundForScan(std::string, std::string, std::int64_t, std::string, std::string,
                                                  std::int64_t, std::string, std::string, std::optional<std::string>,
                                                  std::string)
{
}
void HelperRepliesProtocol::infectionFoundInfectionName(std::string, std::string, std::string, std::int64_t,
                                                        std::int64_t)
{
}
void HelperRepliesProtocol::updateProgressWithMessage(std::string, std::string) {}
void HelperRepliesProtocol::updateProgressBarForScan(std::string) {}
void HelperRepliesProtocol::updateProgressWithPercentDone(std::int64_t, std::string) {}
// A client that shows the end of an update has to override this and defsUpdateFailed, since the
// two outcomes arrive as separate messages and each is ignored on its own.
void HelperRepliesProtocol::defsUpdateFinishedWithResult(std::uint64_t) {}
void HelperRepliesProtocol::updateProgressForDefsUpdateWithPercentDone(Number, std::optional<std::string>) {}
void HelperRepliesProtocol::defsUpdateFailed() {}
void HelperRepliesProtocol::systemScanFinishedWithResults(std::optional<ov::Dictionary>) {}
void HelperRepliesProtocol::updateProgressForSystemScanWithPercentDone(double, std::string) {}
void HelperRepliesProtocol::vigrelPaused() {}
void HelperRepliesProtocol::vigrelResumed() {}
void HelperRepliesProtocol::vigrelDisabled() {}
void HelperRepliesProtocol::vigrelEnabled() {}
void HelperRepliesProtocol::openReportsForScan(std::string, std::optional<std::string>) {}
void HelperRepliesProtocol::openReportsForDatabaseUpdate() {}
void HelperRepliesProtocol::reloadPreferencesCalledFromHelperTool(std::string) {}
void HelperRepliesProtocol::loggerDidSaveDBCalledFromHelperTool() {}
// Dropping the reply tells the daemon that no answer comes.
void HelperRepliesProtocol::determineIfSatellite(Reply<std::optional<ov::Error>, bool>) {}

// Each bind takes the constant and the member as template arguments, so the pairing is fixed at
// compile time. The members are virtual, and a call through a pointer to a virtual member reaches
// the override: binding &Target::scanStarted is enough for a derived client's own scanStarted to
// run.
xpc::Exports exportHelperRepliesProtocol(HelperRepliesProtocol& target)
{
    // The table starts empty and holds just what is bound below, so a new call-back needs a line
    // here as well as its constant, its default body and its proxy method; without the line its
    // member is not in the table.
    xpc::Exports exports;
    bind<kFilesFound, &Target::filesFound>(exports, target);
    bind<kScanStarted, &Target::scanStarted>(exports, target);
    bind<kScanStartedWithPath, &Target::scanStartedWithPath>(exports, target);
    bind<kScanFinishedWithStatus, &Target::scanFinishedWithStatus>(exports, target);
    bind<kScanCrashed, &Target::scanCrashed>(exports, target);
    bind<kInfectionFoundForScan, &Target::infectionFoundForScan>(exports, target);
    bind<kInfectionFoundInfectionName, &Target::infectionFoundInfectionName>(exports, target);
    bind<kUpdateProgressWithMessage, &Target::updateProgressWithMessage>(exports, target);
    bind<kUpdateProgressBarForScan, &Target::updateProgressBarForScan>(exports, target);
    bind<kUpdateProgressWithPercentDone, &Target::updateProgressWithPercentDone>(exports, target);
    bind<kDefsUpdateFinishedWithResult, &Target::defsUpdateFinishedWithResult>(exports, target);
    // The three percentage call-backs take different types (integer, Number, double), so each
    // constant must stay with its own member even though their names are nearly alike.
    bind<kUpdateProgressForDefsUpdateWithPercentDone, &Target::updateProgressForDefsUpdateWithPercentDone>(exports,
                                                                                                        target);
    bind<kDefsUpdateFailed, &Target::defsUpdateFailed>(exports, target);
    bind<kSystemScanFinishedWithResults, &Target::systemScanFinishedWithResults>(exports, target);
    bind<kUpdateProgressForSystemScanWithPercentDone, &Target::updateProgressForSystemScanWithPercentDone>(exports,
                                                                                                        target);
    bind<kVigrelPaused, &Target::vigrelPaused>(exports, target);
    bind<kVigrelResumed, &Target::vigrelResumed>(exports, target);
    bind<kVigrelDisabled, &Target::vigrelDisabled>(exports, target);
    bind<kVigrelEnabled, &Target::vigrelEnabled>(exports, target);
    bind<kOpenReportsForScan, &Target::openReportsForScan>(exports, target);
    bind<kOpenReportsForDatabaseUpdate, &Target::openReportsForDatabaseUpdate>(exports, target);
    bind<kReloadPreferencesCalledFromHelperTool, &Target::reloadPreferencesCalledFromHelperTool>(exports, target);
    bind<kLoggerDidSaveDBCalledFromHelperTool, &Target::loggerDidSaveDBCalledFromHelperTool>(exports, target);
    // The one entry whose member takes a Reply instead of plain arguments: the values go back to
    // the daemon through that object, not through a return value.
    bind<kDetermineIfSatellite, &Target::determineIfSatellite>(exports, target);
    return exports;
}

// ---- proxy ----

Expected<void> HelperRepliesProxy::filesFound(std::uint64_t count, std::string scanID)
{
    // Strings are taken by value and moved on, so a caller that passes a temporary pays for no
    // copy; the count is a plain integer and is passed as it is. The other one-way methods follow
    // the same pattern.
    return send<kFilesFound>(connection_, count, std::move(scanID));
}
Expected<void> HelperRepliesProxy::scanStarted(std::string scanID)
{
    return send<kScanStarted>(connection_, std::move(scanID));
}
Expected<void> HelperRepliesProxy::scanStartedWithPath(std::string scanID, std::optional<std::string> path)
{
    // An empty path is a permitted value here, as the constant marks its second argument with
    // orNull; the scan ID has no such mark and must always be given.
    return send<kScanStartedWithPath>(connection_, std::move(scanID), std::move(path));
}
Expected<void> HelperRepliesProxy::scanFinishedWithStatus(std::string scanID, Number status)
{
    return send<kScanFinishedWithStatus>(connection_, std::move(scanID), std::move(status));
}
Expected<void> HelperRepliesProxy::scanCrashed(std::string scanID, ov::Error error)
{
    return send<kScanCrashed>(connection_, std::move(scanID), std::move(error));
}
Expected<void> HelperRepliesProxy::infectionFoundForScan(std::string engineLine, std::string scanID,
                                                         std::int64_t scanLogID, std::string currentPath,
                                                         std::string originalPath, std::int64_t currentState,
                                                         std::string displayName, std::string infectionName,
                                                         std::optional<std::string> systemInfectionID,
                                                         std::string infectedItemID)
{
    // The order here has to match the constant's selector piece by piece. Seven of the ten values
    // are plain strings and two are 64-bit integers, so exchanging, say, currentPath and
    // originalPath would still compile and deliver each under the other's name.
    return send<kInfectionFoundForScan>(connection_, std::move(engineLine), std::move(scanID), scanLogID,
                                        std::move(currentPath), std::move(originalPath), currentState,
                                        std::move(displayName), std::move(infectionName), std::move(systemInfectionID),
                                        std::move(infectedItemID));
}
Expected<void> HelperRepliesProxy::infectionFoundInfectionName(std::string engineLine, std::string infectionName,
                                                               std::string file, std::int64_t status,
                                                               std::int64_t scanLogID)
{
    // The scan log ID comes last here, after the status, while infectionFoundForScan has it third.
    // Status and log ID are both 64-bit integers, so the compiler would not notice if they were
    // swapped.
    return send<kInfectionFoundInfectionName>(connection_, std::move(engineLine), std::move(infectionName),
                                              std::move(file), status, scanLogID);
}
Expected<void> HelperRepliesProxy::updateProgressWithMessage(std::string message, std::string scanID)
{
    // The message goes before the scan ID, the reverse of scanFinishedWithStatus and scanCrashed,
    // which begin with the ID; both are strings here, so a swap would go unnoticed.
    return send<kUpdateProgressWithMessage>(connection_, std::move(message), std::move(scanID));
}
Expected<void> HelperRepliesProxy::updateProgressBarForScan(std::string scanID)
{
    return send<kUpdateProgressBarForScan>(connection_, std::move(scanID));
}
Expected<void> HelperRepliesProxy::updateProgressWithPercentDone(std::int64_t percentDone, std::string scanID)
{
    return send<kUpdateProgressWithPercentDone>(connection_, percentDone, std::move(scanID));
}
Expected<void> HelperRepliesProxy::defsUpdateFinishedWithResult(std::uint64_t result)
{
    return send<kDefsUpdateFinishedWithResult>(connection_, result);
}
Expected<void> HelperRepliesProxy::updateProgressForDefsUpdateWithPercentDone(Number percentDone,
                                                                              std::optional<std::string> message)
{
    // An empty message goes out as null, so progress can be reported with no text; the matching
    // system-scan method needs a string, if only an empty one.
    return send<kUpdateProgressForDefsUpdateWithPercentDone>(connection_, std::move(percentDone), std::move(message));
}
Expected<void> HelperRepliesProxy::defsUpdateFailed() { return send<kDefsUpdateFailed>(connection_); }
Expected<void> HelperRepliesProxy::systemScanFinishedWithResults(std::optional<ov::Dictionary> results)
{
    // Empty results are sent as null and not held back, because the client reads null as its own
    // outcome, distinct from a dictionary with no entries.
    return send<kSystemScanFinishedWithResults>(connection_, std::move(results));
}
Expected<void> HelperRepliesProxy::updateProgressForSystemScanWithPercentDone(double percentDone, std::string message)
{
    return send<kUpdateProgressForSystemScanWithPercentDone>(connection_, percentDone, std::move(message));
}
// This message and the three after it carry no arguments: which constant is sent is the whole of
// the news.
Expected<void> HelperRepliesProxy::vigrelPaused() { return send<kVigrelPaused>(connection_); }
Expected<void> HelperRepliesProxy::vigrelResumed() { return send<kVigrelResumed>(connection_); }
Expected<void> HelperRepliesProxy::vigrelDisabled() { return send<kVigrelDisabled>(connection_); }
Expected<void> HelperRepliesProxy::vigrelEnabled() { return send<kVigrelEnabled>(connection_); }
Expected<void> HelperRepliesProxy::openReportsForScan(std::string scanID, std::optional<std::string> user)
{
    // The user may be left out here, unlike in reloadPreferencesCalledFromHelperTool, where the
    // constant takes a plain string.
    return send<kOpenReportsForScan>(connection_, std::move(scanID), std::move(user));
}
Expected<void> HelperRepliesProxy::openReportsForDatabaseUpdate() { return send<kOpenReportsForDatabaseUpdate>(connection_); }
Expected<void> HelperRepliesProxy::reloadPreferencesCalledFromHelperTool(std::string user)
{
    return send<kReloadPreferencesCalledFromHelperTool>(connection_, std::move(user));
}
Expected<void> HelperRepliesProxy::loggerDidSaveDBCalledFromHelperTool()
{
    return send<kLoggerDidSaveDBCalledFromHelperTool>(connection_);
}
// Returns nothing, unlike the sends above: what comes of the question reaches the caller through
// onAnswer alone, so code that depends on the answer belongs in that handler and not after this
// call.
void HelperRepliesProxy::determineIfSatellite(Answer<std::optional<ov::Error>, bool> onAnswer)
{
    call<kDetermineIfSatellite>(connection_, std::move(onAnswer));
}

}  // namespace ov::protocols
