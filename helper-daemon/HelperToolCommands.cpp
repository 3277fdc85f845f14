// The commands of HelperToolProtocol. The small ones answer here; the others are wired to the
// daemon object and answer with the failure their own feature gives until that feature is in
// place (each logs one line saying so).
#include "helper-daemon/HelperTool.h"

#include "foundation/Common.h"
#include "foundation/OVLogger.h"
#include "helper-daemon/VersionText.h"
#include "platform/log/Log.h"
#include "platform/security/authorization/CallerPermissions.h"
#include "platform/security/authorization/ExternalForm.h"
#include "platform/security/authorization/Polkit.h"
#include "scanning/OVEngineChecker.h"
#include "scanning/OVScanRequest.h"
#include "scanning/PathText.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <span>
#include <limits>

namespace ov {
namespace {

using protocols::Caller;

// Paths arrive as text (PathText.h): a name that is not UTF-8 comes as its file URL.
std::vector<std::string> pathsFromText(const std::vector<std::string>& texts)
{
    // One path for each text, in the same order and with duplicates kept, so an empty list gives
    // an empty list.
    std::vector<std::string> paths;
    paths.reserve(texts.size());
    for (const std::string& text : texts)
        paths.push_back(pathFromText(text));
    return paths;
}

// The domain of each refusal that checkAuthorization returns. The features below answer with
// domains of their own, so a client can tell a refused authorization from a command that failed.
constexpr std::string_view kOSStatusErrorDomain = "NSOSStatusErrorDomain";
// The status of a missing or malformed authorization.
constexpr std::int64_t kErrAuthorizationInvalidParameter = -50;
// An exact length, not a maximum: checkAuthorization turns away a form of 31 or 33 bytes before
// anything tries to read it.
constexpr std::size_t kAuthorizationExternalFormSize = 32;

// Copies the domain, so a view of a constant is enough, and takes over the reason. Authorization
// refusals pass an empty reason, which leaves the domain and the code to tell the client what
// happened.
Error error(std::string_view domain, std::int64_t code, std::string reason)
{
    return Error{std::string(domain), code, std::move(reason)};
}

// Only writes the log line. A command that has a reply must still send its own failure after this
// call, or its client would get no answer from it.
void logNotAvailable(std::string_view selector)
{
    log::log("{} is not available in this build", selector);
}

// The client's counterpart of the log line, worded with a feature instead of a selector:
// "Uninstalling" becomes "Uninstalling is not available in this build".
std::string notAvailable(std::string_view what)
{
    return fmt::format("{} is not available in this build", what);
}

// A TCP socket of `family` with SO_REUSEADDR, bound to `port` on every address. An IPv6 socket
// takes IPv6 only: otherwise Linux binds it to IPv4 as well and it clashes with the IPv4 one.
Expected<xpc::FileDescriptor> boundTcpSocket(int family, std::uint16_t port)
{
    // SOCK_CLOEXEC is given at creation, so there is no moment in which a program started from
    // another thread could inherit the socket.
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected(Error::posix(errno, "creating a socket"));
    // From here the handle owns the socket, so the early returns below close it. The raw fd stays
    // usable for the calls that follow, as long as the handle lives.
    auto descriptor = xpc::FileDescriptor::adopt(fd);
    const int on = 1;
    // Has to come before bind to have an effect on it. It lets the port be bound again while old
    // connections on it are still in TIME_WAIT.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
        return std::unexpected(Error::posix(errno, "setting SO_REUSEADDR"));
    if (family == AF_INET6) {
        // Must also precede bind, as Linux does not let this option change on a socket that is
        // already bound.
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0)
            return std::unexpected(Error::posix(errno, "setting IPV6_V6ONLY"));
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        // The port goes in network byte order. On a little-endian machine an unconverted 80
        // (0x0050) would be read as 0x5000, which is port 20480.
        address.sin6_port = htons(port);
        // Only binds, the step that needs privilege for a port below 1024. The socket is not
        // listening yet: whoever receives it has to call listen.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0)
            return std::unexpected(Error::posix(errno, fmt::format("binding [::]:{}", port)));
        return descriptor;
    }
    // Reached for any family other than AF_INET6, so this function is meant to be called with
    // AF_INET or AF_INET6 and nothing else.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0)
        return std::unexpected(Error::posix(errno, fmt::format("binding 0.0.0.0:{}", port)));
    return descriptor;
}

}  // namespace

