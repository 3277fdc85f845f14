#include "helper-daemon/ScanService.h"

#include "foundation/OVSettingsKeys.h"
#include "foundation/OVUtils.h"
#include "helper-daemon/HelperTool.h"
#include "helper-daemon/UserIdentity.h"
#include "platform/files/Descriptor.h"
#include "platform/fd/UniqueFd.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/Log.h"
#include "scanning/EngineCommandLine.h"
#include "scanning/OVScanRequest.h"
#include "scanning/OVScanner.h"
#include "scanning/PathText.h"
#include "platform/session/UserDatabase.h"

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

std::optional<std::string> userNameOf(uid_t uid)
{
    const auto user = session::userWithUid(uid);
    if (!user)
        return std::nullopt;
    return user->name;
}

bool isVigrelID(std::string_view scanID) { return scanID.starts_with("Vigrel"); }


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

ScanService::ScanService(HelperTool& tool, const Paths& paths) : tool_(tool), paths_(paths) {}

ScanService::~ScanService() = default;

void ScanService::runScanForClient(const protocols::Caller& caller, OVScanRequest request, std::string user,
                                   const std::optional<Data>& authorization, protocols::ErrorReply reply)
{
    if (auto refused = tool_.checkAuthorization(caller, authorization, protocols::helper_tool::kRunScan.selector)) {
        reply.send(std::move(refused));
        return;
    }
    const std::optional<std::string> callerName = userNameOf(caller.peer.uid);
    if (user.empty() && callerName)
        user = *callerName;
    // An exclusion element is one option joined to a value that is not empty (the engine refuses
    // an empty expression and would fail the whole scan).
    for (const std::string& element : request.excludingPatterns)
        if (!(element.starts_with("--exclude=") && element.size() > std::string_view("--exclude=").size()) &&
            !(element.starts_with("--exclude-dir=") && element.size() > std::string_view("--exclude-dir=").size())) {
            reply.send(serviceError(kExclusionElementRefused, "Refused exclusion element " + element));
            return;
        }
    for (const std::string& argument : request.additionalArgs)
        if (!isAllowedAdditionalArgument(argument)) {
            reply.send(serviceError(kAdditionalArgumentRefused, "Refused engine argument " + argument));
            return;
        }
    // The cheap checks come first, so that polkit is asked only about a request that is otherwise
    // acceptable.
    const bool forOwnUser = callerName && user == *callerName;
    if (!forOwnUser && !tool_.isAdministrator(caller)) {
        reply.send(serviceError(kScanForOtherUserRefused, "A scan may run only for the caller's own user"));
        return;
    }
    // The engine reads the targets as root: a caller that is not an administrator scans only what
    // its user may read itself, so that no detection tells it what a file it cannot read holds.
    if (caller.peer.uid != 0 && forOwnUser) {
        auto unreadable = firstTargetUnreadableBy(user, request.files);
        if (!unreadable) {
            reply.send(serviceError(kScanTargetUnreadable, "Unable to check the scan targets: " + unreadable.error().reason));
            return;
        }
        if (*unreadable && !tool_.isAdministrator(caller)) {
            reply.send(serviceError(kScanTargetUnreadable,
                                    "The scan user may not read " + request.files[**unreadable]));
            return;
        }
    }
    auto shared = std::make_shared<protocols::ErrorReply>(std::move(reply));
    runScan(std::move(request), std::move(user), [shared] { shared->send(std::nullopt); });
}

