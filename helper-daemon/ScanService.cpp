#include "helper-daemon/ScanService.h"

#include "foundation/logstore/OVLogger.h"
#include "foundation/settings/OVSettingsKeys.h"
#include "foundation/OVUtils.h"
#include "helper-daemon/CallerAuthority.h"
#include "helper-daemon/ClientRelay.h"
#include "helper-daemon/DaemonCommandTable.h"
#include "helper-daemon/ScanRegistry.h"
#include "platform/session/UserIdentity.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/MainQueueObject.h"
#include "platform/dispatch/SequenceCheck.h"
#include "platform/fd/UniqueFd.h"
#include "platform/files/Descriptor.h"
#include "platform/log/Log.h"
#include "platform/session/UserDatabase.h"
#include "scanning/EngineCommandLine.h"
#include "scanning/OVScanRequest.h"
#include "scanning/OVScanner.h"
#include "scanning/PathText.h"
#include "xpc/HelperToolProtocol.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>

namespace ov {

namespace {

Error serviceError(int code, std::string reason)
{
    return Error{std::string(kScanServiceErrorDomain), code, std::move(reason)};
}

Error alreadyRunning(const std::string& scanID)
{
    return serviceError(kScanAlreadyRunning, "The scan " + scanID + " is running already");
}

std::optional<std::string> userNameOf(uid_t uid)
{
    const auto user = session::userWithUid(uid);
    if (!user)
        return std::nullopt;
    return user->name;
}

bool isVigrelID(std::string_view scanID) { return scanID.starts_with("Vigrel"); }

// The command replies nil after the hand-off, also when the scan ID was running and nothing started.
ScanService::Started commandReply(protocols::ErrorReply reply)
{
    return [reply = std::move(reply)](std::optional<Error>) mutable { reply.send(std::nullopt); };
}

// Paths arrive as text (PathText.h): a name that is not UTF-8 comes as its file URL.
std::vector<std::string> pathsFromText(const std::vector<std::string>& texts)
{
    std::vector<std::string> paths;
    paths.reserve(texts.size());
    for (const std::string& text : texts)
        paths.push_back(pathFromText(text));
    return paths;
}

namespace commands = protocols::helper_tool;

// An exclusion element is one option joined to a value that is not empty (the engine refuses an
// empty expression and would fail the whole scan); an additional argument is an allowed one.
std::optional<Error> refusalOfScanArguments(const std::vector<std::string>& excludingPatterns,
                                            const std::optional<std::vector<std::string>>& additionalArgs)
{
    for (const std::string& element : excludingPatterns)
        if (!(element.starts_with("--exclude=") && element.size() > std::string_view("--exclude=").size()) &&
            !(element.starts_with("--exclude-dir=") && element.size() > std::string_view("--exclude-dir=").size()))
            return serviceError(kExclusionElementRefused, "Refused exclusion element " + element);
    for (const std::string& argument : additionalArgs.value_or(std::vector<std::string>{}))
        if (!isAllowedAdditionalArgument(argument))
            return serviceError(kAdditionalArgumentRefused, "Refused engine argument " + argument);
    return std::nullopt;
}

}  // namespace

Expected<std::optional<std::size_t>> firstTargetUnreadableBy(const std::string& user,
                                                             const std::vector<std::string>& targets)
{
    OV_TRY_ASSIGN(identity, UserIdentity::forName(user));
    // The child may only make system calls: the texts and the answer pipe are made here.
    std::vector<const char*> texts;
    texts.reserve(targets.size());
    for (const std::string& target : targets)
        texts.push_back(target.c_str());
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0)
        return failPosix("pipe2");
    const UniqueFd readEnd(answer[0]);
    UniqueFd writeEnd(answer[1]);
    const int writeFd = writeEnd.get();
    auto checked = runAsUser(identity, [&texts, writeFd] {
        for (std::size_t index = 0; index < texts.size(); ++index) {
            struct stat status{};
            int code = ::stat(texts[index], &status) == 0 ? 0 : errno;
            if (code == 0)
                code = ::access(texts[index], S_ISDIR(status.st_mode) ? R_OK | X_OK : R_OK) == 0 ? 0 : errno;
            // A target that does not exist for the user goes to the scan, which reports it as before.
            if (code == EACCES || code == EPERM) {
                (void)!::write(writeFd, &index, sizeof index);
                return EACCES;
            }
        }
        return 0;
    }, "checking the scan targets");
    writeEnd.reset();
    if (checked)
        return std::optional<std::size_t>();
    std::size_t index = 0;
    if (checked.error().code != EACCES || ::read(readEnd.get(), &index, sizeof index) != sizeof index ||
        index >= targets.size())
        return std::unexpected(checked.error());
    return std::optional<std::size_t>(index);
}

