/*
 * Carries out the uninstall in two queued stages. The command handler puts a task on the main
 * queue that stops the running services, and that task puts the removals on the service's own
 * serial queue. There removeProduct deletes item by item and returns the error that ended it, the
 * reply carries the result, and endDaemon follows only a complete run. Some failures are merely
 * logged; those passed through failureOf end the run and leave the later items in place. The tasks
 * hold copies of the paths and steps, so they do not need the service object.
 */
#include "helper-daemon/UninstallService.h"

#include "foundation/OVUtils.h"
#include "helper-daemon/DaemonCommandTable.h"
#include "helper-daemon/DefsUpdateService.h"
#include "helper-daemon/UIHelperAgent.h"
#include "helper-daemon/VigrelControlService.h"
#include "platform/dispatch/MainQueueObject.h"
#include "platform/files/FolderWalk.h"
#include "platform/log/Log.h"
#include "platform/security/codesign/CodeSignature.h"
#include "platform/services/ServiceManager.h"
#include "platform/session/Users.h"
#include "scanning/EngineUnit.h"
#include "xpc/HelperToolProtocol.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace ov {
namespace {

namespace commands = protocols::helper_tool;

// Serves both as the program's file name in the helper tools folder and as the label its units are
// named from.
constexpr std::string_view kHelperToolName = "OrvantaHelperTool";
constexpr std::string_view kUpdaterName = "OrvantaHelperToolUpdater";

std::string watcherLabel() { return OV_VENDOR_PREFIX ".Orvanta.UninstallWatcher"; }
std::string polkitPolicyName() { return OV_VENDOR_PREFIX ".OrvantaHelperTool.policy"; }

// Removes `path` (a folder with everything in it; a link is removed, never followed), logged, for a
// removal whose failure does not end the uninstall.
void removeIgnoringFailure(const std::filesystem::path& path)
{
    // ENOENT means the item is already gone, which is the wanted state, so it is not logged.
    if (auto removed = removeTreeAt(path); !removed && removed.error().code != ENOENT)
        log::log("Uninstall: could not remove {}: {}", log::loggable(path.string()), removed.error().reason);
}

// A program and then its signature; a program installed without one is still removed.
Expected<void> removeProgram(const std::filesystem::path& program)
{
    // A failure returns before the signature is touched, so a program that stays keeps its
    // signature.
    OV_TRY(removeTreeAt(program));
    if (auto removed = removeTreeAt(codesign::signaturePathFor(program)); !removed && removed.error().code != ENOENT)
        return removed;
    return {};
}

// Unlinks the file at `relative` below `home`: the walk from the home follows no link a user could
// have planted, and the entry itself is unlinked, never followed.
void unlinkBelowHome(const std::filesystem::path& home, const std::filesystem::path& relative)
{
    // The unlink below works on the opened folder's descriptor, so swapping a folder on the path
    // in between cannot redirect it.
    auto item = openItemInFolder(home / relative, LinkPolicy::FollowSystemLinks);
    if (!item)
        return;
    (void)::unlinkat(item->folder.get(), item->name.c_str(), 0);  // failures are ignored
}

// Both steps are tried even when the first fails, and failures are only logged, so the file
// removals still go on.
void stopAndDisable(services::ServiceManager& manager, const services::Unit& unit)
{
    if (auto stopped = manager.stopUnit(unit); !services::isDoneOrUnmanaged(stopped))
        log::log("Uninstall: stopping {}: {}", unit.name, stopped.error().reason);
    if (auto disabled = manager.disableUnit(unit); !services::isDoneOrUnmanaged(disabled))
        log::log("Uninstall: disabling {}: {}", unit.name, disabled.error().reason);
}

std::unique_ptr<services::ServiceManager> productServiceManager(const Paths& paths)
{
    services::DirectBackendOptions direct;
    direct.stateFolder = paths.runFolder();
    return services::makeServiceManager(std::move(direct));
}

// For example "OrvantaHelperTool" and "socket" give "OrvantaHelperTool.socket".
services::Unit systemUnitNamed(std::string_view label, std::string_view suffix)
{
    return {std::string(label) + "." + std::string(suffix), services::Unit::Scope::System, ""};
}

Error failureOf(const Expected<void>& removal, std::string_view what)
{
    log::log("Uninstall stopped: could not remove {}: {}", what, removal.error().reason);
    return removal.error();
}

// After the reply of a complete run: the daemon's own units go, which ends it under systemd; the
// socket first, so that nothing starts the daemon again.
void endDaemon(const Paths& paths, const std::function<void()>& quit)
{
    const auto manager = productServiceManager(paths);
    // Both units are disabled before either is stopped, because stopping the service can end this
    // process and nothing after it is sure to run.
    for (std::string_view suffix : {"socket", "service"}) {
        const services::Unit unit = systemUnitNamed(kHelperToolName, suffix);
        if (auto disabled = manager->disableUnit(unit); !services::isDoneOrUnmanaged(disabled))
            log::log("Uninstall: disabling {}: {}", unit.name, disabled.error().reason);
    }
    for (std::string_view suffix : {"socket", "service"}) {
        const services::Unit unit = systemUnitNamed(kHelperToolName, suffix);
        if (auto stopped = manager->stopUnit(unit); !services::isDoneOrUnmanaged(stopped))
            log::log("Uninstall: stopping {}: {}", unit.name, stopped.error().reason);
    }
    // Reached when stopping the service has not ended the process. Calling an empty std::function
    // would throw, hence the test.
    if (quit)
        quit();
}

// The removals under `paths`: nil when everything was removed, else the error that ended them.
std::optional<Error> removeProduct(const Paths& paths, bool removeSettings)
{
    const auto manager = productServiceManager(paths);
    // The agents run from the engine's bin folder, so they are stopped before their job file and
    // that folder go.
    stopUIHelperAgentForRunningUsers(*manager, paths);
    for (const session::UserAccount& user : session::usersOfMachine(paths.etcRoot())) {
        // With an empty home the joined path would be relative and resolve against the daemon's
        // working folder.
        if (user.home.empty())
            continue;
        unlinkBelowHome(user.home, Paths::userOwnUnitBelowHome(watcherLabel()));
        unlinkBelowHome(user.home, Paths::userOwnAutostartEntryBelowHome(watcherLabel()));
    }
    if (auto removed = removeTreeAt(uiHelperAgentJobFile(paths)); !removed)
        return failureOf(removed, "the UI helper agent's job file");

    // Kept aside so that the engine is still removed. If the settings fail with EACCES and the
    // engine folder with EBUSY, the reply carries EBUSY and the settings' error is only in the
    // log.
    std::optional<Error> settingsFailure;
    if (removeSettings) {
        if (auto removed = removeTreeAt(paths.settingsUsers()); !removed) {
            log::log("Uninstall: could not remove the per-user settings: {}", removed.error().reason);
            settingsFailure = removed.error();
        }
    }
    const services::Unit engine = engineUnit(paths);
    stopAndDisable(*makeEngineServiceManager(paths), engine);
    // stem() drops just the last suffix: "a.b.service" is passed on as "a.b".
    removeIgnoringFailure(paths.systemUnit(std::filesystem::path(engine.name).stem().string()));
    if (auto removed = removeTreeAt(paths.engine()); !removed)
        return failureOf(removed, "the scanning engine");
    if (settingsFailure)
        return settingsFailure;

    // The socket goes first, so that a connection cannot start the updater again once its service
    // has stopped.
    for (std::string_view suffix : {"socket", "service"})
        stopAndDisable(*manager, systemUnitNamed(kUpdaterName, suffix));
    const std::filesystem::path helpers = paths.privilegedHelperTools();
    if (auto removed = removeProgram(helpers / kUpdaterName); !removed)
        return failureOf(removed, "the helper tool updater");
    // Only the files go here. The daemon's own units are not stopped yet, since that could end the
    // process before the reply is sent.
    for (std::string_view label : {kUpdaterName, kHelperToolName}) {
        for (std::string_view suffix : {"service", "socket"}) {
            if (auto removed = removeTreeAt(paths.systemUnit(label, suffix)); !removed)
                return failureOf(removed, "a unit of " + std::string(label));
        }
    }
    // Linux keeps a running program's file alive after it is unlinked, so the daemon can go on to
    // finish the run and reply.
    if (auto removed = removeProgram(helpers / kHelperToolName); !removed)
        return failureOf(removed, "the helper tool");

    (void)OVUtils::isRunningProcessAtOrBelowPath(paths.mainApplication().string(), true, paths);
    // From here on no failure changes the result: the run counts as complete even if one of these
    // items stays.
    removeIgnoringFailure(paths.mainApplication());
    if (auto removed = removeProgram(paths.commandLineProgram()); !removed && removed.error().code != ENOENT)
        log::log("Uninstall: could not remove the command-line program: {}", removed.error().reason);
    removeIgnoringFailure(paths.polkitActions() / polkitPolicyName());
    return std::nullopt;
}

}  // namespace