void ScanService::countFilesForClient(const protocols::Caller& caller, std::vector<std::string> paths,
                                      std::optional<std::string> excluding, std::string scanID,
                                      const std::optional<Data>& authorization,
                                      protocols::Reply<std::uint64_t, std::optional<Error>> reply)
{
    if (auto refused =
            tool_.checkAuthorization(caller, authorization, protocols::helper_tool::kCountFilesToBeScanned.selector)) {
        reply.send(0, std::move(refused));
        return;
    }
    // The counter walks as root too: a caller that is not an administrator counts only targets its
    // user may read, or comparing counts with and without an expression would tell it which names
    // a folder it cannot list holds. Checked as for its scans, with the same refusal.
    const std::optional<std::string> callerName = userNameOf(caller.peer.uid);
    if (caller.peer.uid != 0) {
        Expected<std::optional<std::size_t>> unreadable = std::optional<std::size_t>();
        if (callerName)
            unreadable = firstTargetUnreadableBy(*callerName, paths);
        else
            unreadable = fail(std::string(kScanServiceErrorDomain), kUnknownScanUser,
                              "uid " + std::to_string(caller.peer.uid) + " has no user name");
        if ((!unreadable || *unreadable) && !tool_.isAdministrator(caller)) {
            reply.send(0, serviceError(kScanTargetUnreadable,
                                       unreadable ? "The caller's user may not read " + paths[**unreadable]
                                                  : "Unable to check the targets: " + unreadable.error().reason));
            return;
        }
    }
    auto shared = std::make_shared<protocols::Reply<std::uint64_t, std::optional<Error>>>(std::move(reply));
    countFiles(std::move(paths), std::move(excluding), std::move(scanID), callerName.value_or(""),
               [shared](std::uint64_t count, std::optional<Error> error) { shared->send(count, std::move(error)); });
}

void ScanService::stopCounting(std::string scanID)
{
    dispatch::mainQueue().async([this, scanID = std::move(scanID)] {
        if (auto found = fileCounters_.find(scanID); found != fileCounters_.end())
            found->second->abort();
    });
}

void ScanService::stopScanning(std::string scanID)
{
    dispatch::mainQueue().async([this, scanID = std::move(scanID)] {
        if (auto found = fileScanners_.find(scanID); found != fileScanners_.end())
            found->second->stop();
    });
}

void ScanService::suspendScanning(std::string scanID)
{
    dispatch::mainQueue().async([this, scanID = std::move(scanID)] {
        if (auto found = fileScanners_.find(scanID); found != fileScanners_.end())
            (void)found->second->suspendScan();
    });
}

void ScanService::resumeScanning(std::string scanID)
{
    dispatch::mainQueue().async([this, scanID = std::move(scanID)] {
        if (auto found = fileScanners_.find(scanID); found != fileScanners_.end())
            (void)found->second->resumeScan();
    });
}

ScanService::Preparation ScanService::prepare(const OVScanRequest& request, const std::string& user) const
{
    Preparation prepared;
    if (request.loggingTo && !request.loggingTo->empty())
        prepared.scanLog.emplace(openScanLogAsUser(*request.loggingTo, user, paths_));
    prepared.settings = OVUtils::scanSettingsForID(request.scanID, user, paths_);
    // A scan's exclusion list always exists (it holds the fixed exclusions even without entries), so
    // the count always walks with an expression: it leaves out what the engine leaves out.
    prepared.expression = OVUtils::exclusionPatternAsRegExForScanID(request.scanID, user, paths_);
    const std::optional<Value> verbose = OVUtils::globalPrefsValueForKey(kVerboseScanLoggingKey, paths_);
    prepared.verboseScanLogging = settingFlag(verbose ? &*verbose : nullptr).value_or(false);
    return prepared;
}

void ScanService::runScan(OVScanRequest request, std::string user, std::function<void()> started)
{
    // An on-access scan reads nothing first: started on the main queue, it starts at once.
    if (request.isVigrel) {
        auto unit = [this, request = std::move(request), user = std::move(user), started = std::move(started)]() mutable {
            startOnMain(std::move(request), user, {});
            if (started)
                started();
        };
        if (dispatch::isMainThread())
            unit();
        else
            dispatch::mainQueue().async(std::move(unit));
        return;
    }
    // The scan log (opened as the scan user, in a child that is awaited) and the scan's settings
    // are read off the main queue, so that no file a client names can hold it; the table work
    // follows there. The service lives as long as the daemon object, so `this` outlives the tasks.
    auto prepareThenStart = [this, request = std::move(request), user = std::move(user),
                             started = std::move(started)]() mutable {
        Preparation prepared = prepare(request, user);
        dispatch::mainQueue().async([this, request = std::move(request), user = std::move(user),
                                     started = std::move(started), prepared = std::move(prepared)]() mutable {
            startOnMain(std::move(request), user, std::move(prepared));
            if (started)
                started();
        });
    };
    if (dispatch::isMainThread())
        dispatch::globalQueue().async(std::move(prepareThenStart));
    else
        prepareThenStart();
}