const std::vector<std::string_view>& allowedAdditionalOptions()
{
    // Options that change only how the engine looks at files. Everything that writes, moves,
    // copies or removes files, or loads other databases, configuration, temporary folders or
    // unsigned bytecode, is absent, and so are the options that change the output the scan reads.
    static const std::vector<std::string_view> allowed = {
        "allmatch", "alert-broken", "alert-broken-media", "alert-encrypted", "alert-encrypted-archive",
        "alert-encrypted-doc", "alert-exceeds-max", "alert-macros", "alert-partition-intersection",
        "alert-phishing-cloak", "alert-phishing-ssl", "bytecode", "bytecode-timeout", "cross-fs",
        "detect-pua", "detect-structured", "disable-cache", "exclude", "exclude-dir", "exclude-pua",
        "heuristic-alerts", "heuristic-scan-precedence", "include", "include-dir", "include-pua",
        "max-dir-recursion", "max-embeddedpe", "max-files", "max-filesize", "max-htmlnormalize",
        "max-htmlnotags", "max-iconspe", "max-partitions", "max-rechwp3", "max-recursion", "max-scansize",
        "max-scantime", "max-scriptnormalize", "max-ziptypercg", "nocerts", "official-db-only",
        "pcre-match-limit", "pcre-max-filesize", "pcre-recmatch-limit", "phishing-scan-urls", "phishing-sigs",
        "scan-archive", "scan-elf", "scan-html", "scan-hwp3", "scan-image", "scan-image-fuzzy-hash",
        "scan-mail", "scan-ole2", "scan-onenote", "scan-pdf", "scan-pe", "scan-swf", "scan-xmldocs",
        "structured-cc-count", "structured-cc-mode", "structured-ssn-count", "structured-ssn-format",
    };
    return allowed;
}

bool isAllowedAdditionalArgument(std::string_view argument)
{
    if (!argument.starts_with("--") || argument.size() == 2)
        return false;
    const std::size_t equals = argument.find('=');
    const std::string_view name = argument.substr(2, equals == std::string_view::npos ? std::string_view::npos : equals - 2);
    const auto& allowed = allowedAdditionalOptions();
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
        return false;
    // A value is always joined to its option and never empty: an option that needs one, given
    // alone, would take the argument after it (one of the daemon's own) as its value.
    if (equals != std::string_view::npos)
        return equals + 1 < argument.size();
    return engineOptionValueKind(name) != EngineOptionValueKind::Required;
}

Expected<UniqueFd> openScanLogAsUser(const std::filesystem::path& log, const std::string& user, const Paths& paths)
{
    auto identity = UserIdentity::forName(user);
    if (!identity)
        return fail(std::string(kScanServiceErrorDomain), kUnknownScanUser, "unknown scan user " + user);
    std::vector<FolderToMake> folders;
    if (auto home = Paths::homeFolderOfUser(user, paths.etcRoot())) {
        const std::filesystem::path state = Paths::userLogs(*home);
        folders = {{state.parent_path().parent_path().string(), 0700}, {state.parent_path().string(), 0700},
                   {state.string(), 0755}};
    }
    return openRegularFileAsUser(*identity, log, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0644, folders);
}