// ---- shared by the commands that carry an authorization ----

bool HelperTool::isAdministrator(const Caller& caller) const
{
    // Root counts as an administrator without a question to polkit, so this answer does not depend
    // on polkit running.
    if (caller.peer.uid == 0)
        return true;
    // The policy names two things for CallerPermissions to go by: the group configured for this
    // daemon and the polkit action for administering it.
    authorization::AdministratorPolicy policy;
    policy.adminGroup = options_.adminGroup;
    policy.administerAction = std::string(kAdministerRightName);
    const authorization::PolkitAuthority authority;
    // The process is named by pid, start time and uid together. A pid alone may be reused by a
    // later process, while the start time tells the two apart. The authority is a local declared
    // before this object, so it outlives the check.
    return authorization::CallerPermissions(authority, std::move(policy))
        .isAdministrator({caller.peer.pid, caller.peer.startTime, caller.peer.uid});
}

// Gives nullopt when the right is granted, else the error to send to the client. The checks go
// from cheap to costly: the form's length, the process it names, the command's right, and last the
// question to polkit, which may wait for a person. A command must call this before it does any
// work, and stop when an error comes back.
std::optional<Error> HelperTool::checkAuthorization(const Caller& caller, const std::optional<Data>& authorization,
                                                    std::string_view command) const
{
    // The callers in this file pass selector constants, so an empty command is a mistake in the
    // daemon and not bad client input. It ends the process rather than going on without a right to
    // check.
    if (command.empty()) {
        log::log("Fatal: command != nil");
        std::abort();
    }
    // A missing form and one of the wrong length get the same answer, code -50. The test for a
    // missing form must stand first, since the second one dereferences the optional.
    if (!authorization || authorization->size() != kAuthorizationExternalFormSize)
        return error(kOSStatusErrorDomain, kErrAuthorizationInvalidParameter, "");
    // The form must name the very process that sent it: a form copied from another process, or
    // from an earlier one with the same pid, is refused.
    const authorization::AuthorizationSubject peer{caller.peer.pid, caller.peer.startTime, caller.peer.uid};
    // The sender's identity comes from the connection, not from the form, so the form's content is
    // compared with something the client did not write into it.
    auto subject = authorization::subjectOfExternalForm(std::span<const std::uint8_t>(*authorization), peer);
    if (!subject)
        return error(kOSStatusErrorDomain, subject.error().code, "");
    // The right follows from the command, not from anything the client sends. A new command that
    // calls this function needs an entry in Common first: without one, the first request with an
    // acceptable form aborts the daemon.
    const std::optional<std::string_view> right = Common::authorizationRightForCommand(command);
    if (!right) {
        log::log("Fatal: oneRight.name != NULL ({})", command);
        std::abort();
    }
    // May wait for the caller's user to authenticate (at most pkcheck's time limit); it blocks
    // only this connection's queue.
    if (auto granted = authorization::PolkitAuthority().checkRight(*subject, *right); !granted) {
        // The reason is kept in the daemon's log only. The client gets the code with an empty
        // text.
        log::log("Authorization of {} for pid {} refused: {} {}", *right, subject->pid, granted.error().code,
                 granted.error().reason);
        return error(kOSStatusErrorDomain, granted.error().code, "");
    }
    return std::nullopt;
}

// ---- the small commands ----

void HelperTool::quitHelperTool(const Caller&)
{
    // This object lives as long as the process.
    dispatch::mainQueue().async([this] { quit(); });
}

// Answers each caller with the same endpoint, made from the daemon's service name. No separate
// listener is created for the caller.
void HelperTool::connectWithEndpoint(const Caller&, protocols::Reply<xpc::Endpoint> reply)
{
    reply.send(xpc::Endpoint{std::string(kServiceName)});
}

// Joins the product, engine and definitions versions. For the last two, a hook that is set
// replaces the fallback entirely: if it returns an empty text, that text is used and the installed
// files are not consulted.
std::string HelperTool::getVersionString() const
{
    const std::string engine = hooks_.engineVersion ? hooks_.engineVersion()
                                                      : OVEngineChecker::quickEngineVersionString(options_.paths);
    const std::string definitions =
        hooks_.definitionsVersion ? hooks_.definitionsVersion() : defsUpdates_->currentDefsVersionString();
    return versionText(options_.versionAndBuild, engine, definitions);
}

void HelperTool::getVersion(const Caller&, protocols::Reply<std::string> reply)
{
    reply.send(getVersionString());
}

