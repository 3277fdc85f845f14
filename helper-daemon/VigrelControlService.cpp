/*
 * Turns client commands, volume events and daemon calls into changes of one on-access monitor.
 * Commands arrive on connection queues, are checked there and pass through onMain, so the monitor,
 * the volume lists and the timers are touched by main-queue blocks alone. Slow questions (the
 * folder probe, the engine daemon's ping) run on a global queue and bring their answer back
 * through a weak handle. Whatever reconfigures the monitor ends in configureVigrel, whose answer
 * reaches probeAnswered; that decides whether watching starts, sets the disabled flag and tells
 * the UI helper.
 */
#include "helper-daemon/VigrelControlService.h"

#include "foundation/exclusions/OVPathClasses.h"
#include "foundation/settings/OVSettingsKeys.h"
#include "foundation/OVUtils.h"
#include "helper-daemon/ClientRelay.h"
#include "helper-daemon/DaemonCommandTable.h"
#include "helper-daemon/ScanService.h"
#include "helper-daemon/SettingsService.h"
#include "helper-daemon/SystemScanService.h"
#include "platform/session/UserIdentity.h"
#include "platform/dispatch/MainQueueObject.h"
#include "platform/dispatch/SequenceCheck.h"
#include "platform/log/Log.h"
#include "platform/random/Random.h"
#include "platform/regex/Regex.h"
#include "platform/security/authorization/AuthorizationStatus.h"
#include "platform/session/ConsoleUser.h"
#include "scanning/DescriptorScanner.h"
#include "scanning/EngineInstallation.h"
#include "scanning/OVScanRequest.h"
#include "scanning/OVVigrel.h"
#include "xpc/HelperToolProtocol.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace ov {