std::shared_ptr<ScanService> makeScanService(const ServiceContext& context, DaemonCommandTable& table)
{
    auto service = dispatch::makeMainQueueObject<ScanService>(context);
    using Service = ScanService;
    using Rule = CommandPolicy::UserRuleKind;
    table.bind<commands::kCountFilesToBeScanned, &Service::countFilesForClient>(service,
                                                                               CommandPolicy::rightFromArgument(3));
    table.bind<commands::kStopCountingFilesForScanWithID, &Service::stopCounting>(service,
                                                                                 CommandPolicy::codeRequirement());
    // The exclusion elements and additional arguments are checked before anything is asked of
    // polkit; a scan for another user needs an administrator.
    table.bind<commands::kRunScan, &Service::runScanForClient>(
        service,
        CommandPolicy::rightFromArgument(13).withUserRule(
            Rule::OwnUserUnlessAdministrator, 1,
            serviceError(kScanForOtherUserRefused, "A scan may run only for the caller's own user")),
        [](const xpc::WireArray& values) {
            return refusalOfScanArguments(protocols::Codec<std::vector<std::string>>::decode(values.at(4)),
                                          protocols::Codec<std::optional<std::vector<std::string>>>::decode(values.at(11)));
        });
    table.bind<commands::kStopScanningFilesForScanWithID, &Service::stopScanning>(service,
                                                                                 CommandPolicy::codeRequirement());
    table.bind<commands::kSuspendScanningFilesForScanWithID, &Service::suspendScanning>(
        service, CommandPolicy::codeRequirement());
    table.bind<commands::kResumeScanningFilesForScanWithID, &Service::resumeScanning>(
        service, CommandPolicy::codeRequirement());
    table.bind<commands::kGetScansInProgress, &Service::getScansInProgress>(service, CommandPolicy::codeRequirement());
    return service;
}

std::shared_ptr<ScanRegistry> scanRegistryOf(const ScanService& scans)
{
    return scans.registry();
}

bool isScheduledScanOf(const ScanService& scans, const std::string& scanID)
{
    return scans.registry()->isScheduled(scanID);
}

void setDetectionHandler(ScanService& scans, DetectionHandler handler)
{
    scans.setDetectionHandler(std::move(handler));
}

void setDetectionsHandledGate(ScanService& scans, DetectionsHandledGate gate)
{
    scans.setDetectionsHandledGate(std::move(gate));
}

void setSystemScanProbe(ScanService& scans, std::function<bool()> probe)
{
    scans.setSystemScanProbe(std::move(probe));
}

void stopAllScansOf(ScanService& scans)
{
    scans.stopAllScans();
}

void runCompletionHandlerOf(ScanService& scans, const std::string& scanID, bool isVigrel, std::int32_t status)
{
    scans.runCompletionHandler(scanID, isVigrel, status);
}

void ScanService::runCompletionHandler(const std::string& scanID, bool isVigrel, std::int32_t status) const
{
    OV_CHECK_ON_MAIN_QUEUE();
    if (completionHandler_)
        completionHandler_(scanID, isVigrel, status);
}

ScanService::ScanService(const ServiceContext& context)
    : paths_(context.paths),
      relay_(context.relay),
      authority_(context.authority),
      logger_(context.logger),
      registry_(std::make_shared<ScanRegistry>())
{
}

ScanService::~ScanService()
{
    OV_CHECK_ON_MAIN_QUEUE();
}