// The queue is serial, so the removals of two uninstall requests cannot overlap.
UninstallService::UninstallService(Paths paths, UninstallSteps steps)
    : paths_(std::move(paths)), steps_(std::move(steps)), queue_(dispatch::SerialQueue::create("UninstallService"))
{
}

std::shared_ptr<UninstallService> makeUninstallService(const ServiceContext& context, DaemonCommandTable& table,
                                                       UninstallSteps steps)
{
    auto service = dispatch::makeMainQueueObject<UninstallService>(context.paths, std::move(steps));
    // The 1 is the position of the authorization among the command's arguments after the caller,
    // counted from zero; removeSettings is 0.
    table.bind<commands::kUninstallRemoveSettings, &UninstallService::uninstallRemoveSettings>(
        service, CommandPolicy::rightFromArgument(1));
    return service;
}

void UninstallService::uninstallRemoveSettings(const protocols::Caller& caller, bool removeSettings,
                                               std::optional<Data>, protocols::Reply<std::optional<Error>> reply)
{
    log::log("Uninstalling, {} the per-user settings", removeSettings ? "removing" : "keeping");
    // The task holds what it needs by value: the services weakly, the queue it hands on to.
    dispatch::mainQueue().async([steps = steps_, paths = paths_, queue = queue_, caller, removeSettings,
                                 reply = std::move(reply)]() mutable {
        // The services are held weakly: one that is already gone has nothing left to stop and is
        // skipped.
        if (auto vigrel = steps.vigrelControl.lock())
            vigrel->setVigrelEnabledForAllUsers(false);
        if (auto defsUpdates = steps.defsUpdates.lock())
            defsUpdates->stopUpdatingVirusDefs(caller);
        if (auto scans = steps.scans.lock())
            stopAllScansOf(*scans);
        // Queued from inside the main queue's task, so no removal starts before the calls above
        // have returned.
        queue->async([paths = std::move(paths), quit = std::move(steps.quit), removeSettings,
                      reply = std::move(reply)]() mutable {
            std::optional<Error> failed = removeProduct(paths, removeSettings);
            const bool complete = !failed;
            // The reply goes out first: the daemon does not outlive what follows.
            reply.send(std::move(failed));
            // After a failed run the daemon stays up and its units are neither disabled nor
            // stopped here, so it can still take another request.
            if (complete) {
                log::log("Uninstall complete");
                endDaemon(paths, quit);
            }
        });
    });
}

}  // namespace ov
