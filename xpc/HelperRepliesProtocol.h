// HelperRepliesProtocol: what the helper daemon tells the clients that export it (the main
// application, the UI helper agent and the command-line program): starts, progress, detections,
// completions and settings changes, and the one question it asks, determineIfSatelliteWithReply:.
// Each call-back is declared once below; the daemon's proxy (HelperRepliesProxy) and the
// clients' dispatch (exportHelperRepliesProtocol) are made from these constants.
//
// Every call-back is optional for a client: the defaults do nothing, and the default
// determineIfSatellite drops its reply (the daemon then gets an error and stores nothing). The
// members run on the connection's queue; the proxy may be used from any thread.
#pragma once

#include "xpc/ProtocolCoding.h"

#include <array>

namespace ov::protocols {

namespace helper_replies {

using xpc::kDictionary, xpc::kError, xpc::kInteger, xpc::kNumber, xpc::kReal, xpc::kString, xpc::kUnsigned, xpc::method;

// The selector has one colon for each argument and the kinds follow in the same order: filesFound:
// takes the unsigned count and forScanID: the string. The kinds must also agree with the C++
// parameters of the client's member and the proxy method, here std::uint64_t and std::string.
inline constexpr auto kFilesFound = method("filesFound:forScanID:", kUnsigned, kString);
inline constexpr auto kScanStarted = method("scanStarted:", kString);
// orNull marks an argument that may be missing; it pairs with std::optional in the C++ signatures.
// Without the mark the argument is a plain value that the sender has to supply.
inline constexpr auto kScanStartedWithPath = method("scanStarted:withPath:", kString, kString.orNull());
// kNumber pairs with the Number type, not with std::int64_t as kInteger does, so the status here
// and the one in kInfectionFoundInfectionName are different kinds.
inline constexpr auto kScanFinishedWithStatus = method("scan:finishedWithStatus:", kString, kNumber);
inline constexpr auto kScanCrashed = method("scan:crashed:", kString, kError);
// The two literals join into one selector with ten colons, matched by the ten kinds below. Just
// the ninth, systemInfectionID, may be null. When a piece is added or moved, the kinds, the
// client's member and the proxy method must change with it.
inline constexpr auto kInfectionFoundForScan =
    method("infectionFound:forScan:scanLogID:withCurrentPath:originalPath:currentState:displayName:infectionName:"
           "systemInfectionID:infectedItemID:",
           kString, kString, kInteger, kString, kString, kInteger, kString, kString, kString.orNull(), kString);
// Begins with the same infectionFound: piece as the constant above but is a separate message: the
// whole selector tells them apart, so a client that wants both has to override both members.
inline constexpr auto kInfectionFoundInfectionName =
    method("infectionFound:infectionName:inFile:withStatus:andScanLogID:", kString, kString, kString, kInteger,
           kInteger);
inline constexpr auto kUpdateProgressWithMessage = method("updateProgressWithMessage:forScan:", kString, kString);
// Carries the scan ID alone, with neither a percentage nor a message.
inline constexpr auto kUpdateProgressBarForScan = method("updateProgressBarForScan:", kString);
// Progress comes in three forms: a whole number here, a Number for the definitions update and a
// double for the system scan. They are not interchangeable, since each kind fixes the parameter
// type at both ends.
inline constexpr auto kUpdateProgressWithPercentDone =
    method("updateProgressWithPercentDone:forScan:", kInteger, kString);
inline constexpr auto kDefsUpdateFinishedWithResult = method("defsUpdateFinishedWithResult:", kUnsigned);
// The message may be null here, while kUpdateProgressForSystemScanWithPercentDone demands one.
inline constexpr auto kUpdateProgressForDefsUpdateWithPercentDone =
    method("updateProgressForDefsUpdateWithPercentDone:andMessage:", kNumber, kString.orNull());
// No colon in the selector means no arguments, so method gets no kinds; the failure arrives
// without a reason.
inline constexpr auto kDefsUpdateFailed = method("defsUpdateFailed");
inline constexpr auto kSystemScanFinishedWithResults = method("systemScanFinishedWithResults:", kDictionary.orNull());
// kReal pairs with double, so fractions of a percent can be sent, which kInteger in
// kUpdateProgressWithPercentDone does not allow.
inline constexpr auto kUpdateProgressForSystemScanWithPercentDone =
    method("updateProgressForSystemScanWithPercentDone:andMessage:", kReal, kString);
inline constexpr auto kVigrelPaused = method("vigrelPaused");
inline constexpr auto kVigrelResumed = method("vigrelResumed");
inline constexpr auto kVigrelDisabled = method("vigrelDisabled");
inline constexpr auto kVigrelEnabled = method("vigrelEnabled");
// The user may be null, so a client that serves this has to handle a request that names nobody.
inline constexpr auto kOpenReportsForScan = method("openReportsForScan:forUser:", kString, kString.orNull());
inline constexpr auto kOpenReportsForDatabaseUpdate = method("openReportsForDatabaseUpdate");
inline constexpr auto kReloadPreferencesCalledFromHelperTool = method("reloadPreferencesCalledFromHelperTool:", kString);
inline constexpr auto kLoggerDidSaveDBCalledFromHelperTool = method("loggerDidSaveDBCalledFromHelperTool");
// The colon stands for the reply, not for an argument, so method gets no kinds and withReply lists
// what comes back: an error that may be null, then a boolean. These two match
// Reply<std::optional<ov::Error>, bool> in the client's member and the Answer type in the proxy.
inline constexpr auto kDetermineIfSatellite =
    method("determineIfSatelliteWithReply:").withReply(kError.orNull(), xpc::kBoolean);

// Every call-back, in declaration order.
inline constexpr auto kAllMethods = std::to_array<xpc::MethodSpec>({
    kFilesFound, kScanStarted, kScanStartedWithPath, kScanFinishedWithStatus, kScanCrashed, kInfectionFoundForScan,
    kInfectionFoundInfectionName, kUpdateProgressWithMessage, kUpdateProgressBarForScan,
    kUpdateProgressWithPercentDone, kDefsUpdateFinishedWithResult, kUpdateProgressForDefsUpdateWithPercentDone,
    kDefsUpdateFailed, kSystemScanFinishedWithResults, kUpdateProgressForSystemScanWithPercentDone, kVigrelPaused,
    kVigrelResumed, kVigrelDisabled, kVigrelEnabled, kOpenReportsForScan, kOpenReportsForDatabaseUpdate,
    kReloadPreferencesCalledFromHelperTool, kLoggerDidSaveDBCalledFromHelperTool, kDetermineIfSatellite});

}  // namespace helper_replies

// A client's side.
class HelperRepliesProtocol {
public:
    // Virtual, so a client object deleted through a pointer to this base is destroyed in full.
    virtual ~HelperRepliesProtocol() = default;