void ScanService::runScanForClient(const protocols::Caller& caller, std::string scanID, std::string user,
                                   std::vector<std::string> paths, bool includeEmail,
                                   std::vector<std::string> excludingPatterns, Dictionary excludingTypes,
                                   bool usingClamd, std::optional<std::string> loggingTo, bool loggingCleanFiles,
                                   bool delegateWantsUpdates, bool suppressingSummary,
                                   std::optional<std::vector<std::string>> additionalArgs, std::string callerApp,
                                   std::optional<Data>, protocols::ErrorReply reply)
{
    OVScanRequest request;
    request.scanID = std::move(scanID);
    request.files = pathsFromText(paths);
    request.includeEmail = includeEmail;
    request.excludingPatterns = std::move(excludingPatterns);
    request.excludingTypes = std::move(excludingTypes);
    request.usingClamd = usingClamd;
    if (loggingTo && !loggingTo->empty())
        request.loggingTo = std::filesystem::path(pathFromText(*loggingTo));
    request.loggingCleanFiles = loggingCleanFiles;
    request.delegateWantsUpdates = delegateWantsUpdates;
    request.suppressingSummary = suppressingSummary;
    request.additionalArgs = additionalArgs.value_or(std::vector<std::string>{});
    request.callerApp = std::move(callerApp);

    // The row has checked the right, the arguments and that the user is the caller's own or the
    // caller an administrator.
    const std::optional<std::string> callerName = userNameOf(caller.peer.uid);
    if (user.empty() && callerName)
        user = *callerName;
    const bool forOwnUser = callerName && user == *callerName;
    // The engine reads the targets as root: a caller that is not an administrator scans only what
    // its user may read itself, so that no detection tells it what a file it cannot read holds.
    // The service lives as long as a call of it runs: the command table holds it for the call, and
    // a check that answers later holds it weakly.
    if (caller.peer.uid != 0 && forOwnUser) {
        auto unreadable = firstTargetUnreadableBy(user, request.files);
        if (!unreadable) {
            reply.send(serviceError(kScanTargetUnreadable, "Unable to check the scan targets: " + unreadable.error().reason));
            return;
        }
        if (*unreadable) {
            const std::string target = request.files[**unreadable];
            authority_->checkAdministrator(
                caller, [weak = weak_from_this(), target, request = std::move(request), user = std::move(user),
                         reply = std::move(reply)](bool administrator) mutable {
                    if (!administrator) {
                        reply.send(serviceError(kScanTargetUnreadable, "The scan user may not read " + target));
                        return;
                    }
                    if (auto service = weak.lock())
                        service->runScan(std::move(request), std::move(user), commandReply(std::move(reply)));
                });
            return;
        }
    }
    runScan(std::move(request), std::move(user), commandReply(std::move(reply)));
}

void ScanService::countFilesForClient(const protocols::Caller& caller, std::vector<std::string> paths,
                                      std::optional<std::string> excluding, std::string scanID, std::optional<Data>,
                                      protocols::Reply<std::uint64_t, std::optional<Error>> reply)
{
    paths = pathsFromText(paths);
    const std::optional<std::string> callerName = userNameOf(caller.peer.uid);
    const auto count = [](ScanService& service, std::vector<std::string> paths, std::optional<std::string> excluding,
                          std::string scanID, std::string user,
                          protocols::Reply<std::uint64_t, std::optional<Error>> reply) {
        service.countFiles(std::move(paths), std::move(excluding), std::move(scanID), std::move(user),
                           [reply = std::move(reply)](std::uint64_t count, std::optional<Error> error) mutable {
                               reply.send(count, std::move(error));
                           });
    };
    if (caller.peer.uid == 0) {
        count(*this, std::move(paths), std::move(excluding), std::move(scanID), callerName.value_or(""), std::move(reply));
        return;
    }
    // The counter walks as root too: a caller that is not an administrator counts only targets its
    // user may read, or comparing counts with and without an expression would tell it which names
    // a folder it cannot list holds. Checked as for its scans, with the same refusal; only then is
    // it asked whether the caller is an administrator, and the count goes on where that answer
    // arrives.
    Expected<std::optional<std::size_t>> unreadable = std::optional<std::size_t>();
    if (callerName)
        unreadable = firstTargetUnreadableBy(*callerName, paths);
    else
        unreadable = fail(std::string(kScanServiceErrorDomain), kUnknownScanUser,
                          "uid " + std::to_string(caller.peer.uid) + " has no user name");
    if (unreadable && !*unreadable) {
        count(*this, std::move(paths), std::move(excluding), std::move(scanID), callerName.value_or(""), std::move(reply));
        return;
    }
    Error refusal = serviceError(kScanTargetUnreadable, unreadable ? "The caller's user may not read " + paths[**unreadable]
                                                                   : "Unable to check the targets: " + unreadable.error().reason);
    authority_->checkAdministrator(
        caller, [weak = weak_from_this(), count, refusal = std::move(refusal), paths = std::move(paths),
                 excluding = std::move(excluding), scanID = std::move(scanID), user = callerName.value_or(""),
                 reply = std::move(reply)](bool administrator) mutable {
            if (!administrator) {
                reply.send(0, std::move(refusal));
                return;
            }
            if (auto service = weak.lock())
                count(*service, std::move(paths), std::move(excluding), std::move(scanID), std::move(user),
                      std::move(reply));
        });
}

