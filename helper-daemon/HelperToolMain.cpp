// OrvantaHelperTool: the privileged helper daemon.
//
//   OrvantaHelperTool               as the systemd service: serves the socket its socket unit hands over
//   OrvantaHelperTool --foreground  without systemd: binds <root>/run/orvanta/OrvantaHelperTool itself
//
// Either way every location is under $ORVANTA_ROOT (default "/"), and the output goes to
// <root>/var/lib/orvanta/Logs/Orvanta-helper.log.
//
// A test build (ORVANTA_TRUSTS_TEST_SIGNING, never a release build) also accepts clients signed by
// the test programs' chain, and says so in its log at every start.
#include "helper-daemon/ClamdExclusions.h"
#include "helper-daemon/DaemonServices.h"
#include "helper-daemon/HelperTool.h"
#include "helper-daemon/ReportService.h"
#include "helper-daemon/StartupService.h"
#include "platform/bundle/InfoList.h"
#include "platform/log/Log.h"
#include "platform/log/Rotation.h"
#include "platform/security/codesign/CodeSignature.h"

#ifdef ORVANTA_TRUSTS_TEST_SIGNING
#include "OrvantaTestSigningAnchor.h"
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#ifndef ORVANTA_ADMIN_GROUP
#define ORVANTA_ADMIN_GROUP "sudo"
#endif
// The report endpoints (build settings); empty: that report is not sent.
#ifndef OV_DETECTION_ANALYTICS_URL
#define OV_DETECTION_ANALYTICS_URL ""
#endif
#ifndef OV_EMAIL_ALERT_URL
#define OV_EMAIL_ALERT_URL ""
#endif

int main(int argc, char** argv)
{
    const bool foreground = argc == 2 && std::string_view(argv[1]) == "--foreground";
    if (argc > 2 || (argc == 2 && !foreground)) {
        std::fputs("usage: OrvantaHelperTool [--foreground]\n", stderr);
        return 2;
    }
    const ov::Paths& paths = ov::Paths::system();
    const std::filesystem::path logFile = paths.logs() / "Orvanta-helper.log";

    ov::log::rotateThenRedirectOutput(logFile, "helper tool");

    ov::HelperToolOptions options;
    options.paths = paths;
    options.listenerSource = foreground ? ov::ListenerSource::BindSocket : ov::ListenerSource::Systemd;
    options.adminGroup = ORVANTA_ADMIN_GROUP;
    options.versionAndBuild = ov::mainInfoList().stringFor("OrvantaVersionAndBuild").value_or("");
    options.hooks.configureSchedules = [](ov::HelperTool& tool) { ov::configureSchedulesOf(tool.scheduleService()); };
    ov::ReportService::installHooks(
        options.hooks, ov::ReportService::create(ov::ReportServiceOptions::forRoot(
                           paths, options.versionAndBuild, {OV_DETECTION_ANALYTICS_URL, OV_EMAIL_ALERT_URL})));
    // The engine daemon's exclusions follow the users' scan settings (at the start and after every
    // settings write, on the main queue).
    options.hooks.writeEngineExclusions = [paths](ov::HelperTool&) {
        ov::ClamdExclusions(paths).configureClamdExclusions();
    };
    options.hooks.configureVigrel = [](ov::HelperTool& tool) { ov::configureVigrelOf(tool.vigrelControlService()); };
    std::chrono::milliseconds configureDelay = ov::kStartConfiguringVigrelDelay;
#ifdef ORVANTA_TRUSTS_TEST_SIGNING
    // A test build takes the console user from ORVANTA_TEST_CONSOLE_USER when it is set ("" for
    // nobody), as its tests have no desktop session.
    if (const char* console = std::getenv("ORVANTA_TEST_CONSOLE_USER")) {
        options.consoleUserName = [name = std::string(console)]() -> std::optional<std::string> {
            if (name.empty())
                return std::nullopt;
            return name;
        };
        ov::log::log("This test build takes the console user from ORVANTA_TEST_CONSOLE_USER");
    }
    // A test build waits ORVANTA_TEST_CONFIGURE_DELAY_MS before it configures the schedules and the
    // monitor after a continuation, when that is set, so its tests need not wait 10 seconds.
    if (const char* delay = std::getenv("ORVANTA_TEST_CONFIGURE_DELAY_MS")) {
        configureDelay = std::chrono::milliseconds(std::strtoul(delay, nullptr, 10));
        ov::log::log("This test build configures the schedules and the monitor {} ms after a continuation",
                     configureDelay.count());
    }
    // A test build gives the engine installer's unpack ORVANTA_TEST_ENGINE_UNPACK_LIMIT_MS, when that
    // is set, so its tests need not wait 30 seconds for the time limit.
    if (const char* limit = std::getenv("ORVANTA_TEST_ENGINE_UNPACK_LIMIT_MS")) {
        options.engineUnpackTimeLimit = std::chrono::milliseconds(std::strtoul(limit, nullptr, 10));
        ov::log::log("This test build gives the engine's unpack {} ms", options.engineUnpackTimeLimit.count());
    }
    // Kept until the process ends: the acceptance refers to it.
    static const auto testAnchor = ov::codesign::TrustAnchor::fromPEM(ov::buildkeys::kTestSigningAnchorPEM);
    if (!testAnchor) {
        ov::log::log("The test signing anchor does not parse: {}", testAnchor.error().reason);
        return 1;
    }
    ov::log::log("This is a test build: clients signed by the test chain ({}) are trusted",
                 ov::buildkeys::kTestTeamIdentifier);
    ov::ClientRequirement requirement;
    requirement.signers = {{&ov::codesign::TrustAnchor::builtIn(), std::string(ov::codesign::builtInTeamIdentifier())},
                           {&*testAnchor, ov::buildkeys::kTestTeamIdentifier}};
    options.codeSigners = requirement.signers;
    options.acceptance = std::make_unique<ov::SignedClientAcceptance>(
        ov::mainInfoList().stringFor("CFBundleVersion").value_or("(null)"), std::move(requirement));
#endif
    ov::StartupService::installHooks(options.hooks, std::make_shared<ov::StartupService>(paths, configureDelay));
    auto tool = ov::HelperTool::create(std::move(options));
    const int status = tool->run();
    // The object stays: connection queues and timers still refer to it while the process ends.
    (void)tool.release();
    return status;
}
