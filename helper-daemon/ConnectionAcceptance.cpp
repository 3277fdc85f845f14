#include "helper-daemon/ConnectionAcceptance.h"

#include "platform/bundle/InfoList.h"
#include "platform/log/Log.h"
#include "platform/security/codesign/CodeSignature.h"
#include "platform/security/codesign/ProcessHandle.h"
#include "platform/security/codesign/RuntimeIntegrity.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

namespace ov {
namespace {

// The second try. The task of the other platform's API is the process itself here; its check
// is the full one, flags included: without them a traced or preloaded caller would pass here.
bool taskCheck(const xpc::PeerIdentity& peer, const ClientRequirement& requirement)
{
    auto process = codesign::ProcessHandle::open(peer.pid, peer.startTime);
    if (!process) {
        log::log("can't create secure task ref");
        return false;
    }
    auto status = codesign::codeSigningStatus(*process);
    if (!status || (status->flags & codesign::kCodeSigningRequiredFlags) != codesign::kCodeSigningRequiredFlags) {
        log::log("Sorry, we don't trust this client");
        return false;
    }
    return satisfiesClientRequirement(*process, requirement);
}

// The target of the process's executable link, read through its pinned /proc folder.
std::filesystem::path executableLinkOf(const codesign::ProcessHandle& process)
{
    char buffer[PATH_MAX];
    const ssize_t length = ::readlinkat(process.directoryFd(), "exe", buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer)
        return {};
    return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(length)));
}

// The info list of the file the process runs: the one its signature covers.
std::optional<Dictionary> infoListOf(const codesign::ProcessHandle& process)
{
    const int fd = ::openat(process.directoryFd(), "exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    auto list = readInfoListFromFd(fd);
    ::close(fd);
    if (!list)
        return std::nullopt;
    return std::move(*list);
}

}  // namespace

std::string clientNameOfExecutable(const std::filesystem::path& executable)
{
    std::string name = executable.filename().string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (name.ends_with(kDeleted))
        name.resize(name.size() - kDeleted.size());
    return name;
}

std::string clientNameOf(const xpc::PeerIdentity& peer)
{
    return clientNameOfExecutable(peer.executable);
}

std::optional<std::string_view> bundleIdentifierForKind(ClientKind kind)
{
    switch (kind) {
    case ClientKind::MainApp:
        return OV_MAIN_APP_BUNDLE_IDENTIFIER;
    case ClientKind::MenuItem:
        return OV_UI_HELPER_BUNDLE_IDENTIFIER;
    case ClientKind::CommandLine:
    case ClientKind::QuarnSatellite:
        return OV_QUARN_BUNDLE_IDENTIFIER;
    case ClientKind::Diagnostics:
        return OV_DIAGNOSTICS_BUNDLE_IDENTIFIER;
    case ClientKind::Unknown:
        return std::nullopt;
    }
    return std::nullopt;
}

bool isTooOldClientBuild(const std::optional<std::string>& build)
{
    const int value = build ? buildNumberOf(*build) : 0;
    return value != 0 && value < kLowestAcceptedClientBuild;
}

AcceptanceVerdict evaluateClient(const xpc::PeerIdentity& peer, std::string_view daemonBuild,
                                 const ClientRequirement& requirement)
{
    // A peer whose start time could not be read at accept is already gone: open() then refuses it.
    auto process = codesign::ProcessHandle::open(peer.pid, peer.startTime);
    bool trusted = false;
    if (!process) {
        log::log("SecCodeCopyGuestWithAttributes failed {}", 526);
    } else {
        trusted = checkCodesigningFlags(*process, requirement);
    }
    if (!trusted) {
        log::log("Codesign check failed. Let's try again.");
        if (!taskCheck(peer, requirement))
            return {};
        process = codesign::ProcessHandle::open(peer.pid, peer.startTime);
        if (!process)
            return {};
    }
    std::string name = clientNameOfExecutable(executableLinkOf(*process));
    const std::optional<Dictionary> infoList = infoListOf(*process);
    const std::optional<std::string> build = infoList ? infoList->stringFor("CFBundleVersion") : std::nullopt;
    log::log("PHT Version: {} Caller Version {}", daemonBuild, build.value_or("(null)"));
    if (isTooOldClientBuild(build)) {
        log::log("Sorry, this client is too old to connect");
        return {};
    }
    // The kind is told by the name, which anyone may give a copy of any signed program: the
    // signed info list must say that the program is that kind's.
    const ClientKind kind = clientKindForName(name);
    const std::optional<std::string> identifier = infoList ? infoList->stringFor("CFBundleIdentifier") : std::nullopt;
    if (const auto expected = bundleIdentifierForKind(kind); expected && identifier != *expected) {
        log::log("Sorry, the bundle identifier {} is not that of {}", log::loggable(identifier.value_or("(null)")),
                 log::loggable(name));
        return {};
    }
    auto shared = std::make_shared<const codesign::ProcessHandle>(std::move(*process));
    return AcceptanceVerdict{true, kind, std::move(name), std::move(shared)};
}

SignedClientAcceptance::SignedClientAcceptance(std::string daemonBuild, ClientRequirement requirement,
                                               dispatch::Queue* workQueue)
    : daemonBuild_(std::move(daemonBuild)), requirement_(std::move(requirement)),
      workQueue_(workQueue ? workQueue : &dispatch::globalQueue())
{
}

void SignedClientAcceptance::decide(const xpc::PeerIdentity& peer, xpc::Connection&, Decided decided)
{
    // The daemon's acceptance lives as long as the daemon object, which lives as long as the
    // process. The verdict goes back to the main queue.
    auto shared = std::make_shared<Decided>(std::move(decided));
    workQueue_->async([this, peer, shared] {
        AcceptanceVerdict verdict = evaluateClient(peer, daemonBuild_, requirement_);
        dispatch::mainQueue().async([shared, verdict = std::move(verdict)]() mutable { (*shared)(std::move(verdict)); });
    });
}

}  // namespace ov