void ScanService::startOnMain(OVScanRequest request, const std::string& user, Preparation prepared)
{
    const std::string scanID = request.scanID;
    if (fileScanners_.contains(scanID))
        return;
    OVScannerEnvironment environment;
    environment.paths = paths_;
    environment.verboseScanLogging = prepared.verboseScanLogging;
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
    tool_.infectionListForUUID_[scanID] = xpc::WireArray{};
    if (!request.isVigrel) {
        const std::optional<Dictionary>& settings = prepared.settings;
        tool_.scanSettingsForUUID_.set(scanID, settings ? Value(*settings) : Value(Dictionary{}));
        countFiles(request.files, prepared.expression, scanID, user, [this, scanID](std::uint64_t count, std::optional<Error>) {
            // Recorded as given: a stopped count is the largest unsigned number there, as it is sent.
            tool_.fileCountForUUID_.set(scanID, count <= static_cast<std::uint64_t>(INT64_MAX)
                                                    ? Value(static_cast<std::int64_t>(count))
                                                    : Value(count));
            tool_.sendToClients({StoredClientKind::MainApp},
                                [&](protocols::HelperRepliesProxy& client) { return client.filesFound(count, scanID); });
        });
        const std::optional<std::string> first =
            request.files.empty() ? std::nullopt : std::optional<std::string>(pathToText(request.files.front()));
        tool_.sendToClients({StoredClientKind::MenuItem}, [&](protocols::HelperRepliesProxy& client) {
            return client.scanStartedWithPath(scanID, first);
        });
    }
    running.runScan(std::move(request));
}

void ScanService::countFiles(std::vector<std::string> paths, std::optional<std::string> excluding, std::string scanID,
                             std::string user, std::function<void(std::uint64_t, std::optional<Error>)> reply)
{
    auto unit = [this, paths = std::move(paths), excluding = std::move(excluding), scanID = std::move(scanID),
                 user = std::move(user), reply = std::move(reply)]() mutable {
        OVFileCounterEnvironment environment;
        environment.paths = paths_;
        if (auto home = Paths::homeFolderOfUser(user, paths_.etcRoot()))
            environment.userHome = *home;
        auto counter = std::make_shared<OVFileCounter>(std::move(environment));
        fileCounters_[scanID] = counter;
        dispatch::globalQueue(dispatch::QualityOfService::Background)
            .async([this, counter, paths = std::move(paths), excluding = std::move(excluding),
                    scanID = std::move(scanID), reply = std::move(reply)]() mutable {
                log::log("Starting GCD file counter {}", scanID);
                const std::uint64_t count = counter->countFilesAtPath(paths, excluding);
                dispatch::mainQueue().async([this, counter, count, scanID = std::move(scanID),
                                             reply = std::move(reply)] {
                    if (auto found = fileScanners_.find(scanID); found != fileScanners_.end())
                        found->second->setTotalFilesToScan(count);
                    if (auto found = fileCounters_.find(scanID); found != fileCounters_.end() && found->second == counter)
                        fileCounters_.erase(found);
                    if (counter->aborted())
                        reply(std::numeric_limits<std::uint64_t>::max(),
                              Error{std::string(kCounterErrorDomain), kCounterStoppedCode, "User pressed Stop button"});
                    else
                        reply(count, std::nullopt);
                });
            });
    };
    if (dispatch::isMainThread())
        unit();
    else
        dispatch::mainQueue().async(std::move(unit));
}

void ScanService::scanStarted(const std::string&) {}

void ScanService::scanFinishedWithStatus(const std::string& scanID, std::int32_t status)
{
    scanEnded(scanID, status, std::nullopt);
}

void ScanService::scanCrashed(const std::string& scanID, const Error& error)
{
    scanEnded(scanID, -1, error);
}

