// OrvantaHelperTool: the privileged helper daemon.
//
//   OrvantaHelperTool               as the systemd service: serves the socket its socket unit hands over
//   OrvantaHelperTool --foreground  without systemd: binds <root>/run/orvanta/OrvantaHelperTool itself
//
// Either way every location is under $ORVANTA_ROOT (default "/"), and the output goes to
// <root>/var/lib/orvanta/Logs/Orvanta-helper.log.
#include "helper-daemon/HelperTool.h"
#include "platform/bundle/InfoList.h"
#include "platform/log/Log.h"
#include "platform/log/Rotation.h"

#include <unistd.h>

#include <cstdio>
#include <string_view>

#ifndef ORVANTA_ADMIN_GROUP
#define ORVANTA_ADMIN_GROUP "sudo"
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

    // Neither the rotation nor the redirection can stop the start.
    ov::log::log("Rotating log files {}…", logFile.string());
    ov::log::RotationRule rule;
    rule.file = logFile;
    rule.owner = ::getuid();
    rule.group = ::getgid();
    (void)ov::log::rotateIfNeeded(rule);
    ov::log::log("All helper tool console output now going to {}", logFile.string());
    (void)ov::log::redirectOutputToFile(logFile);

    ov::HelperToolOptions options;
    options.paths = paths;
    options.listenerSource = foreground ? ov::ListenerSource::BindSocket : ov::ListenerSource::Systemd;
    options.adminGroup = ORVANTA_ADMIN_GROUP;
    options.versionAndBuild = ov::mainInfoList().stringFor("OrvantaVersionAndBuild").value_or("");
    auto tool = ov::HelperTool::create(std::move(options));
    const int status = tool->run();
    // The object stays: connection queues and timers still refer to it while the process ends.
    (void)tool.release();
    return status;
}