void HelperTool::doesFileStillExistAtPath(const Caller&, std::string path,
                                          protocols::Reply<bool, std::optional<Error>> reply)
{
    // stat follows links, so a link whose target is gone counts as absent.
    struct stat status {};
    // Any failure of stat answers false, not just a missing file: a path through something that is
    // not a folder, or one that is too long, counts as absent too. The error part of the reply
    // stays empty in each case.
    reply.send(::stat(path.c_str(), &status) == 0, std::nullopt);
}

// The client gets either an error and no sockets, or no error and both sockets, IPv4 first.
// Nothing is bound until the authorization has been granted.
void HelperTool::bindToLowNumberPortAuthorization(
    const Caller& caller, std::optional<Data> authorization,
    protocols::Reply<std::optional<Error>, std::optional<xpc::FileDescriptor>, std::optional<xpc::FileDescriptor>>
        reply)
{
    if (auto refused = checkAuthorization(caller, authorization, protocols::helper_tool::kBindToLowNumberPortAuthorization.selector)) {
        reply.send(std::move(refused), std::nullopt, std::nullopt);
        return;
    }
    auto ipv4 = boundTcpSocket(AF_INET, options_.lowNumberPort);
    if (!ipv4) {
        reply.send(std::move(ipv4.error()), std::nullopt, std::nullopt);
        return;
    }
    // Uses the same port as the IPv4 socket, which works because boundTcpSocket makes this one
    // IPv6 only. If it fails, the return below also closes the IPv4 socket, so the port is not
    // left half taken.
    auto ipv6 = boundTcpSocket(AF_INET6, options_.lowNumberPort);
    if (!ipv6) {
        reply.send(std::move(ipv6.error()), std::nullopt, std::nullopt);
        return;
    }
    // The message carries its own copies; ours close when these handles go.
    reply.send(std::nullopt, std::move(*ipv4), std::move(*ipv6));
}

// The scan tables belong to the main queue, so the answer is put together and sent there, and this
// call returns before the client has it. The reply is moved into the task, which is mutable so
// that it can be used up.
void HelperTool::getScansInProgress(const Caller&,
                                    protocols::Reply<xpc::WireDictionary, Dictionary, Dictionary, bool> reply)
{
    dispatch::mainQueue().async([this, reply = std::move(reply)]() mutable {
        xpc::WireDictionary infections;
        for (const auto& [scanID, items] : infectionListForUUID_)
            infections.set(scanID, items);
        // No system scanner exists yet, so no system scan runs.
        reply.send(std::move(infections), pathsForUUID_, fileCountForUUID_, false);
    });
}

// Paused comes first and disabled second. Both are plain bools, so swapping them would compile and
// mislead the client. Like the scan tables, they are read on the main queue.
void HelperTool::getVigrelStatus(const Caller&, protocols::Reply<bool, bool> reply)
{
    dispatch::mainQueue().async([this, reply = std::move(reply)]() mutable {
        reply.send(vigrelIsPaused_, vigrelIsDisabled_);
    });
}

// ---- the scan-log store ----

void HelperTool::logInfectedItemForScanEvent(const Caller&, std::int64_t scanLogID, std::string currentPath,
                                             std::string originalPath, std::int64_t currentState,
                                             std::string displayName, std::string infectionName,
                                             std::optional<std::string> systemInfectionID, std::string infectedItemID)
{
    // This command has no reply, so the client is not told through it whether the item was
    // recorded.
    detections_->logInfectedItemForScanEvent(scanLogID, std::move(currentPath), std::move(originalPath), currentState,
                                             std::move(displayName), std::move(infectionName),
                                             std::move(systemInfectionID), std::move(infectedItemID));
}

void HelperTool::logUpdateInfectedItemWithID(const Caller&, std::string infectedItemID, std::string currentPath,
                                             std::int64_t currentState, protocols::ErrorReply reply)
{
    detections_->logUpdateInfectedItemWithID(std::move(infectedItemID), std::move(currentPath), currentState,
                                             std::move(reply));
}

void HelperTool::pruneLogEntriesOlderThan(const Caller&, std::uint64_t days, protocols::ErrorReply reply)
{
    // The completion owns the reply, so the client is answered when the logger reports the end of
    // the pruning. An empty error means success.
    OVLogger::sharedInstance().pruneLogEntriesOlderThan(
        days, [reply = std::move(reply)](std::optional<Error> failure) mutable { reply.send(std::move(failure)); });
}

