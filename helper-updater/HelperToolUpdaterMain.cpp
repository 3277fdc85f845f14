// OrvantaHelperToolUpdater: the root daemon that replaces the installed helper daemon.
//
//   OrvantaHelperToolUpdater               as the systemd service: serves the socket its socket unit hands over
//   OrvantaHelperToolUpdater --foreground  without systemd: binds <root>/run/orvanta/OrvantaHelperToolUpdater itself
//
// Every location is under $ORVANTA_ROOT (default "/"); the output goes to
// <root>/var/lib/orvanta/Logs/Orvanta-helperupdater.log. The daemon's unit is stopped and started
// with systemctl where systemd runs that root, else by no one (the direct backend).
//
// A test build (ORVANTA_TRUSTS_TEST_SIGNING, never a release build) also accepts callers signed by
// the test programs' chain, and says so in its log at every start.
#include "helper-updater/HelperToolUpdater.h"
#include "platform/bundle/InfoList.h"
#include "platform/log/Log.h"
#include "platform/log/Rotation.h"
#include "platform/security/codesign/CodeSignature.h"

#ifdef ORVANTA_TRUSTS_TEST_SIGNING
#include "OrvantaTestSigningAnchor.h"
#endif

#include <cstdio>
#include <string_view>

int main(int argc, char** argv)
{
    const bool foreground = argc == 2 && std::string_view(argv[1]) == "--foreground";
    if (argc > 2 || (argc == 2 && !foreground)) {
        std::fputs("usage: OrvantaHelperToolUpdater [--foreground]\n", stderr);
        return 2;
    }
    const ov::Paths& paths = ov::Paths::system();
    const std::filesystem::path logFile = paths.logs() / "Orvanta-helperupdater.log";

    ov::log::rotateThenRedirectOutput(logFile, "helper tool updater");

    ov::HelperToolUpdaterOptions options;
    options.paths = paths;
    options.bindSocket = foreground;
    options.version = ov::mainInfoList().stringFor("CFBundleVersion").value_or("");
    options.serviceManager = ov::services::isSystemdRunning(paths.root() / "run")
                                 ? ov::services::makeSystemctlServiceManager()
                                 : ov::services::makeDirectServiceManager();
#ifdef ORVANTA_TRUSTS_TEST_SIGNING
    // Kept until the process ends: the requirement refers to it.
    static const auto testAnchor = ov::codesign::TrustAnchor::fromPEM(ov::buildkeys::kTestSigningAnchorPEM);
    if (!testAnchor) {
        ov::log::log("The test signing anchor does not parse: {}", testAnchor.error().reason);
        return 1;
    }
    ov::log::log("This is a test build: callers signed by the test chain ({}) are trusted",
                 ov::buildkeys::kTestTeamIdentifier);
    options.clientRequirement.signers = {
        {&ov::codesign::TrustAnchor::builtIn(), std::string(ov::codesign::builtInTeamIdentifier())},
        {&*testAnchor, ov::buildkeys::kTestTeamIdentifier}};
#endif
    // The object stays until the process ends: queues and timers refer to it.
    auto* updater = new ov::HelperToolUpdater(std::move(options));
    return updater->run();
}
