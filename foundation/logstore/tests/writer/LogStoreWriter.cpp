// A writer for the scan-log store's crash test: saves scans in a loop on the main queue and, after
// each save has returned, prints "<scan ID> <update ID>" on its own line. Each save holds a scan
// event and a definitions update inserted together, so a reader can tell a half-written save.
//
// Usage: ov-logstore-writer STORE COUNT
#include "foundation/logstore/OVLogger.h"
#include "platform/dispatch/Dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s STORE COUNT\n", argv[0]);
        return 64;
    }
    ov::OVLoggerOptions options;
    options.storeFile = argv[1];
    options.readOnly = false;
    auto logger = ov::OVLogger::create(std::move(options));
    if (!logger->hasStore())
        return 2;
    const long count = std::strtol(argv[2], nullptr, 10);

    long done = 0;
    std::function<void()> step = [&] {
        auto scanID = logger->insertScanEventForItem("/home/ann/Documents", "3.5 (9317)", false);
        auto updateID = logger->insertDefsUpdateEventWithExistingDBVersionString("27000");
        logger->updateScanEvent(scanID, 1, 3);  // saves both inserts and this change
        ov::dispatch::mainQueue().async([&, scanID, updateID] {
            if (logger->lastSaveError()) {
                std::fprintf(stderr, "save failed: %s\n", logger->lastSaveError()->reason.c_str());
                std::exit(3);
            }
            std::printf("%lld %lld\n", static_cast<long long>(scanID), static_cast<long long>(updateID));
            std::fflush(stdout);
            if (++done == count)
                ov::dispatch::stopMainLoop();
            else
                step();
        });
    };
    ov::dispatch::mainQueue().async([&] { step(); });
    ov::dispatch::runMainLoop();
    return 0;
}