// ---- commands whose features come later: each answers its own failure ----

void HelperTool::installScanningEngineFromURL(const Caller&, std::optional<std::filesystem::path> archive, bool,
                                              protocols::ErrorReply reply)
{
    constexpr std::string_view domain = "OrvantaHelperTool.EngineInstaller";
    // Checked ahead of the general failure, so a call without an archive gets code 9 and one with
    // an archive gets code 8.
    if (!archive) {
        reply.send(error(domain, 9, "Install called with no path to engine archive"));
        return;
    }
    logNotAvailable(protocols::helper_tool::kInstallScanningEngineFromURL.selector);
    reply.send(error(domain, 8, notAvailable("Installing the scanning engine")));
}

void HelperTool::updateHelperToolUpdater(const Caller&, std::optional<std::filesystem::path>,
                                         protocols::Reply<bool, std::optional<Error>> reply)
{
    // Without code signatures the new updater cannot be checked, so nothing is installed.
    logNotAvailable(protocols::helper_tool::kUpdateHelperToolUpdater.selector);
    reply.send(false, error("OrvantaHelperTool.UpdateHelperToolUpdater", 4, "New helper tool updater is not signed properly"));
}

void HelperTool::installUIHelperFromURL(const Caller&, std::optional<std::filesystem::path> application,
                                        std::optional<std::filesystem::path> launchAgentPlist,
                                        protocols::ErrorReply reply)
{
    constexpr std::string_view domain = "OrvantaHelperTool.UIHelperInstaller";
    // One missing path is enough for code 13. Code 11 is given only when both the application and
    // the launch agent's plist were named.
    if (!application || !launchAgentPlist) {
        reply.send(error(domain, 13, "Install called with no path to UI Helper app"));
        return;
    }
    logNotAvailable(protocols::helper_tool::kInstallUIHelperFromURL.selector);
    reply.send(error(domain, 11, "New UI Helper app is not signed properly"));
}

void HelperTool::getSettingsForUser(const Caller& caller, std::optional<std::string> user,
                                    protocols::Reply<std::optional<Dictionary>> reply)
{
    settings_->getSettingsForClient(caller, user, std::move(reply));
}

void HelperTool::writeSettings(const Caller& caller, Dictionary settings, std::optional<std::string> user,
                               protocols::ErrorReply reply)
{
    settings_->writeSettingsForClient(caller, settings, user, std::move(reply));
}

void HelperTool::trashFile(const Caller& caller, std::filesystem::path file,
                           protocols::Reply<std::optional<std::filesystem::path>, std::optional<Error>> reply)
{
    detections_->trashFile(caller, std::move(file), std::move(reply));
}

void HelperTool::moveFile(const Caller& caller, std::filesystem::path source, std::filesystem::path destination,
                          protocols::ErrorReply reply)
{
    detections_->moveFile(caller, std::move(source), std::move(destination), std::move(reply));
}

void HelperTool::emptyQuarantineDir(const Caller& caller, std::filesystem::path folder, protocols::ErrorReply reply)
{
    detections_->emptyQuarantineDir(caller, std::move(folder), std::move(reply));
}

void HelperTool::countFilesToBeScanned(const Caller& caller, std::vector<std::string> paths,
                                       std::optional<std::string> excluding, std::string scanID,
                                       std::optional<Data> authorization,
                                       protocols::Reply<std::uint64_t, std::optional<Error>> reply)
{
    // The paths are decoded from their text form first, while the exclusion is handed on as it was
    // received. The scan ID is the handle by which stopCountingFilesForScanWithID later names this
    // count.
    scans_->countFilesForClient(caller, pathsFromText(paths), std::move(excluding), std::move(scanID), authorization,
                                std::move(reply));
}

void HelperTool::stopCountingFilesForScanWithID(const Caller&, std::string scanID)
{
    scans_->stopCounting(std::move(scanID));
}

void HelperTool::runScanForVigrelOnFiles(const Caller&, std::vector<std::string>)
{
    // The command has no reply, so the log line is the only trace of the request.
    logNotAvailable(protocols::helper_tool::kRunScanForVigrelOnFiles.selector);
}