    // Arguments arrive by value, so an override may keep them or move from them without regard to
    // the message they came in. The parameter types follow the constants above; a change to one
    // means a change to the other.
    virtual void filesFound(std::uint64_t count, std::string scanID);
    virtual void scanStarted(std::string scanID);
    // An override must test path before using it: no path is a normal case.
    virtual void scanStartedWithPath(std::string scanID, std::optional<std::string> path);
    virtual void scanFinishedWithStatus(std::string scanID, Number status);
    virtual void scanCrashed(std::string scanID, ov::Error error);
    // Mark an override with the override keyword: with ten parameters, one wrong type would
    // otherwise declare a new function and leave the empty default in the table.
    virtual void infectionFoundForScan(std::string engineLine, std::string scanID, std::int64_t scanLogID,
                                       std::string currentPath, std::string originalPath, std::int64_t currentState,
                                       std::string displayName, std::string infectionName,
                                       std::optional<std::string> systemInfectionID, std::string infectedItemID);
    virtual void infectionFoundInfectionName(std::string engineLine, std::string infectionName, std::string file,
                                             std::int64_t status, std::int64_t scanLogID);
    virtual void updateProgressWithMessage(std::string message, std::string scanID);
    virtual void updateProgressBarForScan(std::string scanID);
    virtual void updateProgressWithPercentDone(std::int64_t percentDone, std::string scanID);
    virtual void defsUpdateFinishedWithResult(std::uint64_t result);
    virtual void updateProgressForDefsUpdateWithPercentDone(Number percentDone, std::optional<std::string> message);
    // Comes in place of defsUpdateFinishedWithResult's number and has no parameters, so a client
    // can tell that the update failed but not why.
    virtual void defsUpdateFailed();
    // nil: the system-infection definitions could not be read.
    virtual void systemScanFinishedWithResults(std::optional<ov::Dictionary> results);
    virtual void updateProgressForSystemScanWithPercentDone(double percentDone, std::string message);
    virtual void vigrelPaused();
    virtual void vigrelResumed();
    virtual void vigrelDisabled();
    virtual void vigrelEnabled();
    virtual void openReportsForScan(std::string scanID, std::optional<std::string> user);
    virtual void openReportsForDatabaseUpdate();
    virtual void reloadPreferencesCalledFromHelperTool(std::string user);
    virtual void loggerDidSaveDBCalledFromHelperTool();
    // An override answers by running reply with the error first and the boolean second; the error
    // is empty when there is none to report. Returning without running or keeping reply means that
    // no answer comes.
    virtual void determineIfSatellite(Reply<std::optional<ov::Error>, bool> reply);
};

// The client's dispatch table: every call-back served by `target`, which must outlive the connection.
xpc::Exports exportHelperRepliesProtocol(HelperRepliesProtocol& target);

// The daemon's side: sends to one client over a connection the proxy does not own. Each send is
// on its own: a failure is returned for the caller to log, and concerns that client only.
class HelperRepliesProxy {
public:
    // Stores a reference, so the connection must outlive the proxy and every copy of it; copies
    // send over the same connection.
    explicit HelperRepliesProxy(xpc::Connection& connection) : connection_(connection) {}