void ScanService::onMain(std::move_only_function<void(ScanService&)> work)
{
    dispatch::mainQueue().async([weak = weak_from_this(), work = std::move(work)]() mutable {
        if (auto service = weak.lock())
            work(*service);
    });
}

void ScanService::stopCounting(std::string scanID)
{
    onMain([scanID = std::move(scanID)](ScanService& service) {
        if (auto found = service.fileCounters_.find(scanID); found != service.fileCounters_.end())
            found->second->abort();
    });
}

void ScanService::stopScanning(std::string scanID)
{
    onMain([scanID = std::move(scanID)](ScanService& service) {
        if (auto found = service.fileScanners_.find(scanID); found != service.fileScanners_.end())
            found->second->stop();
    });
}

void ScanService::suspendScanning(std::string scanID)
{
    onMain([scanID = std::move(scanID)](ScanService& service) {
        if (auto found = service.fileScanners_.find(scanID); found != service.fileScanners_.end())
            (void)found->second->suspendScan();
    });
}

void ScanService::resumeScanning(std::string scanID)
{
    onMain([scanID = std::move(scanID)](ScanService& service) {
        if (auto found = service.fileScanners_.find(scanID); found != service.fileScanners_.end())
            (void)found->second->resumeScan();
    });
}

void ScanService::suspendAllScans()
{
    OV_CHECK_ON_MAIN_QUEUE();
    for (auto& [scanID, scanner] : fileScanners_)
        (void)scanner->suspendScan();
}

void ScanService::resumeAllScans()
{
    OV_CHECK_ON_MAIN_QUEUE();
    for (auto& [scanID, scanner] : fileScanners_)
        (void)scanner->resumeScan();
}

void ScanService::getScansInProgress(protocols::Reply<xpc::WireDictionary, Dictionary, Dictionary, bool> reply)
{
    onMain([reply = std::move(reply)](ScanService& service) mutable {
        const ScanRegistry& registry = *service.registry_;
        // The system scan runs in the system scan service, which tells this reply's last value.
        const bool systemScanInProgress = service.systemScanProbe_ && service.systemScanProbe_();
        reply.send(registry.detectionsByScan(), registry.pathsByScan(), registry.fileCounts(), systemScanInProgress);
    });
}

bool ScanService::isScanning(const std::string& scanID) const
{
    OV_CHECK_ON_MAIN_QUEUE();
    return fileScanners_.contains(scanID);
}

std::size_t ScanService::numberOfRunningVigrelScans() const
{
    OV_CHECK_ON_MAIN_QUEUE();
    return static_cast<std::size_t>(std::count_if(fileScanners_.begin(), fileScanners_.end(), [](const auto& entry) {
        return entry.first.starts_with(kVigrelScanIDPrefix);
    }));
}

void ScanService::stopAllVigrelScans()
{
    OV_CHECK_ON_MAIN_QUEUE();
    std::vector<std::string> scanIDs;
    for (const auto& [scanID, scanner] : fileScanners_) {
        if (isVigrelID(scanID))
            scanIDs.push_back(scanID);
    }
    stopScans(scanIDs);
}

void ScanService::stopAllScans()
{
    OV_CHECK_ON_MAIN_QUEUE();
    std::vector<std::string> scanIDs;
    for (const auto& [scanID, scanner] : fileScanners_)
        scanIDs.push_back(scanID);
    for (const auto& [scanID, counter] : fileCounters_)
        scanIDs.push_back(scanID);
    stopScans(scanIDs);
}