void HelperTool::runScan(const Caller& caller, std::string scanID, std::string user, std::vector<std::string> paths,
                         bool includeEmail, std::vector<std::string> excludingPatterns, Dictionary excludingTypes,
                         bool usingClamd, std::optional<std::string> loggingTo, bool loggingCleanFiles,
                         bool delegateWantsUpdates, bool suppressingSummary,
                         std::optional<std::vector<std::string>> additionalArgs, std::string callerApp,
                         std::optional<Data> authorization, protocols::ErrorReply reply)
{
    // Gathers the scan's own arguments in one request. The user and the authorization stay outside
    // it and are passed beside it to the scan service.
    OVScanRequest request;
    request.scanID = std::move(scanID);
    request.files = pathsFromText(paths);
    request.includeEmail = includeEmail;
    // Patterns are not paths, so they do not go through pathFromText as the files do.
    request.excludingPatterns = std::move(excludingPatterns);
    request.excludingTypes = std::move(excludingTypes);
    request.usingClamd = usingClamd;
    // An absent log path and an empty one mean the same: loggingTo stays as the request was
    // created. Any other text is decoded like the scanned paths.
    if (loggingTo && !loggingTo->empty())
        request.loggingTo = std::filesystem::path(pathFromText(*loggingTo));
    request.loggingCleanFiles = loggingCleanFiles;
    request.delegateWantsUpdates = delegateWantsUpdates;
    request.suppressingSummary = suppressingSummary;
    // An absent list becomes an empty one, so the scan service sees no difference between no extra
    // arguments and an empty list.
    request.additionalArgs = additionalArgs.value_or(std::vector<std::string>{});
    request.callerApp = std::move(callerApp);
    // The authorization is not examined here. It goes to the scan service together with the caller
    // it must be judged against.
    scans_->runScanForClient(caller, std::move(request), std::move(user), authorization, std::move(reply));
}

void HelperTool::runSystemScanFromVigrel(const Caller&)
{
    logNotAvailable(protocols::helper_tool::kRunSystemScanFromVigrel.selector);
}

void HelperTool::runSystemScanFromCallerApp(const Caller&, std::string)
{
    logNotAvailable(protocols::helper_tool::kRunSystemScanFromCallerApp.selector);
}

void HelperTool::deleteSystemInfectionID(const Caller&, std::int64_t, protocols::ErrorReply reply)
{
    // No system-scan definitions can be read yet.
    logNotAvailable(protocols::helper_tool::kDeleteSystemInfectionID.selector);
    // Nothing has been deleted when this is sent, and the ID is not looked at, so each ID gets the
    // same answer.
    reply.send(error("OrvantaHelperTool.DeleteInfection", 1, notAvailable("Removing system infections")));
}

void HelperTool::stopScanningFilesForScanWithID(const Caller&, std::string scanID)
{
    // Stop, suspend and resume name the scan by the ID that runScan was given. None of them has a
    // reply, so an ID that matches no scan is not reported to the client here.
    scans_->stopScanning(std::move(scanID));
}

void HelperTool::suspendScanningFilesForScanWithID(const Caller&, std::string scanID)
{
    scans_->suspendScanning(std::move(scanID));
}

void HelperTool::resumeScanningFilesForScanWithID(const Caller&, std::string scanID)
{
    scans_->resumeScanning(std::move(scanID));
}

void HelperTool::updateVirusDefsRemoveOldDefsFirst(const Caller& caller, bool removeOldDefsFirst,
                                                   protocols::DefsUpdateReply reply)
{
    // The reply is handed over with the request, so from here on answering the client is the
    // update service's task.
    defsUpdates_->updateVirusDefsRemoveOldDefsFirst(caller, removeOldDefsFirst, std::move(reply));
}

void HelperTool::updateDatabaseManuallyFromFile(const Caller& caller, std::string containerPath,
                                                protocols::DefsUpdateReply reply)
{
    defsUpdates_->updateDatabaseManuallyFromFile(caller, std::move(containerPath), std::move(reply));
}

void HelperTool::stopUpdatingVirusDefs(const Caller& caller)
{
    defsUpdates_->stopUpdatingVirusDefs(caller);
}

void HelperTool::uninstallRemoveSettings(const Caller& caller, bool, std::optional<Data> authorization,
                                         protocols::ErrorReply reply)
{
    // The authorization comes before the answer about the feature, so a client without the right
    // gets the refusal and not code 1. The user may be asked to authenticate even though the
    // command then fails.
    if (auto refused = checkAuthorization(caller, authorization, protocols::helper_tool::kUninstallRemoveSettings.selector)) {
        reply.send(std::move(refused));
        return;
    }
    logNotAvailable(protocols::helper_tool::kUninstallRemoveSettings.selector);
    reply.send(error("OrvantaHelperTool.Uninstall", 1, notAvailable("Uninstalling")));
}

