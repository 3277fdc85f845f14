/*
 * Serves update requests for a privileged helper program and replaces it on disk once a copy of
 * the offered file has passed signature, identity and build checks. run() opens the listener and
 * drives the main queue; accept() parks a new connection while its peer is checked on the global
 * queue, and serve() then drops it or opens it to the protocol. updateHelperTool() hands the work
 * to the serial update queue, where install() produces the Outcome that becomes the reply. The
 * connection map and the quit timer are handled on the main queue, while running_ is atomic
 * because requests count it up elsewhere.
 */
#include "helper-updater/HelperToolUpdater.h"

#include "platform/bundle/InfoList.h"
#include "platform/install/StagedExecutable.h"
#include "platform/log/Log.h"
#include "platform/security/codesign/CodeSignature.h"
#include "platform/security/codesign/ProcessHandle.h"
#include "platform/session/UserIdentity.h"

#include <unistd.h>

#include <systemd/sd-daemon.h>

namespace ov {
namespace {

namespace updater = protocols::helper_tool_updater;

// Shared by codes 4 and 5, so a client can tell an invalid signature from an untrusted signer by
// the code alone.
constexpr std::string_view kNotSigned = "New helper tool is not signed properly";

Error updateError(std::int64_t code, std::string reason)
{
    return Error{std::string(kUpdateHelperToolErrorDomain), code, std::move(reason)};
}

// The status goes into the text only; the error's code stays 6. A status of 2 gives code 6 with
// "Return code 2".
Error installFailed(std::int64_t status)
{
    return updateError(6, "Failed to install updated helper tool. Return code " + std::to_string(status));
}

// Returns a reference to the argument itself or to the static list, so the argument must outlive
// the result. The result has at least one signer, which lets callers loop without an empty case.
const std::vector<TrustedSigner>& orBuiltIn(const std::vector<TrustedSigner>& signers)
{
    static const std::vector<TrustedSigner> builtIn = {
        {&codesign::TrustAnchor::builtIn(), std::string(codesign::builtInTeamIdentifier())}};
    return signers.empty() ? builtIn : signers;
}

// Declared ahead because the two overloads call each other for nested dictionaries.
std::string textOf(const Value& value);

std::string textOf(const Dictionary& dictionary)
{
    std::string text = "{";
    for (const auto& [key, value] : dictionary) {
        // The text starts as "{", so a size above 1 means an entry is already there and needs a
        // separator. A single false flag under "Trusted" comes out as "{Trusted = 0}".
        if (text.size() > 1)
            text += "; ";
        text += key + " = " + textOf(value);
    }
    return text + "}";
}

std::string textOf(const Value& value)
{
    if (const auto* text = value.asString())
        return *text;
    if (const auto* flag = value.asBool())
        return *flag ? "1" : "0";
    if (const auto* dictionary = value.asDictionary())
        return textOf(*dictionary);
    // Other value types are not spelled out, as this text only goes into a log line.
    return "?";
}

// The CFBundleVersion of an executable as a number; 0 when it has none.
int buildOf(const std::filesystem::path& executable)
{
    auto list = readInfoList(executable);
    if (!list)
        return 0;
    return buildNumberOf(list->stringFor("CFBundleVersion").value_or(""));
}

}  // namespace

// Works in two passes: the first finds an anchor under which the signature verifies, the second
// asks whether one signer matches by anchor and team together. A valid signature from the wrong
// team therefore still gets "TeamInfo", beside "Trusted" false and an "ErrorText".
Dictionary checkSignatureForFile(const std::filesystem::path& file, const std::vector<TrustedSigner>& signers)
{
    Dictionary result{{"Trusted", Value(false)}};
    std::optional<codesign::SigningInformation> information;
    Error failure;
    for (const TrustedSigner& signer : orBuiltIn(signers)) {
        auto verified = codesign::verifyFile(file, *signer.anchor);
        if (verified) {
            information = std::move(*verified);
            break;
        }
        // Overwritten on each round, so with several signers the error text describes the last one
        // tried.
        failure = verified.error();
    }
    if (!information) {
        const bool unsigned_ = failure.domain == codesign::kCodeSignErrorDomain &&
                               failure.code == static_cast<std::int64_t>(codesign::CodeSignErrorCode::NotSigned);
        result.set("ErrorText", Value(
            unsigned_ ? "Couldn't create static reference. Probably not signed at all. Error calling "
                        "SecStaticCodeCreateWithPath: " + std::to_string(failure.code) + " " + failure.reason
                      : "Signature not valid. " + std::to_string(failure.code) + " " + failure.reason));
        return result;
    }
    // Points into `information`, which must stay in place while `leaf` is used. The first
    // certificate is taken as the signing one.
    const codesign::Certificate* leaf = information->certificates.empty() ? nullptr : &information->certificates.front();
    Dictionary teamInfo{
        {"TeamID", Value(information->teamIdentifier.value_or("no team ID"))},
        {"CommonName", Value(leaf && leaf->subjectSummary ? *leaf->subjectSummary : std::string("No common name"))}};
    bool trusted = false;
    for (const TrustedSigner& signer : orBuiltIn(signers)) {
        // The signature verified against some anchor; it must also be this signer's.
        auto verified = codesign::verifyFile(file, *signer.anchor);
        // Both halves must hold for the same signer: one signer's anchor combined with another
        // signer's team does not count.
        if (verified && codesign::satisfiesRequirement(*verified, signer.teamIdentifier)) {
            trusted = true;
            break;
        }
    }
    result.set("Trusted", Value(trusted));
    if (!trusted)
        result.set("ErrorText", Value(std::string("Item is valid, but not trusted")));
    result.set("TeamInfo", Value(std::move(teamInfo)));
    return result;
}

// options_ is declared before helperToolSigners_ and so is initialised first; the signers are read
// from the member because the parameter has been moved from by then.
HelperToolUpdater::HelperToolUpdater(HelperToolUpdaterOptions options)
    : options_(std::move(options)), helperToolSigners_(orBuiltIn(options_.helperToolSigners)),
      updateQueue_(dispatch::SerialQueue::createOnThreadOfItsOwn("HelperToolUpdater.update"))
{
    if (!options_.serviceManager)
        options_.serviceManager = services::makeServiceManager();
}

HelperToolUpdater::~HelperToolUpdater() = default;

// Returns 1 both when listening fails and when the main loop ends without quit(), so 0 stands for
// a deliberate exit.
int HelperToolUpdater::run()
{
    const std::filesystem::path socket = options_.paths.serviceSocket(updater::kServiceName);
    xpc::ListenerOptions listenerOptions;
    // accept() changes connections_ and nextConnectionID_ without a lock, which relies on the main
    // queue.
    listenerOptions.queue = &dispatch::mainQueue();
    auto handler = [this](std::unique_ptr<xpc::Connection> connection) { accept(std::move(connection)); };
    auto listener = options_.bindSocket ? xpc::Listener::create(socket, std::move(handler), listenerOptions)
                                        : xpc::Listener::fromSystemd(socket, std::move(handler), listenerOptions);
    if (!listener) {
        log::log("Can't listen on {}: {}", socket.string(), listener.error().reason);
        return 1;
    }
    listener_ = std::move(*listener);
    log::log("Listening for clients on {}", socket.string());
    // Sent once the listener exists, so that a service waiting for readiness finds the socket
    // served. Without a notification socket in the environment the call does nothing.
    sd_notify(0, "READY=1");
    dispatch::runMainLoop();
    return quitting_ ? 0 : 1;
}

// Sets quitting_ before stopping the loop, because run() derives its exit code from it once the
// loop returns.
void HelperToolUpdater::quit()
{
    quitting_ = true;
    listener_.reset();
    connections_.clear();
    dispatch::stopMainLoop();
}

// Stores the connection without resuming it; that happens in serve(), after the peer check. The
// check carries the id instead of a pointer, since the connection may be gone by the time the
// answer arrives.
void HelperToolUpdater::accept(std::unique_ptr<xpc::Connection> connection)
{
    const std::uint64_t id = nextConnectionID_++;
    const xpc::PeerIdentity peer = connection->peer().value_or(xpc::PeerIdentity{});
    connections_.emplace(id, std::move(connection));
    // The check reads the caller's executable: off the main queue. The updater lives until the
    // process ends, so the check may refer to it.
    dispatch::globalQueue().async([this, id, peer] {
        bool trusted = false;
        // The start time goes with the pid because a pid alone can be reused by another process.
        // If the process can't be opened, `trusted` stays false and the connection is dropped.
        auto process = codesign::ProcessHandle::open(peer.pid, peer.startTime);
        if (!process)
            log::log("can't create secure task ref");
        else
            trusted = checkCodesigningFlags(*process, options_.clientRequirement);
        dispatch::mainQueue().async([this, id, trusted] { serve(id, trusted); });
    });
}

void HelperToolUpdater::serve(std::uint64_t id, bool trusted)
{
    // The entry is missing when quit() emptied the map while the check was under way.
    auto found = connections_.find(id);
    if (found == connections_.end())
        return;
    xpc::Connection& connection = *found->second;
    if (!trusted) {
        connection.invalidate();
        connections_.erase(found);
        return;
    }
    log::log("Client validation succeeded. Permit connection");
    // Exports and the invalidation handler are set before resume(), so the first message finds
    // them in place.
    connection.setExports(exportHelperToolUpdaterProtocol(*this, protocols::Caller{connection.peer().value_or(xpc::PeerIdentity{})}));
    connection.setInvalidationHandler([this, id] {
        // Erasing destroys the connection, so it is posted to the main queue instead of being done
        // inside the connection's own handler.
        dispatch::mainQueue().async([this, id] { connections_.erase(id); });
    });
    connection.resume();
}

void HelperToolUpdater::connectWithEndpoint(const protocols::Caller&, protocols::Reply<xpc::Endpoint> reply)
{
    reply.send(xpc::Endpoint{std::string(updater::kServiceName)});
}

void HelperToolUpdater::getVersion(const protocols::Caller&, protocols::Reply<std::string> reply)
{
    reply.send(options_.version);
}

void HelperToolUpdater::updateHelperTool(const protocols::Caller& caller,
                                         std::optional<std::filesystem::path> newHelperTool,
                                         protocols::Reply<bool, std::optional<ov::Error>> reply)
{
    // Counted before it is queued, so the exit timer never fires while it waits.
    running_.fetch_add(1);
    // The serial queue makes each request see the result of the one before: if build 4267 was just
    // installed, a waiting 4266 is refused with code 7. The reply is sent before updateEnded() is
    // queued, so the quit delay starts after the answer.
    updateQueue_->async([this, caller, newHelperTool = std::move(newHelperTool), reply = std::move(reply)]() mutable {
        Outcome outcome = install(caller, newHelperTool);
        reply.send(outcome.installed, std::move(outcome.error));
        dispatch::mainQueue().async([this] { updateEnded(); });
    });
}

void HelperToolUpdater::updateEnded()
{
    running_.fetch_sub(1);
    // Each finished update replaces the timer, and none is armed before the first. With an 11 s
    // delay, a reply at 0 s and a second update running from 5 s to 20 s, the timer at 11 s finds
    // running_ at 1 and does nothing; the one armed at 20 s quits at 31 s.
    quitTimer_ = dispatch::Timer::oneShot(dispatch::mainQueue(), options_.quitDelay, std::chrono::milliseconds(100), [this] {
        if (running_.load() == 0 && !quitting_) {
            log::log("No update for {} s: quitting", std::chrono::duration_cast<std::chrono::seconds>(options_.quitDelay).count());
            quit();
        }
    });
}

// Checks the running process, not a file, against the signers of the client requirement. One
// verifying anchor is enough; a signer without an anchor is skipped.
bool HelperToolUpdater::ownSignatureIsValid() const
{
    auto self = codesign::ProcessHandle::open(::getpid());
    if (!self)
        return false;
    const std::vector<TrustedSigner>& signers = orBuiltIn(options_.clientRequirement.signers);
    for (const TrustedSigner& signer : signers) {
        if (signer.anchor && codesign::verifyProcess(*self, *signer.anchor))
            return true;
    }
    return false;
}

// Runs on the update queue. Each refusal before stopUnit() returns with the daemon still running
// and its file unchanged, so new checks belong above that call.
HelperToolUpdater::Outcome HelperToolUpdater::install(const protocols::Caller& caller,
                                                      const std::optional<std::filesystem::path>& newHelperTool)
{
    if (!newHelperTool) {
        log::log("Failed to install updated helper with command - no URL supplied");
        return {false, updateError(8, "No new helper tool URL provided")};
    }
    if (!ownSignatureIsValid()) {
        log::log("The helper tool updater's own signature is not valid");
        return {false, updateError(4, std::string(kNotSigned))};
    }
    const std::filesystem::path folder = options_.paths.privilegedHelperTools();
    const std::filesystem::path installed = folder / std::string(kHelperToolName);

    // The copy, made with the caller's rights, is what is checked and installed: the caller's own
    // file may change at any time.
    auto user = UserIdentity::forUid(caller.peer.uid);
    if (!user) {
        log::log("Failed to install updated helper with command - no user {}: {}", caller.peer.uid, user.error().reason);
        return {false, installFailed(EPERM)};
    }
    // A failure here is not reported by itself; staging needs the folder and answers for it.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    auto staged = install::StagedExecutable::stage(*user, *newHelperTool, folder);
    if (!staged) {
        log::log("Failed to install updated helper with command - can't copy {}: {}", log::loggable(newHelperTool->string()),
                 staged.error().reason);
        // Only a POSIX error has a code that makes sense as an errno, so errors of other domains
        // are reported as EIO.
        return {false, installFailed(staged.error().domain == kPosixErrorDomain ? staged.error().code : EIO)};
    }
    const std::filesystem::path copy = staged->program();

    // Asks only for a valid signature under some anchor, which separates code 4 from code 5; the
    // team is compared in checkSignatureForFile() below.
    auto valid = [&] {
        for (const TrustedSigner& signer : helperToolSigners_)
            if (codesign::verifyFile(copy, *signer.anchor))
                return true;
        return false;
    };
    if (!valid()) {
        // Code 4 is answered without a log line of its own but for what was looked at.
        log::log("No valid signature on {}", log::loggable(newHelperTool->string()));
        return {false, updateError(4, std::string(kNotSigned))};
    }
    const Dictionary result = checkSignatureForFile(copy, helperToolSigners_);
    // A missing "Trusted" entry counts as untrusted.
    if (!result.boolFor("Trusted").value_or(false)) {
        log::log("Sorry, we don't trust this new helper tool ({})", log::loggable(textOf(result)));
        return {false, updateError(5, std::string(kNotSigned))};
    }
    // Only the helper daemon itself replaces the helper daemon: a signed program of another name
    // or identity would become the daemon otherwise.
    const auto list = readInfoList(copy);
    const std::optional<std::string> identifier = list ? list->stringFor("CFBundleIdentifier") : std::nullopt;
    // The name comes from the path the caller gave, the identifier from the checked copy. A copy
    // without an info list or identifier leaves `identifier` empty, which compares unequal and is
    // refused.
    if (newHelperTool->filename() != kHelperToolName || identifier != kHelperToolName) {
        log::log("Sorry, {} ({}) is not the helper tool", log::loggable(newHelperTool->string()),
                 log::loggable(identifier.value_or("(null)")));
        return {false, updateError(5, std::string(kNotSigned))};
    }
    const Dictionary* teamInfo = result.dictionaryFor("TeamInfo");
    log::log("New helper tool is trusted - {}. Continue...",
             log::loggable(teamInfo ? teamInfo->stringFor("CommonName").value_or("") : ""));

    const int installedBuild = buildOf(installed);
    const int newBuild = list ? buildNumberOf(list->stringFor("CFBundleVersion").value_or("")) : 0;
    // Only a lower build is refused: with 4265 installed, 4264 gets code 7, while 4265 again is
    // installed once more. An installed program that is absent or has no readable info list counts
    // as 0.
    if (newBuild < installedBuild) {
        log::log("Failed to install updated helper with command - not allowed to downgrade from {} to {}", installedBuild,
                 newBuild);
        return {false, updateError(
                           7, "New helper tool appears to be older than what's currently installed. Not allowed to downgrade.")};
    }

    // The daemon is stopped while its program changes, and started again whatever happened.
    const services::Unit unit{std::string(kHelperToolUnit), services::Unit::Scope::System, ""};
    // A failed stop is logged and the replacement goes on.
    if (auto stopped = options_.serviceManager->stopUnit(unit); !stopped)
        log::log("Stopping {}: {}", unit.name, stopped.error().reason);
    auto placed = staged->install(kHelperToolName, kHelperToolMode);
    if (!placed)
        log::log("Failed to install updated helper with command - {}", placed.error().reason);
    // Started before `placed` is examined, so that a failed replacement still brings the previous
    // daemon back up.
    auto started = options_.serviceManager->startUnit(unit);
    if (!started)
        log::log("Starting {}: {}", unit.name, started.error().reason);
    // The placement error is answered ahead of a start error when both occurred.
    if (!placed)
        return {false, installFailed(placed.error().domain == kPosixErrorDomain ? placed.error().code : EIO)};
    // At this point the new program is already in place, so code 6 from here reports a failed
    // start and not a kept old build.
    if (!services::isDoneOrUnmanaged(started))
        return {false, installFailed(started.error().code)};
    log::log("Installed helper tool build {} (was {})", newBuild, installedBuild);
    return {true, std::nullopt};
}

}  // namespace ov