// A stopped scanner leaves the table later, from its end: the IDs are taken first.
void ScanService::stopScans(const std::vector<std::string>& scanIDs)
{
    for (const std::string& scanID : scanIDs) {
        if (auto found = fileScanners_.find(scanID); found != fileScanners_.end())
            found->second->stop();
        if (auto found = fileCounters_.find(scanID); found != fileCounters_.end())
            found->second->abort();
    }
}

ScanService::Preparation ScanService::prepare(const OVScanRequest& request, const std::string& user, const Paths& paths)
{
    Preparation prepared;
    if (request.loggingTo && !request.loggingTo->empty())
        prepared.scanLog.emplace(openScanLogAsUser(*request.loggingTo, user, paths));
    prepared.settings = OVUtils::scanSettingsForID(request.scanID, user, paths);
    // A scan's exclusion list always exists (it holds the fixed exclusions even without entries), so
    // the count always walks with an expression: it leaves out what the engine leaves out.
    prepared.expression = OVUtils::exclusionPatternAsRegExForScanID(request.scanID, user, paths);
    const std::optional<Value> verbose = OVUtils::globalPrefsValueForKey(kVerboseScanLoggingKey, paths);
    prepared.verboseScanLogging = settingFlag(verbose ? &*verbose : nullptr).value_or(false);
    return prepared;
}

void ScanService::runScan(OVScanRequest request, std::string user, Started started)
{
    // An on-access scan reads nothing first: started on the main queue, it starts at once.
    if (request.isVigrel) {
        auto unit = [request = std::move(request), user = std::move(user),
                     started = std::move(started)](ScanService& service) mutable {
            const std::string scanID = request.scanID;
            const bool began = service.startOnMain(std::move(request), user, {});
            if (started)
                started(began ? std::nullopt : std::optional<Error>(alreadyRunning(scanID)));
        };
        if (dispatch::isMainThread())
            unit(*this);
        else
            onMain(std::move(unit));
        return;
    }
    // The scan log (opened as the scan user, in a child that is awaited) and the scan's settings
    // are read off the main queue, so that no file a client names can hold it; the table work
    // follows there. The preparation touches no member: it takes the locations by value.
    auto prepareThenStart = [weak = weak_from_this(), paths = paths_, request = std::move(request),
                             user = std::move(user), started = std::move(started)]() mutable {
        Preparation prepared = prepare(request, user, paths);
        dispatch::mainQueue().async([weak, request = std::move(request), user = std::move(user),
                                     started = std::move(started), prepared = std::move(prepared)]() mutable {
            const auto service = weak.lock();
            if (!service)
                return;
            const std::string scanID = request.scanID;
            const bool began = service->startOnMain(std::move(request), user, std::move(prepared));
            if (started)
                started(began ? std::nullopt : std::optional<Error>(alreadyRunning(scanID)));
        });
    };
    if (dispatch::isMainThread())
        dispatch::globalQueue().async(std::move(prepareThenStart));
    else
        prepareThenStart();
}