void HelperTool::collectDiagnostics(const Caller& caller, Dictionary report,
                                    std::optional<std::vector<std::string>> additionalFiles, bool andLogFiles,
                                    protocols::Number reference, std::optional<Data> authorization,
                                    protocols::Reply<std::optional<Error>, std::optional<std::string>> reply)
{
    // In this reply the error comes first and the text second, so a refusal fills the first place
    // and leaves the second empty.
    if (auto refused = checkAuthorization(caller, authorization, protocols::helper_tool::kCollectDiagnostics.selector)) {
        reply.send(std::move(refused), std::nullopt);
        return;
    }
    // Reached only with the right granted. The authorization has done its work by then and is not
    // passed on, while the caller still is.
    diagnostics_->collectDiagnostics(caller, std::move(report), std::move(additionalFiles), andLogFiles, reference,
                                     std::move(reply));
}

void HelperTool::disableVigrelAuthorization(const Caller& caller, std::optional<Data> authorization,
                                            protocols::ErrorReply reply)
{
    if (auto refused = checkAuthorization(caller, authorization, protocols::helper_tool::kDisableVigrelAuthorization.selector)) {
        reply.send(std::move(refused));
        return;
    }
    // vigrelIsDisabled_ is left as it was, so getVigrelStatus gives the same answer after this
    // command as before it.
    logNotAvailable(protocols::helper_tool::kDisableVigrelAuthorization.selector);
    reply.send(error("OrvantaHelperTool.DisableVigrel", 1, notAvailable("The on-access monitor")));
}

void HelperTool::enableVigrelAuthorization(const Caller& caller, std::optional<Data> authorization,
                                           protocols::ErrorReply reply)
{
    if (auto refused = checkAuthorization(caller, authorization, protocols::helper_tool::kEnableVigrelAuthorization.selector)) {
        reply.send(std::move(refused));
        return;
    }
    logNotAvailable(protocols::helper_tool::kEnableVigrelAuthorization.selector);
    reply.send(error("OrvantaHelperTool.EnableVigrel", 1, notAvailable("The on-access monitor")));
}

void HelperTool::pauseVigrel(const Caller&, protocols::ErrorReply reply)
{
    // Takes no authorization, unlike disabling and enabling. It leaves vigrelIsPaused_ alone, so
    // the status that clients read does not change.
    logNotAvailable(protocols::helper_tool::kPauseVigrel.selector);
    reply.send(error("OrvantaHelperTool.PauseVigrel", 1, notAvailable("The on-access monitor")));
}

void HelperTool::resumeVigrel(const Caller&, protocols::ErrorReply reply)
{
    logNotAvailable(protocols::helper_tool::kResumeVigrel.selector);
    reply.send(error("OrvantaHelperTool.ResumeVigrel", 1, notAvailable("The on-access monitor")));
}

void HelperTool::toggleCommunityDefs(const Caller& caller, bool enable, std::optional<Data> authorization,
                                     protocols::ErrorReply reply)
{
    // The authorization is passed on as it came instead of going through checkAuthorization here,
    // as in toggleMalwareAnalytics below.
    settings_->toggleCommunityDefs(caller, enable, authorization, std::move(reply));
}

void HelperTool::toggleMalwareAnalytics(const Caller& caller, bool enable, std::optional<Data> authorization,
                                        protocols::ErrorReply reply)
{
    settings_->toggleMalwareAnalytics(caller, enable, authorization, std::move(reply));
}

void HelperTool::checkFullDiskAccessForPath(const Caller&, std::optional<std::string> homeFolder,
                                            protocols::Reply<bool, std::optional<Error>> reply)
{
    constexpr std::string_view domain = "FDA Error";
    // Both failures of this command carry code 121 and the answer false. Only the text tells a
    // missing home folder from a check that found nothing to go by.
    if (!homeFolder) {
        reply.send(false, error(domain, 121, "No home directory provided for user."));
        return;
    }
    logNotAvailable(protocols::helper_tool::kCheckFullDiskAccessForPath.selector);
    reply.send(false, error(domain, 121, "Can't find any files for checking Full Disk Access."));
}

}  // namespace ov