namespace {

namespace commands = protocols::helper_tool;

constexpr std::string_view kVigrelLogName = "Orvanta-Vigrel.log";
// Fallbacks for sizeLimit. volumeMounted counts the first in units of 2^20 bytes and the second in
// units of 2^30 bytes, so 512 stands for 536,870,912 bytes and 128 for 137,438,953,472 bytes.
constexpr std::uint64_t kDefaultLargeVolumeMBs = 512;
constexpr std::uint64_t kDefaultMaxVolumeGBs = 128;

Error fullDiskAccessError(std::string text)
{
    // The transport carries this domain's sentence as the localized description.
    return Error{std::string(kFullDiskAccessErrorDomain), kFullDiskAccessErrorCode, std::move(text)};
}

// A client's call of a command only the monitor sends: refused, with one log line.
DaemonCommandTable::ValuesCheck sentOnlyByTheDaemon(std::string_view selector)
{
    // The check ignores the arguments and returns an error for every call that comes through the
    // table. The monitor calls the delegate methods directly and so never meets it. The selector
    // is captured as a view, so its text must outlive the row; the callers pass the selectors of
    // protocol constants.
    return [selector](const xpc::WireArray&) -> std::optional<Error> {
        log::log("{} refused: only the on-access monitor of the daemon sends it", selector);
        return Error{"OrvantaHelperTool.Vigrel", 1, "Only the daemon itself sends this command"};
    };
}

// A global setting as a size limit: absent, 0 or the largest integer mean `fallback`.
std::uint64_t sizeLimit(std::string_view key, std::uint64_t fallback, const Paths& paths)
{
    const std::optional<Value> value = OVUtils::globalPrefsValueForKey(key, paths);
    // Stays empty for a value that is neither an integer nor a real, which then means the fallback
    // too. A real loses its fraction: 0.5 becomes 0 and gives the fallback, 1.9 becomes 1.
    std::optional<std::int64_t> number;
    if (value) {
        if (auto integer = value->asInteger())
            number = *integer;
        else if (auto real = value->asReal())
            number = static_cast<std::int64_t>(*real);
    }
    // Negative numbers are turned away here as well, so the conversion to an unsigned type below
    // cannot make a huge limit out of -1.
    if (!number || *number <= 0 || *number == std::numeric_limits<std::int64_t>::max())
        return fallback;
    return static_cast<std::uint64_t>(*number);
}

// Whether `used` bytes are more than `limit` units of 2^`shift` bytes.
bool exceeds(std::uint64_t used, std::uint64_t limit, unsigned shift)
{
    // The first test keeps the shift from overflowing. With a shift of 30 the largest limit that
    // fits is 17,179,869,183; a larger one is beyond what 64 bits of bytes can reach, so nothing
    // exceeds it. Exactly the limit does not count as more.
    return limit <= (std::numeric_limits<std::uint64_t>::max() >> shift) && used > (limit << shift);
}

// The bytes in use on the volume at `path`; 0 when its sizes cannot be read.
std::uint64_t usedBytesOfVolume(const std::string& path)
{
    struct statvfs sizes {};
    // The second condition keeps the unsigned subtraction below from wrapping to a huge number if
    // a file system reports more free blocks than blocks.
    if (::statvfs(path.c_str(), &sizes) != 0 || sizes.f_blocks < sizes.f_bfree)
        return 0;
    // Both counts are in units of f_frsize, not f_bsize. With 1000 blocks, 400 of them free, and
    // fragments of 4096 bytes the result is 2,457,600. f_bfree includes the blocks reserved for
    // root, so these do not count as used.
    return static_cast<std::uint64_t>(sizes.f_blocks - sizes.f_bfree) * sizes.f_frsize;
}

// Whether an exclusion argument of the scanning engine names the folder at `volume` or a folder
// inside it, compared by component: the argument's expression is the volume's path escaped and
// anchored (as absolute entries are written) or as written (an expression entry), followed by the
// end or a "/" ("/media/disk2" is not inside "/media/disk").
bool excludesFolderInside(std::string_view argument, std::string_view volume)
{
    constexpr std::string_view folderOption = "--exclude-dir=";
    if (!argument.starts_with(folderOption))
        return false;
    const std::string_view expression = argument.substr(folderOption.size());
    // A trailing slash would swallow the separator looked for below: for "/media/disk/" and the
    // expression "/media/disk/tmp" the rest would be "tmp" and the match would be missed.
    while (volume.ends_with('/'))
        volume.remove_suffix(1);
    for (const std::string& start : {"^" + regex::escapeLiteral(volume), std::string(volume)}) {
        if (!expression.starts_with(start))
            continue;
        // What follows the volume's path decides. For "/media/disk", the expression
        // "/media/disk/tmp" leaves "/tmp" and matches, while "/media/disk2" leaves "2" and does
        // not. The "(/|$)" form is an expression that names the folder itself.
        const std::string_view rest = expression.substr(start.size());
        if (rest.empty() || rest.starts_with('/') || rest.starts_with("(/|$)"))
            return true;
    }
    return false;
}

}  // namespace