bool ScanService::startOnMain(OVScanRequest request, const std::string& user, Preparation prepared)
{
    OV_CHECK_ON_MAIN_QUEUE();
    const std::string scanID = request.scanID;
    if (fileScanners_.contains(scanID))
        return false;
    OVScannerEnvironment environment;
    environment.paths = paths_;
    environment.verboseScanLogging = prepared.verboseScanLogging;
    environment.logger = logger_.get();
    if (!request.isVigrel) {
        // The scanner takes the descriptor opened beforehand; a log that could not be opened
        // answers its error, which the scanner logs.
        auto scanLog = std::make_shared<std::optional<Expected<UniqueFd>>>(std::move(prepared.scanLog));
        environment.openScanLog = [scanLog](const std::filesystem::path& log) -> Expected<UniqueFd> {
            if (!*scanLog)
                return failPosix(ENOENT, "open " + log.string() + ": not opened before the scan");
            if (!**scanLog)
                return std::unexpected((**scanLog).error());
            return std::move(***scanLog);
        };
    }
    auto scanner = std::make_unique<OVScanner>(*this, std::move(environment));
    scanner->setUsername(user);
    OVScanner& running = *scanner;
    fileScanners_[scanID] = std::move(scanner);
    registry_->scanStarted(scanID, request.isVigrel ? std::nullopt
                                                    : std::optional<Dictionary>(prepared.settings.value_or(Dictionary{})));
    if (!request.isVigrel) {
        countFiles(request.files, prepared.expression, scanID, user, [weak = weak_from_this(), scanID](std::uint64_t count, std::optional<Error>) {
            // Counted results come back on the main queue.
            const auto service = weak.lock();
            if (!service)
                return;
            service->registry_->setFileCount(scanID, count);
            service->relay_->send(ClientEventKind::FilesFound,
                                  [&](protocols::HelperRepliesProxy& client) { return client.filesFound(count, scanID); });
        });
        const std::optional<std::string> first =
            request.files.empty() ? std::nullopt : std::optional<std::string>(pathToText(request.files.front()));
        relay_->send(ClientEventKind::FileScanStarted, [&](protocols::HelperRepliesProxy& client) {
            return client.scanStartedWithPath(scanID, first);
        });
    }
    running.runScan(std::move(request));
    return true;
}

void ScanService::countFiles(std::vector<std::string> paths, std::optional<std::string> excluding, std::string scanID,
                             std::string user, Counted reply)
{
    auto unit = [paths = std::move(paths), excluding = std::move(excluding), scanID = std::move(scanID),
                 user = std::move(user), reply = std::move(reply)](ScanService& service) mutable {
        OVFileCounterEnvironment environment;
        environment.paths = service.paths_;
        if (auto home = Paths::homeFolderOfUser(user, service.paths_.etcRoot()))
            environment.userHome = *home;
        auto counter = std::make_shared<OVFileCounter>(std::move(environment));
        service.fileCounters_[scanID] = counter;
        // The count touches nothing but the counter; its result comes back to the main queue.
        dispatch::globalQueue(dispatch::QualityOfService::Background)
            .async([weak = service.weak_from_this(), counter, paths = std::move(paths), excluding = std::move(excluding),
                    scanID = std::move(scanID), reply = std::move(reply)]() mutable {
                log::log("Starting GCD file counter {}", scanID);
                const std::uint64_t count = counter->countFilesAtPath(paths, excluding);
                dispatch::mainQueue().async([weak, counter, count, scanID = std::move(scanID),
                                             reply = std::move(reply)]() mutable {
                    if (const auto service = weak.lock())
                        service->countEnded(scanID, counter, count);
                    if (counter->aborted())
                        reply(std::numeric_limits<std::uint64_t>::max(),
                              Error{std::string(kCounterErrorDomain), kCounterStoppedCode, "User pressed Stop button"});
                    else
                        reply(count, std::nullopt);
                });
            });
    };
    if (dispatch::isMainThread())
        unit(*this);
    else
        onMain(std::move(unit));
}

void ScanService::countEnded(const std::string& scanID, const std::shared_ptr<OVFileCounter>& counter,
                             std::uint64_t count)
{
    OV_CHECK_ON_MAIN_QUEUE();
    if (auto found = fileScanners_.find(scanID); found != fileScanners_.end())
        found->second->setTotalFilesToScan(count);
    if (auto found = fileCounters_.find(scanID); found != fileCounters_.end() && found->second == counter)
        fileCounters_.erase(found);
}

void ScanService::scanStarted(const std::string&)
{
    OV_CHECK_ON_MAIN_QUEUE();
}

void ScanService::scanFinishedWithStatus(const std::string& scanID, std::int32_t status)
{
    OV_CHECK_ON_MAIN_QUEUE();
    scanEnded(scanID, status, std::nullopt);
}

void ScanService::scanCrashed(const std::string& scanID, const Error& error)
{
    OV_CHECK_ON_MAIN_QUEUE();
    scanEnded(scanID, -1, error);
}

