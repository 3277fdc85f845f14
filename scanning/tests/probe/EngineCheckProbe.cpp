// The engine checker's tests run this program as another user: it checks the engine installation
// under a root, as a desktop program of that user would, and prints the outcome.
//
//   orvanta-engine-check-probe <root> <bundled engine version text>
//
// Prints one line "engineFound=N dbNeedsUpdated=N engineNeedsUpdated=N engineNeedsRepaired=N
// versionString=<text>" once "Engine Check Complete" has been posted; the
// checker's log goes to standard error. Exits 0, or 1 when no outcome came within a minute.
#include "platform/dispatch/Dispatch.h"
#include "platform/notifications/NotificationCenter.h"
#include "scanning/OVEngineChecker.h"

#include <chrono>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: orvanta-engine-check-probe <root> <bundled engine version>\n", stderr);
        return 2;
    }
    ov::NotificationCenter center;
    int notifications = 0;
    auto observation = center.addObserver(std::string(ov::kEngineCheckCompleteNotification),
                                          [&](const ov::Dictionary&) { ++notifications; });
    ov::OVEngineCheckerOptions options;
    options.paths = ov::Paths(argv[1]);
    options.bundledEngineVersion = argv[2];
    options.notificationCenter = &center;
    ov::OVEngineChecker checker(std::move(options));
    checker.startCheck();
    if (!ov::dispatch::runMainUntil([&] { return notifications > 0; }, std::chrono::minutes(1)))
        return 1;
    std::printf("engineFound=%d dbNeedsUpdated=%d engineNeedsUpdated=%d engineNeedsRepaired=%d versionString=%s\n",
                checker.engineFound(), checker.dbNeedsUpdated(), checker.engineNeedsUpdated(),
                checker.engineNeedsRepaired(), checker.versionString().c_str());
    return 0;
}