std::string vigrelCallerText(std::string text)
{
    // The trailing space is part of the match: "Orvanta 3" becomes "Vigrel 3", but
    // "Orvanta-Vigrel" stays as it is. The search goes on behind the inserted text, so nothing is
    // examined twice.
    constexpr std::string_view from = "Orvanta ";
    constexpr std::string_view to = "Vigrel ";
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::pair<bool, std::optional<Error>> probeFullDiskAccess(const std::optional<std::string>& homeFolder)
{
    // Without a folder the answer is a refusal, and no child is started.
    if (!homeFolder)
        return {false, fullDiskAccessError("No home directory provided for user.")};
    const std::string& home = *homeFolder;
    // The child runs as root whoever owns the folder, because the question is what the daemon
    // itself can read, not what the user can.
    auto root = UserIdentity::forUid(0);
    if (!root)
        return {false, fullDiskAccessError("Looks like Full Disk Access was denied.")};
    // The child opens the folder without following a link and without waiting on a named pipe,
    // and reads one block of its entries; a file system that does not answer costs the time limit.
    const char* text = home.c_str();
    // The path is handed over as a plain pointer made beforehand, so the child only makes system
    // calls and allocates nothing. It returns 0 or an errno, and the code below reads a failure as
    // an error of kPosixErrorDomain. The string behind the pointer outlives the call, which waits
    // for the child.
    auto probed = runAsUser(*root, [text] {
        const int fd = ::open(text, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return errno;
        char entries[1024];
        // The entries themselves are thrown away; only whether the read succeeds counts. An empty
        // result is a success, and a folder that opens but cannot be read is a refusal. The errno
        // is saved before close, which may overwrite it.
        const long got = ::syscall(SYS_getdents64, fd, entries, sizeof entries);
        const int code = got < 0 ? errno : 0;
        ::close(fd);
        return code;
    }, "probing " + home, kFullDiskAccessTimeLimit);
    if (probed) {
        log::log("FDA allowed for path {}", log::loggable(home));
        return {true, std::nullopt};
    }
    // A missing folder says nothing about permission, so it gets its own text; every other
    // failure, the time limit included, is reported as a denial.
    if (probed.error().domain == kPosixErrorDomain && probed.error().code == ENOENT) {
        log::log("FDA check - file not found {}", log::loggable(home));
        return {false, fullDiskAccessError("Can't find any files for checking Full Disk Access.")};
    }
    log::log("FDA denied for path {}", log::loggable(home));
    return {false, fullDiskAccessError("Looks like Full Disk Access was denied.")};
}

std::shared_ptr<VigrelControlService> makeVigrelControlService(const ServiceContext& context, DaemonCommandTable& table,
                                                               VigrelControlOptions options)
{
    auto service = dispatch::makeMainQueueObject<VigrelControlService>(context, std::move(options));
    using Service = VigrelControlService;
    using Policy = CommandPolicy;
    // The two commands of the monitor are bound only to be refused by their check.
    table.bind<commands::kRunScanForVigrelOnFiles, &Service::runScanForVigrelOnFiles>(
        service, Policy::codeRequirement(), sentOnlyByTheDaemon(commands::kRunScanForVigrelOnFiles.selector));
    table.bind<commands::kRunSystemScanFromVigrel, &Service::runSystemScanFromVigrel>(
        service, Policy::codeRequirement(), sentOnlyByTheDaemon(commands::kRunSystemScanFromVigrel.selector));
    // The right is taken from argument 0, the authorization data, and checked by the row. That is
    // why both handlers leave that parameter unnamed and unused: bound with another policy they
    // would switch the monitor without asking for the right.
    table.bind<commands::kDisableVigrelAuthorization, &Service::disableVigrelAuthorization>(
        service, Policy::rightFromArgument(0));
    table.bind<commands::kEnableVigrelAuthorization, &Service::enableVigrelAuthorization>(service,
                                                                                         Policy::rightFromArgument(0));
    table.bind<commands::kGetVigrelStatus, &Service::getVigrelStatus>(service, Policy::codeRequirement());
    table.bind<commands::kPauseVigrel, &Service::pauseVigrel>(service, Policy::codeRequirement());
    table.bind<commands::kResumeVigrel, &Service::resumeVigrel>(service, Policy::codeRequirement());
    table.bind<commands::kCheckFullDiskAccessForPath, &Service::checkFullDiskAccessForPath>(service,
                                                                                           Policy::codeRequirement());
    return service;
}

void configureVigrelOf(VigrelControlService& vigrel)
{
    vigrel.configureVigrel();
}

VigrelControlService::VigrelControlService(const ServiceContext& context, VigrelControlOptions options)
    : paths_(context.paths), relay_(context.relay), options_(std::move(options))
{
}

VigrelControlService::~VigrelControlService()
{
    // The blocks in this class lock their weak handle only on the main queue, so none of them can
    // move the last release to another thread.
    OV_CHECK_ON_MAIN_QUEUE();
}

void VigrelControlService::onMain(std::move_only_function<void(VigrelControlService&)> work)
{
    // The work is queued even when the caller is on the main queue already, so it never runs
    // inside the caller, and pieces of work run in the order they were handed in. If the service
    // is gone by then, the work is dropped unrun.
    dispatch::mainQueue().async([weak = weak_from_this(), work = std::move(work)]() mutable {
        if (auto service = weak.lock())
            work(*service);
    });
}

void VigrelControlService::tellUIHelper(Expected<void> (protocols::HelperRepliesProxy::*message)())
{
    // The message is a pointer to a member of the client's proxy, so one sender serves all the
    // state messages. The relay calls the lambda later or elsewhere, hence the capture by value.
    relay_->send(ClientEventKind::VigrelState, [message](protocols::HelperRepliesProxy& client) {
        return (client.*message)();
    });
}

// ---- the monitor's configuration ----

OVVigrelEnvironment VigrelControlService::monitorEnvironment() const
{
    OVVigrelEnvironment environment;
    environment.paths = paths_;
    // Under a private root the system folders watched are the root's own.
    if (paths_.root() != "/") {
        // relative_path drops the leading "/" first, because joining a path with an absolute one
        // would discard the root: with the root "/tmp/r", "/home" becomes "/tmp/r/home".
        const auto rooted = [this](std::vector<std::string> folders) {
            for (std::string& folder : folders)
                folder = (paths_.root() / std::filesystem::path(folder).relative_path()).string();
            return folders;
        };
        environment.watchedFolders = rooted(Paths::onAccessWatchedFolders());
        environment.unexcludedFolders = rooted(Paths::onAccessUnexcludedFolders());
    }
    return environment;
}

void VigrelControlService::configureVigrel()
{
    OV_CHECK_ON_MAIN_QUEUE();
    // The monitor is made once and then reused. Watching stops before the probe is started, so no
    // events are handled on the strength of an earlier answer while the new one is awaited.
    if (vigrel_)
        vigrel_->stopWatching();
    else
        vigrel_ = std::make_unique<OVVigrel>(*this, monitorEnvironment());
    // Stays empty when there are no users or the first one has no home folder. The probe then
    // refuses, and probeAnswered marks the monitor as disabled.
    std::optional<std::string> home;
    const std::vector<std::string> users = OVUtils::getListOfUsersOnComputer(paths_);
    if (!users.empty()) {
        if (auto folder = Paths::homeFolderOfUser(users.front(), paths_.etcRoot()))
            home = folder->string();
    }
    // Each configuration takes a new number and its probe carries it along. After two quick calls
    // the numbers are, say, 1 and 2, and probeAnswered drops the answer numbered 1 whichever probe
    // finishes first.
    const std::uint64_t generation = ++configureGeneration_;
    // The probe can wait for seconds, so it must not run on the main queue; its answer is posted
    // back there because the monitor may be touched nowhere else.
    dispatch::globalQueue().async([weak = weak_from_this(), home = std::move(home), generation] {
        auto [allowed, error] = probeFullDiskAccess(home);
        dispatch::mainQueue().async([weak, generation, allowed, error = std::move(error)] {
            if (auto service = weak.lock())
                service->probeAnswered(generation, allowed, error);
        });
    });
}

void VigrelControlService::probeAnswered(std::uint64_t generation, bool allowed, const std::optional<Error>& error)
{
    OV_CHECK_ON_MAIN_QUEUE();
    if (generation != configureGeneration_ || !vigrel_)
        return;
    if (!allowed) {
        log::log("Can't start Vigrel as it appears PHT doesn't have FDA. {}",
                 error ? log::loggable(error->description()) : std::string("(null)"));
        vigrelIsDisabled_.store(true);
        tellUIHelper(&protocols::HelperRepliesProxy::vigrelDisabled);
        return;
    }
    // Permission alone is not enough: the monitor can still decline to start, and then the flag
    // and the message are the same as for a refused probe.
    if (vigrel_->startWatching()) {
        log::log("configureVigrel == YES whilst trying to re-enable Vigrel");
        vigrelIsDisabled_.store(false);
        tellUIHelper(&protocols::HelperRepliesProxy::vigrelEnabled);
    } else {
        log::log("configure vigrel == NO");
        vigrelIsDisabled_.store(true);
        tellUIHelper(&protocols::HelperRepliesProxy::vigrelDisabled);
    }
}

void VigrelControlService::setVigrelEnabledForAllUsers(bool enabled)
{
    OV_CHECK_ON_MAIN_QUEUE();
    // The setting is stored before the monitor is configured again. The flag set next is
    // provisional: it lets getVigrelStatus show the request at once, and probeAnswered overwrites
    // it with the real outcome.
    OVUtils::setGlobalPrefsValue(std::optional<Value>(std::in_place, enabled), kVigrelEnabledKey, paths_);
    vigrelIsDisabled_.store(!enabled);
    configureVigrel();
}

void VigrelControlService::establishMountedVolumesList()
{
    OV_CHECK_ON_MAIN_QUEUE();
    // The map entries of the old list go first, while its paths are still known; clearing the list
    // before this would leave them behind.
    for (const std::string& path : mountedVolumePaths_) {
        if (auto uuid = OVUtils::getUUIDStringForVolume(path))
            pathsForUUID_.erase(*uuid);
    }
    mountedVolumePaths_.clear();
    for (const std::string& path : OVUtils::listOfMountedVolumes()) {
        mountedVolumePaths_.push_back(path);
        // A volume without a UUID stays in the path list and only lacks an entry in the map, so
        // the two need not have the same size.
        if (auto uuid = OVUtils::getUUIDStringForVolume(path))
            pathsForUUID_[*uuid] = path;
    }
}

// ---- the commands ----

void VigrelControlService::disableVigrelAuthorization(std::optional<Data>, protocols::Reply<std::optional<Error>> reply)
{
    // The row has checked the right; the reply follows the reconfiguration.
    onMain([reply = std::move(reply)](VigrelControlService& service) mutable {
        service.setVigrelEnabledForAllUsers(false);
        // The reply means that the setting was written and the probe started, not that the monitor
        // has reached its new state. That is told later, by vigrelEnabled or vigrelDisabled from
        // probeAnswered.
        reply.send(std::nullopt);
    });
}

void VigrelControlService::enableVigrelAuthorization(std::optional<Data>, protocols::Reply<std::optional<Error>> reply)
{
    onMain([reply = std::move(reply)](VigrelControlService& service) mutable {
        service.setVigrelEnabledForAllUsers(true);
        reply.send(std::nullopt);
    });
}

void VigrelControlService::getVigrelStatus(protocols::Reply<bool, bool> reply)
{
    // Paused comes first, disabled second; both are bool, so the compiler would not notice a swap.
    // The flags are read one after the other, not as one snapshot.
    reply.send(vigrelIsPaused_.load(), vigrelIsDisabled_.load());
}

void VigrelControlService::pauseVigrel(const protocols::Caller& caller, protocols::Reply<std::optional<Error>> reply)
{
    const uid_t uid = caller.peer.uid;
    if (uid != 0) {
        const std::optional<std::string> console =
            options_.consoleUserName ? options_.consoleUserName() : session::consoleUserName();
        // With nobody at the console this is a failure, so only root can pause then. The name is
        // turned into an identity because the caller is known by its uid, and the uids are what is
        // compared.
        const auto consoleIdentity = console ? UserIdentity::forName(*console) : Expected<UserIdentity>(fail(Error{}));
        if (!consoleIdentity || consoleIdentity->uid != uid) {
            log::log("{} refused: uid {} is not the console user", commands::kPauseVigrel.selector, uid);
            reply.send(Error{std::string(authorization::kAuthorizationErrorDomain), authorization::kAuthorizationDenied,
                             "Only the user at the console or root may pause on-access scanning"});
            return;
        }
    }
    onMain([reply = std::move(reply)](VigrelControlService& service) mutable {
        // The flag and the monitor change before the reply, so a client that asks for the status
        // after it sees the pause. Stopping the running scans and telling the UI helper follow the
        // reply.
        service.vigrelIsPaused_.store(true);
        if (service.vigrel_)
            service.vigrel_->setVigrelPaused(true);
        reply.send(std::nullopt);
        service.pauseOnMain();
    });
}

void VigrelControlService::pauseOnMain()
{
    OV_CHECK_ON_MAIN_QUEUE();
    stopAllVigrelMiniScans();
    tellUIHelper(&protocols::HelperRepliesProxy::vigrelPaused);
    // Timers that have fired are removed at the next pause, which keeps the list from growing with
    // every pause.
    std::erase_if(resumeTimers_, [](const dispatch::WallClockTimer& timer) { return !timer.isActive(); });
    // The end is a point in wall-clock time: a pause at 12:00:00 ends at 12:05:00. The weak handle
    // keeps a waiting timer from holding the service alive. If no timer can be made, the pause
    // stands until a resume is asked for.
    auto timer = dispatch::WallClockTimer::at(dispatch::mainQueue(), std::chrono::system_clock::now() + kVigrelPauseLength,
                                              [weak = weak_from_this()] {
                                                  if (auto service = weak.lock())
                                                      service->resumeOnMain();
                                              });
    if (timer)
        resumeTimers_.push_back(std::move(*timer));
    else
        log::log("The pause cannot end by itself: {}", timer.error().reason);
}

bool VigrelControlService::pauseUntilWake()
{
    OV_CHECK_ON_MAIN_QUEUE();
    // The caller needs the answer to know whether to call resumeAfterWake: after false, the wake
    // would otherwise end a pause that was asked for by someone else. Unlike pauseOnMain, this
    // sets no timer, stops no scans and sends no message.
    if (vigrelIsDisabled_.load() || vigrelIsPaused_.load())
        return false;
    vigrelIsPaused_.store(true);
    if (vigrel_)
        vigrel_->setVigrelPaused(true);
    return true;
}

void VigrelControlService::resumeAfterWake()
{
    OV_CHECK_ON_MAIN_QUEUE();
    vigrelIsPaused_.store(false);
    if (vigrel_)
        vigrel_->setVigrelPaused(false);
}

void VigrelControlService::resumeVigrel(protocols::Reply<std::optional<Error>> reply)
{
    onMain([reply = std::move(reply)](VigrelControlService& service) mutable {
        service.resumeOnMain();
        reply.send(std::nullopt);
    });
}

void VigrelControlService::resumeOnMain()
{
    OV_CHECK_ON_MAIN_QUEUE();
    log::log("resumeVigrelWithReply:");
    // Serves both the command and the timers, so it may run when nothing is paused. The exchange
    // then leaves the monitor alone, but the UI helper is told in either case.
    if (vigrelIsPaused_.exchange(false) && vigrel_)
        vigrel_->setVigrelPaused(false);
    tellUIHelper(&protocols::HelperRepliesProxy::vigrelResumed);
}

void VigrelControlService::checkFullDiskAccessForPath(const protocols::Caller& caller, std::optional<std::string> homeFolder,
                                                      protocols::Reply<bool, std::optional<Error>> reply)
{
    // A call without a folder passes, since the probe refuses it without looking at anything.
    // Otherwise the paths are compared as text, with "." and ".." resolved but links not followed:
    // "/home/a/../b" counts as "/home/b". The refusal has the same text as a denied probe.
    if (homeFolder && caller.peer.uid != 0) {
        const auto identity = UserIdentity::forUid(caller.peer.uid);
        if (!identity || identity->home.empty() ||
            std::filesystem::path(*homeFolder).lexically_normal() != identity->home.lexically_normal()) {
            log::log("FDA check refused for path {}: uid {} may probe only its own home", log::loggable(*homeFolder),
                     caller.peer.uid);
            reply.send(false, fullDiskAccessError("Looks like Full Disk Access was denied."));
            return;
        }
    }
    // The probe waits for its child: never on a connection's queue, which other calls share.
    dispatch::globalQueue().async([homeFolder = std::move(homeFolder), reply = std::move(reply)]() mutable {
        auto [allowed, error] = probeFullDiskAccess(homeFolder);
        reply.send(allowed, std::move(error));
    });
}

// ---- the delegate ----

std::int64_t VigrelControlService::numberOfConcurrentVigrelScans()
{
    OV_CHECK_ON_MAIN_QUEUE();
    const auto scans = options_.scans.lock();
    // The scan service is held weakly; once it is gone no scans are counted.
    return scans ? static_cast<std::int64_t>(scans->numberOfRunningVigrelScans()) : 0;
}

void VigrelControlService::stopAllVigrelMiniScans()
{
    OV_CHECK_ON_MAIN_QUEUE();
    if (const auto scans = options_.scans.lock())
        scans->stopAllVigrelScans();
}

void VigrelControlService::runScanForVigrelOnFiles(std::vector<std::string> files)
{
    OV_CHECK_ON_MAIN_QUEUE();
    if (files.empty())
        return;
    OVScanRequest request;
    // A fresh UUID behind the common prefix keeps the IDs of scans that run at the same time
    // apart.
    request.scanID = std::string(kVigrelScanIDPrefix) + randomUuidString();
    request.files = std::move(files);
    request.usingClamd = true;
    // The log file is set only while extra logging is on; without it, or without a settings
    // service, loggingTo keeps its default.
    const auto settings = options_.settings.lock();
    if (settings && settings->extraLogging())
        request.loggingTo = paths_.logs() / kVigrelLogName;
    request.suppressingSummary = true;
    request.callerApp = vigrelCallerText(options_.versionText ? options_.versionText() : std::string());
    request.isVigrel = true;
    // The engine daemon is asked first, off the main queue; the scan starts on the main queue.
    const std::filesystem::path socket = EngineInstallation(paths_).clamdSocket();
    dispatch::globalQueue().async([weak = weak_from_this(), socket, request = std::move(request)]() mutable {
        const bool answers = engineDaemonAnswersPing(socket, kEngineDaemonPingTimeLimit);
        dispatch::mainQueue().async([weak, answers, request = std::move(request)]() mutable {
            // The service may have gone during the ping, so it is looked up again before the scan
            // service is reached through its options. The request travels by move through both
            // blocks.
            const auto service = weak.lock();
            if (!service)
                return;
            if (!answers) {
                log::log("The engine daemon does not answer: {} files of on-access scanning not scanned",
                         request.files.size());
                return;
            }
            if (const auto scans = service->options_.scans.lock())
                scans->runScan(std::move(request), std::string());
        });
    });
}

void VigrelControlService::runSystemScanFromVigrel()
{
    OV_CHECK_ON_MAIN_QUEUE();
    if (const auto systemScans = options_.systemScans.lock())
        systemScans->runSystemScanFromCallerApp(
            vigrelCallerText(options_.versionText ? options_.versionText() : std::string()), true);
}

void VigrelControlService::volumeMounted(const Dictionary& volume)
{
    OV_CHECK_ON_MAIN_QUEUE();
    const std::string uuid = volume.stringFor(kVigrelVolumeUUIDKey).value_or("");
    const std::string path = volume.stringFor(kVigrelVolumePathKey).value_or("");
    // Runs before the early returns below, so the engine's exclusions are written even for a
    // volume that is already listed or is skipped.
    if (options_.writeEngineExclusions)
        options_.writeEngineExclusions();
    if (path.empty() || std::ranges::find(mountedVolumePaths_, path) != mountedVolumePaths_.end())
        return;
    if (OVUtils::isTimeMachineDestinationForVolume(path))
        return;
    // Listed before the size and settings checks, so a volume that is then not scanned still
    // counts as mounted and a repeated event for it ends above.
    mountedVolumePaths_.push_back(path);
    pathsForUUID_[uuid] = path;
    const std::optional<std::string> user = options_.consoleUserName ? options_.consoleUserName()
                                                                      : session::consoleUserName();
    // A view into `user`, which must stay alive and unchanged while the view is in use.
    const std::optional<std::string_view> userView =
        user ? std::optional<std::string_view>(*user) : std::nullopt;
    const OVPathClasses classes = OVPathClasses::build(paths_);
    const auto excludedFolders = std::ranges::count_if(
        OVUtils::exclusionPatternsForScanID(uuid, userView, classes, paths_),
        [&path](const std::string& argument) { return excludesFolderInside(argument, path); });
    const std::size_t excludedTypes = OVUtils::exclusionTypesForScanID(uuid, userView, paths_).size();
    const std::uint64_t large = sizeLimit(kLargeVolumeSizeInMBsKey, kDefaultLargeVolumeMBs, paths_);
    const std::uint64_t max = sizeLimit(kMaxVolumeSizeInGBsKey, kDefaultMaxVolumeGBs, paths_);
    const std::uint64_t used = usedBytesOfVolume(path);
    // A size that cannot be read arrives as 0 and passes both limits, so such a volume is judged
    // by its settings and exclusions alone.
    if (exceeds(used, max, 30)) {
        log::log("Volume too big for auto-scan");
        return;
    }
    const std::optional<Dictionary> settings = OVUtils::scanSettingsForID(uuid, userView, paths_);
    // Only a stored boolean true stops the scan; a missing entry, false or a value of another type
    // lets it go on.
    const Value* neverScan = settings ? settings->find(kVigrelNeverScanKey) : nullptr;
    if (neverScan && neverScan->asBool() && *neverScan->asBool()) {
        log::log("Prefs set not to scan this volume on mount");
        return;
    }
    // One exclusion is enough for the full scan, since the request of the short scan carries the
    // path but no exclusions. With the defaults and no exclusions, 536,870,912 used bytes still
    // get the short scan and one byte more gets the full one.
    if (static_cast<std::size_t>(excludedFolders) + excludedTypes > 0 || exceeds(used, large, 20)) {
        log::log("Full scan (via Vigrel)");
        if (options_.runVolumeScan)
            options_.runVolumeScan(uuid, user);
    } else {
        log::log("Mini scan (via Vigrel)");
        runScanForVigrelOnFiles({path});
    }
    configureVigrel();
}

void VigrelControlService::volumeUnmounted(const Dictionary& volume)
{
    OV_CHECK_ON_MAIN_QUEUE();
    const std::string uuid = volume.stringFor(kVigrelVolumeUUIDKey).value_or("");
    const std::string path = volume.stringFor(kVigrelVolumePathKey).value_or("");
    // The UUID is the same value that volumeMounted hands to runVolumeScan. These calls come
    // before the lists and the monitor are updated.
    if (const auto scans = options_.scans.lock()) {
        scans->stopCounting(uuid);
        scans->stopScanning(uuid);
    }
    // Without this, volumeMounted would take the next volume at the same path for one it knows
    // already and return early.
    std::erase(mountedVolumePaths_, path);
    pathsForUUID_.erase(uuid);
    configureVigrel();
    log::log("Stop scanning unmounted volume {{UUID = {}; Path = {}}}", log::loggable(uuid), log::loggable(path));
    if (options_.writeEngineExclusions)
        options_.writeEngineExclusions();
}

void VigrelControlService::setSystemScanInProgress(bool inProgress)
{
    OV_CHECK_ON_MAIN_QUEUE();
    if (vigrel_)
        vigrel_->setSystemScanInProgress(inProgress);
}

void setVigrelSystemScanInProgressOf(VigrelControlService& vigrelControl, bool inProgress)
{
    vigrelControl.setSystemScanInProgress(inProgress);
}

}  // namespace ov