void ScanService::scanEnded(const std::string& scanID, std::int32_t status, const std::optional<Error>& crash)
{
    OV_CHECK_ON_MAIN_QUEUE();
    // The scan ends only once every one of its detections has been handled and told: the clients
    // hear all of its items before its end, and its tables (the scan's list of items among them)
    // stay until then. Meanwhile the scan counts as running, so its ID starts no other scan.
    if (!detectionsHandledGate_) {
        endScan(scanID, status, crash);
        return;
    }
    // The wait may outlast the service (the daemon object going away): the end then goes with it.
    detectionsHandledGate_(scanID, [weak = weak_from_this(), scanID, status, crash] {
        if (const auto service = weak.lock())
            service->endScan(scanID, status, crash);
    });
}

void ScanService::endScan(const std::string& scanID, std::int32_t status, const std::optional<Error>& crash)
{
    OV_CHECK_ON_MAIN_QUEUE();
    // Kept alive until the end of this call: the scanner may be the caller.
    std::unique_ptr<OVScanner> ended;
    if (auto found = fileScanners_.find(scanID); found != fileScanners_.end()) {
        ended = std::move(found->second);
        fileScanners_.erase(found);
    }
    registry_->scanEnded(scanID);
    const bool vigrel = isVigrelID(scanID);
    if (completionHandler_)
        completionHandler_(scanID, vigrel, status);
    if (vigrel) {
        if (crash)
            log::log("Vigrel scan crashed {}", log::loggable(crash->description()));
        dispatch::mainQueue().async([ended = std::move(ended)] {});
        return;
    }
    relay_->send(ClientEventKind::ScanEnded, [&](protocols::HelperRepliesProxy& client) {
        return crash ? client.scanCrashed(scanID, *crash)
                     : client.scanFinishedWithStatus(scanID, protocols::Number::integer(status));
    });
    // A main application whose connection has ended (its invalidation may still be queued) is no
    // longer connected.
    const xpc::Connection* mainApp = relay_->storedConnection(ClientKind::MainApp);
    if ((!mainApp || mainApp->isInvalidated()) && registry_->isSettingOn(scanID, "ScheduleAutoOpenResults"))
        relay_->send(ClientEventKind::OpenScanReport, [&](protocols::HelperRepliesProxy& client) {
            return client.openReportsForScan(scanID, std::nullopt);
        });
    // The scanner returns from its own call before it goes.
    dispatch::mainQueue().async([ended = std::move(ended)] {});
}

void ScanService::infectionFound(const std::string& line, const std::string& scanID, std::int64_t scanLogID)
{
    OV_CHECK_ON_MAIN_QUEUE();
    log::log("Detection for scan {} (scan log {}): {}", log::loggable(scanID), scanLogID, log::loggable(line));
    if (detectionHandler_)
        detectionHandler_(line, scanID, scanLogID);
}

void ScanService::updateProgressWithMessage(const std::string& message, const std::string& scanID)
{
    OV_CHECK_ON_MAIN_QUEUE();
    relay_->send(ClientEventKind::ProgressMessage, [&](protocols::HelperRepliesProxy& client) {
        return client.updateProgressWithMessage(message, scanID);
    });
}

void ScanService::updateProgressBarForScan(const std::string& scanID)
{
    OV_CHECK_ON_MAIN_QUEUE();
    relay_->send(ClientEventKind::ProgressBar,
                 [&](protocols::HelperRepliesProxy& client) { return client.updateProgressBarForScan(scanID); });
}

void ScanService::updateProgressWithPercentDone(std::int64_t percent, const std::string& scanID)
{
    OV_CHECK_ON_MAIN_QUEUE();
    // The engine may reach more files than the count found (files made during the scan, a count
    // that left some out): the clients never see more than all of it, nor less than nothing.
    percent = std::clamp<std::int64_t>(percent, 0, 100);
    relay_->send(ClientEventKind::ProgressPercent, [&](protocols::HelperRepliesProxy& client) {
        return client.updateProgressWithPercentDone(percent, scanID);
    });
}

}  // namespace ov
