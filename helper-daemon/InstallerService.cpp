#include "helper-daemon/InstallerService.h"

#include "foundation/OVUtils.h"
#include "helper-daemon/ClientRelay.h"
#include "helper-daemon/DaemonCommandTable.h"
#include "helper-daemon/UIHelperInstaller.h"
#include "platform/bundle/InfoList.h"
#include "platform/dispatch/MainQueueObject.h"
#include "platform/install/StagedExecutable.h"
#include "platform/log/Log.h"
#include "platform/security/codesign/CodeSignature.h"
#include "platform/services/ServiceManager.h"
#include "platform/session/UserIdentity.h"
#include "scanning/EngineUnit.h"
#include "xpc/HelperToolProtocol.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <string>
#include <utility>

namespace ov {

namespace {

namespace commands = protocols::helper_tool;

// How long the engine installer waits for the main queue to have stopped the scans.
constexpr auto kStopScansTimeLimit = std::chrono::seconds(10);
constexpr std::string_view kUpdaterNotSigned = "New helper tool updater is not signed properly";
constexpr mode_t kUpdaterMode = 0544;

Error updaterError(std::int64_t code, std::string reason)
{
    return Error{std::string(kUpdateHelperToolUpdaterErrorDomain), code, std::move(reason)};
}

Error updaterInstallFailed(const Error& cause)
{
    const std::int64_t status = cause.domain == kPosixErrorDomain ? cause.code : EIO;
    return updaterError(6, "Failed to install updated helper tool updater. Return code " + std::to_string(status));
}

struct UpdaterOutcome {
    bool installed = false;
    std::optional<Error> error;
};

// The installers' queue: copies `updater` as the caller, checks the copy, and puts it in place.
UpdaterOutcome installUpdater(const Paths& paths, const std::vector<TrustedSigner>& signers,
                              const protocols::Caller& caller, const std::filesystem::path& updater)
{
    // Each chain must be valid under one of the trusted anchors: the daemon's own first, then
    // the copy's.
    const auto anyChain = [&](const auto& chainUnder) {
        return std::any_of(signers.begin(), signers.end(), [&](const TrustedSigner& signer) {
            return signer.anchor && chainUnder(*signer.anchor).has_value();
        });
    };
    if (!anyChain([](const codesign::TrustAnchor& anchor) {
            return OVUtils::getCodesigningCertsForAppWithPID(::getpid(), anchor);
        })) {
        log::log("The helper tool's own signature is not valid");
        return {false, updaterError(4, std::string(kUpdaterNotSigned))};
    }
    const std::filesystem::path folder = paths.privilegedHelperTools();
    auto user = UserIdentity::forUid(caller.peer.uid);
    if (!user) {
        log::log("Failed to install updated helper updater - no user {}: {}", caller.peer.uid, user.error().reason);
        return {false, updaterInstallFailed(Error{std::string(kPosixErrorDomain), EPERM, user.error().reason})};
    }
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    // What is checked and installed is the copy: the caller's own file may change at any time.
    auto staged = install::StagedExecutable::stage(*user, updater, folder);
    if (!staged) {
        log::log("Failed to install updated helper updater - can't copy {}: {}", log::loggable(updater.string()),
                 staged.error().reason);
        return {false, updaterInstallFailed(staged.error())};
    }
    const std::filesystem::path& copy = staged->program();
    if (!anyChain([&](const codesign::TrustAnchor& anchor) {
            return OVUtils::getCodesigningCertsForItemAtURL(copy, anchor);
        })) {
        log::log("No valid signature on {}", log::loggable(updater.string()));
        return {false, updaterError(4, std::string(kUpdaterNotSigned))};
    }
    // Trusted when signed under one signer's anchor by that signer's team; a valid signature's
    // verdict (with its team) is the one logged otherwise.
    Dictionary result;
    for (const TrustedSigner& signer : signers) {
        if (!signer.anchor)
            continue;
        Dictionary verdict = OVUtils::checkSignatureForFileAtURL(copy, {signer.teamIdentifier}, *signer.anchor);
        const bool trusted = verdict.boolFor("Trusted").value_or(false);
        if (trusted || result.empty() || verdict.dictionaryFor("TeamInfo"))
            result = std::move(verdict);
        if (trusted)
            break;
    }
    if (!result.boolFor("Trusted").value_or(false)) {
        const Dictionary* team = result.dictionaryFor("TeamInfo");
        log::log("Sorry, we don't trust this new helper tool ({}; TeamID {})",
                 log::loggable(result.stringFor("ErrorText").value_or("")),
                 log::loggable(team ? team->stringFor("TeamID").value_or("") : std::string("none")));
        return {false, updaterError(5, std::string(kUpdaterNotSigned))};
    }
    // Only the updater replaces the updater: another signed program of the product (an older
    // helper daemon, say) would otherwise run where the updater runs, as root.
    const auto list = readInfoList(copy);
    const std::optional<std::string> identifier = list ? list->stringFor("CFBundleIdentifier") : std::nullopt;
    if (updater.filename() != kHelperToolUpdaterName || identifier != kHelperToolUpdaterName) {
        log::log("Sorry, {} ({}) is not the helper tool updater", log::loggable(updater.string()),
                 log::loggable(identifier.value_or("(null)")));
        return {false, updaterError(5, std::string(kUpdaterNotSigned))};
    }
    const Dictionary* teamInfo = result.dictionaryFor("TeamInfo");
    log::log("New helper tool is trusted - {}. Continue...",
             log::loggable(teamInfo ? teamInfo->stringFor("CommonName").value_or("") : ""));

    // Each step runs whatever the one before did; the reply judges the install and the socket's
    // start. A running updater ends; its socket starts the new program on the next connection.
    const std::string name(kHelperToolUpdaterName);
    services::DirectBackendOptions direct;
    direct.stateFolder = paths.runFolder();
    const auto manager = services::makeServiceManager(std::move(direct));
    if (auto stopped = manager->stopUnit({name + ".service", services::Unit::Scope::System, ""}); !services::isDoneOrUnmanaged(stopped))
        log::log("Stopping {}.service: {}", name, stopped.error().reason);
    auto placed = staged->install(name, kUpdaterMode);
    if (!placed)
        log::log("Failed to install updated helper updater with command - {}", placed.error().reason);
    auto started = manager->startUnit({name + ".socket", services::Unit::Scope::System, ""});
    if (!services::isDoneOrUnmanaged(started))
        log::log("Failed to install updated helper updater with command - starting {}.socket: {}", name,
                 started.error().reason);
    if (!placed)
        return {false, updaterInstallFailed(placed.error())};
    if (!services::isDoneOrUnmanaged(started))
        return {false, updaterInstallFailed(started.error())};
    return {true, std::nullopt};
}

}  // namespace

InstallerService::InstallerService(const ServiceContext& context, std::vector<TrustedSigner> codeSigners,
                                   EngineInstallSteps engine)
    : paths_(context.paths), relay_(context.relay), engine_(std::move(engine)), codeSigners_(std::move(codeSigners)),
      queue_(dispatch::SerialQueue::create("InstallerService"))
{
}

EngineInstallerHooks InstallerService::engineHooks() const
{
    EngineInstallerHooks hooks;
    hooks.stopScans = [scans = engine_.scans] {
        auto stopped = std::make_shared<std::promise<void>>();
        std::future<void> done = stopped->get_future();
        dispatch::mainQueue().async([scans, stopped] {
            if (const auto service = scans.lock())
                stopAllScansOf(*service);
            stopped->set_value();
        });
        if (done.wait_for(kStopScansTimeLimit) != std::future_status::ready)
            log::log("The scans were not stopped within {} s; the engine's processes are ended", kStopScansTimeLimit.count());
    };
    // The relay is the main queue's; it outlives the daemon object's connections and then sends nothing.
    hooks.keepAlive = [relay = relay_] {
        dispatch::mainQueue().async([relay] {
            relay->send(ClientEventKind::EngineInstallProgress, [](protocols::HelperRepliesProxy& client) {
                return client.updateProgressForDefsUpdateWithPercentDone(protocols::Number::real(0), "");
            });
        });
    };
    hooks.installed = [write = engine_.writeEngineExclusions] {
        if (write)
            dispatch::mainQueue().async([write] { write(); });
    };
    return hooks;
}

std::shared_ptr<InstallerService> makeInstallerService(const ServiceContext& context, DaemonCommandTable& table,
                                                       std::vector<TrustedSigner> codeSigners,
                                                       const EngineInstallSteps& engine)
{
    if (codeSigners.empty())
        codeSigners = {{&codesign::TrustAnchor::builtIn(), std::string(codesign::builtInTeamIdentifier())}};
    auto service = dispatch::makeMainQueueObject<InstallerService>(context, std::move(codeSigners), engine);
    using Service = InstallerService;
    table.bind<commands::kInstallScanningEngineFromURL, &Service::installScanningEngineFromURL>(
        service, CommandPolicy::codeRequirement());
    table.bind<commands::kUpdateHelperToolUpdater, &Service::updateHelperToolUpdater>(service,
                                                                                     CommandPolicy::codeRequirement());
    table.bind<commands::kInstallUIHelperFromURL, &Service::installUIHelperFromURL>(service,
                                                                                   CommandPolicy::codeRequirement());
    return service;
}

void InstallerService::installScanningEngineFromURL(const protocols::Caller& caller,
                                                    std::optional<std::filesystem::path> archive, bool keepExistingDB,
                                                    protocols::Reply<std::optional<Error>> reply)
{
    if (!archive) {
        log::log("Install called with no path to engine archive");
        reply.send(Error{std::string(kEngineInstallerErrorDomain), 9, "Install called with no path to engine archive"});
        return;
    }
    // The install copies as the caller, unpacks and waits for the engine's processes: on the
    // installers' queue. The task holds what it needs by value.
    queue_->async([paths = paths_, hooks = engineHooks(), limit = engine_.unpackTimeLimit, caller,
                   archive = std::move(*archive), keepExistingDB, reply = std::move(reply)]() mutable {
        auto user = UserIdentity::forUid(caller.peer.uid);
        if (!user) {
            log::log("Can't find scanning engine archive {} - no user {}", log::loggable(archive.string()), caller.peer.uid);
            reply.send(Error{std::string(kEngineInstallerErrorDomain), 4,
                             "Can't find scanning engine archive " + archive.string()});
            return;
        }
        EngineInstaller installer(paths, std::move(hooks), limit, makeEngineServiceManager(paths));
        reply.send(installer.install(*user, archive, keepExistingDB));
    });
}

void InstallerService::updateHelperToolUpdater(const protocols::Caller& caller,
                                               std::optional<std::filesystem::path> updater,
                                               protocols::Reply<bool, std::optional<Error>> reply)
{
    if (!updater) {
        log::log("Failed to install updated helper tool updater - no URL supplied");
        reply.send(false, updaterError(8, "Install called with no path to helper tool updater"));
        return;
    }
    // The copy as the caller waits for a child process: off the connection's queue. The task
    // holds what it needs by value, and the queue runs what it holds after the service is gone.
    queue_->async([paths = paths_, signers = codeSigners_, caller, updater = std::move(*updater),
                   reply = std::move(reply)]() mutable {
        UpdaterOutcome outcome = installUpdater(paths, signers, caller, updater);
        reply.send(outcome.installed, std::move(outcome.error));
    });
}

void InstallerService::installUIHelperFromURL(const protocols::Caller& caller,
                                              std::optional<std::filesystem::path> application,
                                              std::optional<std::filesystem::path> launchAgentPlist,
                                              protocols::Reply<std::optional<Error>> reply)
{
    if (!application || !launchAgentPlist) {
        reply.send(Error{std::string(kUIHelperInstallerErrorDomain), 13, "Install called with no path to UI Helper app"});
        return;
    }
    // The look a second after the install is a timer on the same queue, so no thread waits for
    // it; the queue is held by the task that runs on it and by nothing that waits.
    queue_->async([queue = queue_, installer = UIHelperInstaller(paths_, codeSigners_), caller,
                   application = std::move(*application), jobFile = std::move(*launchAgentPlist),
                   reply = std::move(reply)]() mutable {
        if (auto failed = installer.install(caller, application, jobFile)) {
            reply.send(std::move(*failed));
            return;
        }
        dispatch::after(std::chrono::seconds(1), *queue,
                        [installer = std::move(installer), reply = std::move(reply)]() mutable {
                            reply.send(installer.lookForInstalledAgent());
                        });
    });
}

}  // namespace ov
