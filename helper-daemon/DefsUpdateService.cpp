#include "helper-daemon/DefsUpdateService.h"

#include "foundation/OVUtils.h"
#include "helper-daemon/HelperTool.h"
#include "helper-daemon/UserIdentity.h"
#include "platform/fd/UniqueFd.h"
#include "platform/log/Log.h"
#include "platform/security/authorization/AuthorizationStatus.h"
#include "platform/security/authorization/Polkit.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

namespace ov {
namespace {

// The clients every definitions call-back goes to, in this order.
constexpr auto kAllClients = {StoredClientKind::MainApp, StoredClientKind::MenuItem, StoredClientKind::CommandLine,
                              StoredClientKind::QuarnSatellite};

constexpr unsigned kFailedStatus = 3;

OVDefsUpdaterSettings updaterSettings(const Paths& paths)
{
    OVDefsUpdaterSettings settings = OVDefsUpdaterSettings::productDefaults(paths);
    settings.shouldGetClamAVDefs = [paths] { return OVUtils::shouldGetClamAVDefs(paths); };
    return settings;
}


// Opens the container with the caller's rights, for reading only: a regular file only, opened
// without blocking (a named pipe would otherwise hold the opening process).
Expected<UniqueFd> openContainerAsCaller(const protocols::Caller& caller, const std::string& path)
{
    OV_TRY_ASSIGN(identity, UserIdentity::forUid(caller.peer.uid));
    return openRegularFileAsUser(identity, path, O_RDONLY);
}

}  // namespace

DefsUpdateService::DefsUpdateService(HelperTool& tool, const Paths& paths)
    : tool_(tool),
      paths_(paths),
      queue_(dispatch::SerialQueue::create("OrvantaHelperTool.DefsUpdates")),
      updater_(std::make_unique<OVDefsUpdater>(this, updaterSettings(paths)))
{
}

// The daemon object, and with it this service, lives until the process ends, so a queued run
// never outlives the updater.
DefsUpdateService::~DefsUpdateService() = default;

std::string DefsUpdateService::currentDefsVersionString() const
{
    return updater_->currentDefsVersionString();
}

void DefsUpdateService::removeAbandonedWorkFolders()
{
    updater_->removeAbandonedWorkFolders();
}

void DefsUpdateService::refuse(protocols::DefsUpdateReply& reply, Error error) const
{
    reply.send(std::move(error), kFailedStatus, currentDefsVersionString());
}

bool DefsUpdateService::claimUpdater(protocols::DefsUpdateReply& reply)
{
    if (updater_->tryBeginUpdate())
        return true;
    log::log("Update is already in progress. Ignore this request.");
    reply.send(std::nullopt, 0, std::string(kDefsUpdateBusyVersion));
    return false;
}

void DefsUpdateService::queueRun(bool removeOldDefsFirst, protocols::DefsUpdateReply reply,
                                 std::move_only_function<void(OVDefsUpdater&, OVDefsUpdater::Reply)> run)
{
    updater_->setRemoveOldDatabaseFilesFirst(removeOldDefsFirst);
    queue_->async([this, run = std::move(run), reply = std::move(reply)]() mutable {
        run(*updater_, [reply = std::move(reply)](std::optional<Error> error, unsigned status,
                                                  std::string version) mutable {
            // The run's relays (its progress and its result) were posted to the main queue before
            // this: replying from there, after them, has every client hear them before the reply.
            dispatch::mainQueue().async([reply = std::move(reply), error = std::move(error), status,
                                         version = std::move(version)]() mutable {
                reply.send(std::move(error), status, std::move(version));
            });
        });
    });
}

void DefsUpdateService::updateVirusDefsRemoveOldDefsFirst(const protocols::Caller& caller, bool removeOldDefsFirst,
                                                          protocols::DefsUpdateReply reply)
{
    // Removing the installed definitions is for an administrator to ask for. The command carries
    // no authorization form, so the peer itself is asked about, before the claim.
    if (removeOldDefsFirst && !tool_.isAdministrator(caller)) {
        log::log("Refused a definitions update removing the installed definitions first for uid {}", caller.peer.uid);
        refuse(reply, Error{std::string(authorization::kAuthorizationErrorDomain), authorization::kAuthorizationDenied,
                            "Only an administrator may remove the installed definitions"});
        return;
    }
    if (!claimUpdater(reply))
        return;
    queueRun(removeOldDefsFirst, std::move(reply),
             [](OVDefsUpdater& updater, OVDefsUpdater::Reply done) { updater.updateVirusDefs(std::move(done)); });
}

void DefsUpdateService::updateDatabaseManuallyFromFile(const protocols::Caller& caller, std::string containerPath,
                                                       protocols::DefsUpdateReply reply)
{
    if (!std::filesystem::path(containerPath).is_absolute()) {
        refuse(reply, Error{std::string(kDefsUpdateServiceErrorDomain), kContainerPathNotAbsoluteCode,
                            fmt::format("The container path must be absolute: {}", containerPath)});
        return;
    }
    if (!claimUpdater(reply))
        return;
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
    queueRun(true, std::move(reply),
             [this, caller, fd = std::move(*opened), containerPath = std::move(containerPath)](
                 OVDefsUpdater& updater, OVDefsUpdater::Reply done) mutable {
                 // Asked only of a container older than the installed set. The service lives as
                 // long as the daemon.
                 updater.setOlderSetPermission([this, caller] {
                     const bool administrator = tool_.isAdministrator(caller);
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
    dispatch::mainQueue().async([this, result] {
        if (result <= 1) {
            tool_.sendToClients(kAllClients, [result](protocols::HelperRepliesProxy& client) {
                return client.defsUpdateFinishedWithResult(result);
            });
            tool_.detectionService().updateIgnoredSigsAndFPList();
            if (tool_.startingUp_ && tool_.hooks_.continueStartup)
                tool_.hooks_.continueStartup(tool_);
        } else {
            tool_.sendToClients(kAllClients,
                                [](protocols::HelperRepliesProxy& client) { return client.defsUpdateFailed(); });
            tool_.sendToClients({StoredClientKind::MenuItem}, [](protocols::HelperRepliesProxy& client) {
                return client.openReportsForDatabaseUpdate();
            });
        }
        if (tool_.hooks_.performCustomActionOnDefsUpdateComplete)
            tool_.hooks_.performCustomActionOnDefsUpdateComplete(tool_, result);
    });
}

void DefsUpdateService::updateProgressForDefsUpdateWithPercentDone(double percentDone, std::string_view message)
{
    dispatch::mainQueue().async([this, percentDone, message = std::string(message)] {
        tool_.sendToClients(kAllClients, [&](protocols::HelperRepliesProxy& client) {
            return client.updateProgressForDefsUpdateWithPercentDone(protocols::Number::real(percentDone), message);
        });
    });
}

std::string DefsUpdateService::archivePassword()
{
    const auto setting = OVUtils::globalPrefsValueForKey(kArchivePasswordKey, paths_);
    if (!setting)
        return builtInArchivePassword();
    if (const std::string* text = setting->asString())
        return *text;
    log::log("The setting {} is not a string; using the built-in container password", kArchivePasswordKey);
    return builtInArchivePassword();
}

}  // namespace ov
