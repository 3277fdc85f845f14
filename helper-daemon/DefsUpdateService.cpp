/*
 * Runs updates of the virus definitions for the daemon, one at a time, whether a client or the
 * schedule asks for them. A request first takes the updater's claim, then queueRun carries the
 * work to a serial queue with a thread of its own, and the outcome returns to the main queue. Two
 * paths lead back from a run: the Done closure answers whoever asked, while the updater's delegate
 * calls are relayed to the clients. The claim is the shared state that matters: whoever takes it
 * must queue a run or give it back.
 */
#include "helper-daemon/DefsUpdateService.h"

#include "foundation/OVUtils.h"
#include "helper-daemon/CallerAuthority.h"
#include "helper-daemon/ClientRelay.h"
#include "helper-daemon/DaemonCommandTable.h"
#include "platform/session/UserIdentity.h"
#include "platform/dispatch/MainQueueObject.h"
#include "platform/dispatch/SequenceCheck.h"
#include "platform/fd/UniqueFd.h"
#include "platform/log/Log.h"
#include "platform/security/authorization/AuthorizationStatus.h"
#include "xpc/HelperToolProtocol.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <utility>

namespace ov {
namespace {

namespace commands = protocols::helper_tool;

// The status sent with a refusal. It lies above 1, on the side that updateEnded treats as a
// failure.
constexpr unsigned kFailedStatus = 3;

// The closure holds its own copy of the paths because the updater calls it long after this
// function has returned. The logger goes in as a bare pointer, which the service's logger_ keeps
// alive.
OVDefsUpdaterSettings updaterSettings(const Paths& paths, OVLogger* logger)
{
    OVDefsUpdaterSettings settings = OVDefsUpdaterSettings::productDefaults(paths);
    settings.shouldGetClamAVDefs = [paths] { return OVUtils::shouldGetClamAVDefs(paths); };
    settings.logger = logger;
    return settings;
}


// Opens the container with the caller's rights, for reading only: a regular file only, opened
// without blocking (a named pipe would otherwise hold the opening process).
Expected<UniqueFd> openContainerAsCaller(const protocols::Caller& caller, const std::string& path)
{
    OV_TRY_ASSIGN(identity, UserIdentity::forUid(caller.peer.uid));
    // Opening with the user's rights keeps a client from having the daemon read a file that its
    // user could not read.
    return openRegularFileAsUser(identity, path, O_RDONLY);
}

}  // namespace

// Every row carries only the code requirement, because whether an administrator is needed depends
// on the request: on the flag of the first command, or on the age of the container in the second.
// The commands ask for themselves. The table holds the service weakly, so the caller has to keep
// the returned pointer for the commands to be served.
std::shared_ptr<DefsUpdateService> makeDefsUpdateService(const ServiceContext& context, DaemonCommandTable& table,
                                                         DefsUpdateEnded ended)
{
    // The destructor insists on the main queue, yet a queued run holds the service and may drop
    // the last reference on the updates' thread; hence the main-queue object rather than a plain
    // make_shared.
    auto service = dispatch::makeMainQueueObject<DefsUpdateService>(context, std::move(ended));
    using Service = DefsUpdateService;
    // Removing the installed definitions first is asked of the peer itself in the command, which
    // carries no authorization form.
    table.bind<commands::kUpdateVirusDefsRemoveOldDefsFirst, &Service::updateVirusDefsRemoveOldDefsFirst>(
        service, CommandPolicy::codeRequirement());
    table.bind<commands::kUpdateDatabaseManuallyFromFile, &Service::updateDatabaseManuallyFromFile>(
        service, CommandPolicy::codeRequirement());
    table.bind<commands::kStopUpdatingVirusDefs, &Service::stopUpdatingVirusDefs>(service,
                                                                                 CommandPolicy::codeRequirement());
    return service;
}

std::string definitionsVersionOf(const DefsUpdateService& defsUpdates)
{
    return defsUpdates.currentDefsVersionString();
}

// The updater is built from paths_ and logger_, so both must be declared before updater_ in the
// class: members are initialized in the order of declaration, not of this list. It also receives
// this service as its delegate.
DefsUpdateService::DefsUpdateService(const ServiceContext& context, DefsUpdateEnded ended)
    : paths_(context.paths),
      relay_(context.relay),
      authority_(context.authority),
      logger_(context.logger),
      ended_(std::move(ended)),
      queue_(dispatch::SerialQueue::createOnThreadOfItsOwn("OrvantaHelperTool.DefsUpdates")),
      updater_(std::make_unique<OVDefsUpdater>(this, updaterSettings(paths_, logger_.get())))
{
}

// A run holds the service while it runs, so none is left when the service goes.
DefsUpdateService::~DefsUpdateService()
{
    OV_CHECK_ON_MAIN_QUEUE();
}

std::string DefsUpdateService::currentDefsVersionString() const
{
    return updater_->currentDefsVersionString();
}

void removeAbandonedWorkFoldersOf(DefsUpdateService& defsUpdates)
{
    defsUpdates.removeAbandonedWorkFolders();
}

void DefsUpdateService::removeAbandonedWorkFolders()
{
    updater_->removeAbandonedWorkFolders();
}

// Replies with the version still installed, as a refusal changes nothing. It leaves the claim
// alone; a caller that holds it gives it back first.
void DefsUpdateService::refuse(protocols::DefsUpdateReply& reply, Error error) const
{
    reply.send(std::move(error), kFailedStatus, currentDefsVersionString());
}

// On true the caller owns the claim and must either queue a run or release it with
// setUpdateInProgress(false), or later requests would be turned away as busy.
bool DefsUpdateService::claimUpdater()
{
    if (updater_->tryBeginUpdate())
        return true;
    log::log("Update is already in progress. Ignore this request.");
    return false;
}

// On false the reply has already been sent and the caller just returns. Being busy is not reported
// as an error: the reply has no error and status 0, and only the version text
// kDefsUpdateBusyVersion tells it apart.
bool DefsUpdateService::claimUpdater(protocols::DefsUpdateReply& reply)
{
    if (claimUpdater())
        return true;
    reply.send(std::nullopt, 0, std::string(kDefsUpdateBusyVersion));
    return false;
}

DefsUpdateService::Done DefsUpdateService::replyWith(protocols::DefsUpdateReply reply)
{
    return [reply = std::move(reply)](std::optional<Error> error, unsigned status, std::string version) mutable {
        reply.send(std::move(error), status, std::move(version));
    };
}

// Call it only with the claim held. `run` executes on the updates' queue and `done` on the main
// queue, so `done` may touch main-queue state but must not block.
void DefsUpdateService::queueRun(bool removeOldDefsFirst, Done done,
                                 std::move_only_function<void(OVDefsUpdater&, OVDefsUpdater::Reply)> run)
{
    // Set for every run, false included, so that a true from an earlier container update does not
    // carry over into a scheduled one. The claim keeps a second request from changing it under a
    // running update.
    updater_->setRemoveOldDatabaseFilesFirst(removeOldDefsFirst);
    // The run holds the service while it runs: the updater and its delegate are the service's.
    queue_->async([self = shared_from_this(), run = std::move(run), done = std::move(done)]() mutable {
        run(*self->updater_, [done = std::move(done)](std::optional<Error> error, unsigned status,
                                                      std::string version) mutable {
            // The run's relays (its progress and its result) were posted to the main queue before
            // this: replying from there, after them, has every client hear them before the reply.
            dispatch::mainQueue().async([done = std::move(done), error = std::move(error), status,
                                         version = std::move(version)]() mutable {
                done(std::move(error), status, std::move(version));
            });
        });
    });
}

void updateDefsViaScheduleOf(DefsUpdateService& defsUpdates)
{
    defsUpdates.updateVirusDefsViaSchedule();
}

void DefsUpdateService::updateVirusDefsViaSchedule()
{
    // A busy updater drops this scheduled update with a log line; nothing here queues it for
    // later.
    if (!claimUpdater())
        return;
    queueRun(
        false,
        [](std::optional<Error> error, unsigned status, std::string) {
            if (error)
                log::log("Defs updating via schedule: status {}, {}", status, log::loggable(error->description()));
            else
                log::log("Defs updating via schedule: status {}", status);
        },
        [](OVDefsUpdater& updater, OVDefsUpdater::Reply done) { updater.updateVirusDefs(std::move(done)); });
}

void DefsUpdateService::updateVirusDefsRemoveOldDefsFirst(const protocols::Caller& caller, bool removeOldDefsFirst,
                                                          protocols::DefsUpdateReply reply)
{
    // Captures nothing and takes the service as an argument, so the same steps serve both the
    // direct path and the later answer, where only a freshly locked service may be used.
    const auto update = [](DefsUpdateService& service, bool removeOldDefsFirst, protocols::DefsUpdateReply reply) {
        if (!service.claimUpdater(reply))
            return;
        service.queueRun(removeOldDefsFirst, replyWith(std::move(reply)), [](OVDefsUpdater& updater, OVDefsUpdater::Reply done) {
            updater.updateVirusDefs(std::move(done));
        });
    };
    if (!removeOldDefsFirst) {
        update(*this, false, std::move(reply));
        return;
    }
    // Removing the installed definitions is for an administrator to ask for. The command carries
    // no authorization form, so the peer itself is asked about, before the claim; the answer may
    // come later, and the request goes on where it arrives.
    authority_->checkAdministrator(caller, [weak = weak_from_this(), uid = caller.peer.uid, update,
                                            reply = std::move(reply)](bool administrator) mutable {
        const auto service = weak.lock();
        if (!service)
            return;
        // The claim has not been taken yet, so a refusal has nothing to give back.
        if (!administrator) {
            log::log("Refused a definitions update removing the installed definitions first for uid {}", uid);
            service->refuse(reply, Error{std::string(authorization::kAuthorizationErrorDomain),
                                         authorization::kAuthorizationDenied,
                                         "Only an administrator may remove the installed definitions"});
            return;
        }
        // Claimed only now, so a request waiting for its answer does not block other updates. An
        // administrator can therefore still be told that the updater is busy.
        update(*service, true, std::move(reply));
    });
}

void DefsUpdateService::updateDatabaseManuallyFromFile(const protocols::Caller& caller, std::string containerPath,
                                                       protocols::DefsUpdateReply reply)
{
    // A relative path would be resolved against the daemon's working directory, not the client's:
    // "defs/new" is refused, and so is an empty path.
    if (!std::filesystem::path(containerPath).is_absolute()) {
        refuse(reply, Error{std::string(kDefsUpdateServiceErrorDomain), kContainerPathNotAbsoluteCode,
                            fmt::format("The container path must be absolute: {}", containerPath)});
        return;
    }
    if (!claimUpdater(reply))
        return;
    // Opened before the run is queued, so a bad path is answered at once and the run reads the
    // file opened here even if the path is replaced meanwhile.
    auto opened = openContainerAsCaller(caller, containerPath);
    if (!opened) {
        // Nothing ran: the claim is given back.
        updater_->setUpdateInProgress(false);
        log::log("Unable to open the definitions container {} for uid {}: {}", log::loggable(containerPath),
                 caller.peer.uid, log::loggable(opened.error().reason));
        refuse(reply, Error{std::string(kDefsUpdateServiceErrorDomain), kContainerNotOpenedCode,
                            fmt::format("Unable to open the container {}: {}", containerPath, opened.error().reason)});
        return;
    }
    // The closure owns the descriptor and lends the updater its number only, so the file stays
    // open for as long as the queue keeps the block.
    queueRun(true, replyWith(std::move(reply)),
             [authority = authority_, caller, fd = std::move(*opened), containerPath = std::move(containerPath)](
                 OVDefsUpdater& updater, OVDefsUpdater::Reply done) mutable {
                 // Asked only of a container older than the installed set, in the middle of the
                 // run, which has the updates' thread to itself: the run waits there for the answer,
                 // which may take a person's authentication, and holds no other thread.
                 updater.setOlderSetPermission([authority, caller] {
                     // The updater wants a plain bool from this call, while the answer arrives
                     // through a callback, possibly on another thread; the promise joins the two.
                     // The callback must run, or the updates' queue stays blocked here.
                     std::promise<bool> answer;
                     std::future<bool> decided = answer.get_future();
                     authority->checkAdministrator(caller,
                                                   [&answer](bool administrator) { answer.set_value(administrator); });
                     const bool administrator = decided.get();
                     log::log("{} an older set of definitions from uid {}", administrator ? "Installing" : "Refused",
                              caller.peer.uid);
                     return administrator;
                 });
                 updater.updateVirusDefsFromFileDescriptor(fd.get(), std::move(containerPath), std::move(done));
             });
}

void DefsUpdateService::stopUpdatingVirusDefs(const protocols::Caller&)
{
    updater_->stopUpdatingVirusDefs();
}

void DefsUpdateService::defsUpdateFinishedWithResult(unsigned result)
{
    // Posted to the main queue during the run, ahead of the requester's reply; queueRun's order of
    // relays before reply rests on this.
    dispatch::mainQueue().async([weak = weak_from_this(), result] {
        if (auto service = weak.lock())
            service->updateEnded(result);
    });
}

void DefsUpdateService::updateEnded(unsigned result)
{
    OV_CHECK_ON_MAIN_QUEUE();
    // Results 0 and 1 go to the clients as a finished update with their number. From 2 upwards
    // they hear of a failure without the number, followed by the request to open the report.
    if (result <= 1) {
        relay_->send(ClientEventKind::DefsUpdateEnded, [result](protocols::HelperRepliesProxy& client) {
            return client.defsUpdateFinishedWithResult(result);
        });
    } else {
        relay_->send(ClientEventKind::DefsUpdateEnded,
                     [](protocols::HelperRepliesProxy& client) { return client.defsUpdateFailed(); });
        relay_->send(ClientEventKind::OpenDefsUpdateReport,
                     [](protocols::HelperRepliesProxy& client) { return client.openReportsForDatabaseUpdate(); });
    }
    // The list reload, the start-up continuation and the update-complete hook.
    if (ended_)
        ended_(result);
}

void DefsUpdateService::updateProgressForDefsUpdateWithPercentDone(double percentDone, std::string_view message)
{
    // The message is copied because the view need not outlive this call, while the block runs
    // later.
    dispatch::mainQueue().async([weak = weak_from_this(), percentDone, message = std::string(message)] {
        const auto service = weak.lock();
        if (!service)
            return;
        service->relay_->send(ClientEventKind::DefsUpdateProgress, [&](protocols::HelperRepliesProxy& client) {
            return client.updateProgressForDefsUpdateWithPercentDone(protocols::Number::real(percentDone), message);
        });
    });
}

// A string setting wins, even an empty one; a missing setting or one of another type gives the
// built-in password. The number 1234, for example, is not converted to text.
std::string DefsUpdateService::archivePassword()
{
    const auto setting = OVUtils::globalPrefsValueForKey(kArchivePasswordKey, paths_);
    if (!setting)
        return builtInArchivePassword();
    if (const std::string* text = setting->asString())
        return *text;
    // Logs the key alone, so that the value stays out of the log.
    log::log("The setting {} is not a string; using the built-in container password", kArchivePasswordKey);
    return builtInArchivePassword();
}

}  // namespace ov