    // nodiscard makes the compiler warn when a caller drops the result, which is the one place
    // where a failed send shows. Success concerns the sending: a client whose default body ignores
    // the message gives no sign of it here.
    [[nodiscard]] Expected<void> filesFound(std::uint64_t count, std::string scanID);
    [[nodiscard]] Expected<void> scanStarted(std::string scanID);
    [[nodiscard]] Expected<void> scanStartedWithPath(std::string scanID, std::optional<std::string> path);
    [[nodiscard]] Expected<void> scanFinishedWithStatus(std::string scanID, Number status);
    [[nodiscard]] Expected<void> scanCrashed(std::string scanID, ov::Error error);
    // Parameters have the same order and types as the client's member of this name, so the two
    // declarations can be compared line by line when one changes.
    [[nodiscard]] Expected<void> infectionFoundForScan(std::string engineLine, std::string scanID,
                                                       std::int64_t scanLogID, std::string currentPath,
                                                       std::string originalPath, std::int64_t currentState,
                                                       std::string displayName, std::string infectionName,
                                                       std::optional<std::string> systemInfectionID,
                                                       std::string infectedItemID);
    [[nodiscard]] Expected<void> infectionFoundInfectionName(std::string engineLine, std::string infectionName,
                                                             std::string file, std::int64_t status,
                                                             std::int64_t scanLogID);
    [[nodiscard]] Expected<void> updateProgressWithMessage(std::string message, std::string scanID);
    [[nodiscard]] Expected<void> updateProgressBarForScan(std::string scanID);
    [[nodiscard]] Expected<void> updateProgressWithPercentDone(std::int64_t percentDone, std::string scanID);
    [[nodiscard]] Expected<void> defsUpdateFinishedWithResult(std::uint64_t result);
    [[nodiscard]] Expected<void> updateProgressForDefsUpdateWithPercentDone(Number percentDone,
                                                                            std::optional<std::string> message);
    [[nodiscard]] Expected<void> defsUpdateFailed();
    // Pass an empty optional, not an empty dictionary, when there are no results because the
    // definitions could not be read; the client is told these apart.
    [[nodiscard]] Expected<void> systemScanFinishedWithResults(std::optional<ov::Dictionary> results);
    [[nodiscard]] Expected<void> updateProgressForSystemScanWithPercentDone(double percentDone, std::string message);
    [[nodiscard]] Expected<void> vigrelPaused();
    [[nodiscard]] Expected<void> vigrelResumed();
    [[nodiscard]] Expected<void> vigrelDisabled();
    [[nodiscard]] Expected<void> vigrelEnabled();
    [[nodiscard]] Expected<void> openReportsForScan(std::string scanID, std::optional<std::string> user);
    [[nodiscard]] Expected<void> openReportsForDatabaseUpdate();
    [[nodiscard]] Expected<void> reloadPreferencesCalledFromHelperTool(std::string user);
    [[nodiscard]] Expected<void> loggerDidSaveDBCalledFromHelperTool();
    // Without nodiscard or a returned Expected because there is nothing to check at the call.
    // Anything onAnswer refers to has to live until it runs, which may be after this method has
    // returned.
    void determineIfSatellite(Answer<std::optional<ov::Error>, bool> onAnswer);

private:
    // As a reference it cannot be pointed at another connection, so a proxy serves one client for
    // life and cannot be assigned to; another client needs a proxy of its own.
    xpc::Connection& connection_;
};

}  // namespace ov::protocols