void ScanService::scanEnded(const std::string& scanID, std::int32_t status, const std::optional<Error>& crash)
{
    // The scan ends only once every one of its detections has been handled and told: the clients
    // hear all of its items before its end, and its tables (the scan's list of items among them)
    // stay until then. Meanwhile the scan counts as running, so its ID starts no other scan.
    if (!detectionsHandledGate_) {
        endScan(scanID, status, crash);
        return;
    }
    // The service lives as long as the daemon object: `this` outlives the wait.
    detectionsHandledGate_(scanID, [this, scanID, status, crash] { endScan(scanID, status, crash); });
}

void ScanService::endScan(const std::string& scanID, std::int32_t status, const std::optional<Error>& crash)
{
    // Kept alive until the end of this call: the scanner may be the caller.
    std::unique_ptr<OVScanner> ended;
    if (auto found = fileScanners_.find(scanID); found != fileScanners_.end()) {
        ended = std::move(found->second);
        fileScanners_.erase(found);
    }
    tool_.infectionListForUUID_.erase(scanID);
    tool_.fileCountForUUID_.erase(scanID);
    std::erase(tool_.scheduledScansInProgress_, scanID);
    const bool vigrel = isVigrelID(scanID);
    if (completionHandler_)
        completionHandler_(scanID, vigrel, status);
    if (vigrel) {
        if (crash)
            log::log("Vigrel scan crashed {}", log::loggable(crash->description()));
        dispatch::mainQueue().async([ended = std::move(ended)] {});
        return;
    }
    tool_.sendToClients({StoredClientKind::MainApp, StoredClientKind::MenuItem, StoredClientKind::CommandLine},
                        [&](protocols::HelperRepliesProxy& client) {
                            return crash ? client.scanCrashed(scanID, *crash)
                                         : client.scanFinishedWithStatus(scanID, protocols::Number::integer(status));
                        });
    // A main application whose connection has ended (its invalidation may still be queued) is no
    // longer connected.
    const xpc::Connection* mainApp = tool_.storedConnection(StoredClientKind::MainApp);
    if (!mainApp || mainApp->isInvalidated()) {
        const Value* settings = tool_.scanSettingsForUUID_.find(scanID);
        const Dictionary* dictionary = settings ? settings->asDictionary() : nullptr;
        if (dictionary && isSettingFlagSet(*dictionary, "ScheduleAutoOpenResults"))
            tool_.sendToClients({StoredClientKind::MenuItem}, [&](protocols::HelperRepliesProxy& client) {
                return client.openReportsForScan(scanID, std::nullopt);
            });
    }
    // The scanner returns from its own call before it goes.
    dispatch::mainQueue().async([ended = std::move(ended)] {});
}

void ScanService::infectionFound(const std::string& line, const std::string& scanID, std::int64_t scanLogID)
{
    log::log("Detection for scan {} (scan log {}): {}", log::loggable(scanID), scanLogID, log::loggable(line));
    if (detectionHandler_)
        detectionHandler_(line, scanID, scanLogID);
}

void ScanService::updateProgressWithMessage(const std::string& message, const std::string& scanID)
{
    tool_.sendToClients({StoredClientKind::MainApp}, [&](protocols::HelperRepliesProxy& client) {
        return client.updateProgressWithMessage(message, scanID);
    });
}

void ScanService::updateProgressBarForScan(const std::string& scanID)
{
    tool_.sendToClients({StoredClientKind::MainApp},
                        [&](protocols::HelperRepliesProxy& client) { return client.updateProgressBarForScan(scanID); });
}

void ScanService::updateProgressWithPercentDone(std::int64_t percent, const std::string& scanID)
{
    // The engine may reach more files than the count found (files made during the scan, a count
    // that left some out): the clients never see more than all of it, nor less than nothing.
    percent = std::clamp<std::int64_t>(percent, 0, 100);
    tool_.sendToClients({StoredClientKind::MainApp, StoredClientKind::MenuItem, StoredClientKind::CommandLine},
                        [&](protocols::HelperRepliesProxy& client) {
                            return client.updateProgressWithPercentDone(percent, scanID);
                        });
}

}  // namespace ov
