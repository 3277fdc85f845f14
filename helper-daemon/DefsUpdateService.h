// DefsUpdateService: the daemon's definitions updates. It owns the daemon's one OVDefsUpdater and
// is its delegate: it hands the three update commands to it, one update at a time, and relays the
// updater's progress and outcome to the connected clients.
//
// One at a time: a request claims the updater's in-progress flag in one atomic step
// (OVDefsUpdater::tryBeginUpdate) before its run is queued, and the run clears it at its end; a
// request that finds it set logs "Update is already in progress. Ignore this request." and
// replies (nil, 0, "XXX"), the busy marker the clients know. The runs execute on a serial queue
// with a thread of its own, so a run of minutes (and the administrator question an older offline
// set asks in its middle) never holds up file counting, a scan or another client.
//
// Callers' rights:
//   - removing the installed definitions first needs root or an administrator (the peer itself:
//     root, the administrators' group or polkit's administration action, answered when pkcheck
//     exits), checked before the busy claim; a refusal replies the authorization error (kAuthorizationErrorDomain,
//     kAuthorizationDenied), status 3 and the installed version, and changes nothing;
//   - a container named by a client must be an absolute path, and is opened in a child process
//     that has taken the caller's uid, gid and groups, as a regular file only and without waiting
//     on a named pipe (openRegularFileAsUser); the run reads that descriptor.
//     Either refusal replies its error with status 3 and the installed version;
//   - an offline container may be imported by any caller, but one that holds a file older than
//     the installed one is installed only for an administrator (asked of the peer when the run
//     finds it older, so nobody else is asked); otherwise the run refuses it with status 3 and
//     changes nothing. The run's log records both.
//
// The delegate side runs on the run's thread and posts its work to the main queue, in this
// order: the relays to the main application, the UI helper agent, the command-line program and
// the satellite (a client not connected is skipped; one failing does not stop the others); after
// a failed or stopped run (2) the UI helper agent is sent openReportsForDatabaseUpdate; then the
// daemon object's end of an update (DefsUpdateEnded: after a result of 0 or 1 the ignore lists
// are reloaded and, while the daemon is starting up, the start-up continuation runs; last, the
// update-complete hook with the result).
//
// Owned by the daemon object as a main-queue object (DaemonServices.h); a queued run holds it
// until it has run, and what it posts to the main queue holds it weakly.
//
// The offline containers' password is the global setting kArchivePasswordKey (forced or global
// file), by default the built-in password. It is never logged.
#pragma once

#include "definitions/OVDefsUpdater.h"
#include "definitions/OVDefsUpdaterDelegate.h"
#include "helper-daemon/DaemonServices.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/paths/Paths.h"
#include "xpc/ProtocolCoding.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ov {

class CallerAuthority;
class ClientRelay;
class OVLogger;

// The global setting of the offline containers' password (a string).
inline constexpr std::string_view kArchivePasswordKey = "ArchivePassword";
// The version text of a reply that refused a request because an update is running.
inline constexpr std::string_view kDefsUpdateBusyVersion = "XXX";
// The error domain of the refusals that are not authorization errors (an unusable container).
inline constexpr std::string_view kDefsUpdateServiceErrorDomain = "OrvantaHelperTool.DefsUpdateService";
inline constexpr std::int64_t kContainerPathNotAbsoluteCode = 1;
inline constexpr std::int64_t kContainerNotOpenedCode = 2;

class DefsUpdateService final : public OVDefsUpdaterDelegate, public std::enable_shared_from_this<DefsUpdateService> {
public:
    using Reply = protocols::Reply<std::optional<Error>, std::uint64_t, std::string>;

    // The updater with the product's settings under the context's paths
    // (OVDefsUpdaterSettings::productDefaults, with the global IncludeCommunityDB read on every run)
    // and the daemon's log store.
    DefsUpdateService(const ServiceContext& context, DefsUpdateEnded ended);
    ~DefsUpdateService() override;
    DefsUpdateService(const DefsUpdateService&) = delete;
    DefsUpdateService& operator=(const DefsUpdateService&) = delete;

    // ---- the commands (connection queues) ----
    void updateVirusDefsRemoveOldDefsFirst(const protocols::Caller& caller, bool removeOldDefsFirst, Reply reply);
    void updateDatabaseManuallyFromFile(const protocols::Caller& caller, std::string containerPath, Reply reply);
    void stopUpdatingVirusDefs(const protocols::Caller& caller);
    // The daemon's own update (the schedule's), keeping the installed definitions: the same busy
    // claim as the commands; its end logs "Defs updating via schedule". Any queue.
    void updateVirusDefsViaSchedule();

    // The installed definitions' version text (any thread).
    std::string currentDefsVersionString() const;
    // Removes the updates' work folders that a killed run left (the daemon's start, before serving).
    void removeAbandonedWorkFolders();

    // ---- OVDefsUpdaterDelegate (the run's thread) ----
    void defsUpdateFinishedWithResult(unsigned result) override;
    void updateProgressForDefsUpdateWithPercentDone(double percentDone, std::string_view message) override;
    std::string archivePassword() override;

private:
    // Claims the updater's in-progress flag; when an update is in progress, logs it and returns false.
    bool claimUpdater();
    // The same, replying the busy marker when the claim fails.
    bool claimUpdater(Reply& reply);
    // Queues `run` on the updates' queue; the run clears the claim, and `done` has its outcome on
    // the main queue, after the run's relays.
    using Done = std::move_only_function<void(std::optional<Error>, unsigned, std::string)>;
    void queueRun(bool removeOldDefsFirst, Done done,
                  std::move_only_function<void(OVDefsUpdater&, OVDefsUpdater::Reply)> run);
    static Done replyWith(Reply reply);
    void refuse(Reply& reply, Error error) const;
    // The end of a run, told on the main queue.
    void updateEnded(unsigned result);

    const Paths paths_;
    const std::shared_ptr<ClientRelay> relay_;
    const std::shared_ptr<const CallerAuthority> authority_;
    const std::shared_ptr<OVLogger> logger_;
    const DefsUpdateEnded ended_;
    const std::unique_ptr<dispatch::SerialQueue> queue_;
    const std::unique_ptr<OVDefsUpdater> updater_;
};

}  // namespace ov
