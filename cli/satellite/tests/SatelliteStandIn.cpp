// A satellite for the tests that run the real daemon: a program named "Quarn" (with the command
// line's bundle identifier, signed by the test chain) that does what the command line does in
// satellite mode and nothing else. It connects to the daemon, says YES when asked whether it is the
// satellite, forwards the daemon's ends of system scans and definitions updates to an
// OVSatelliteServer, and carries out the console's startScan and startUpdate through the daemon.
// The console's address and CA file are the global settings under $ORVANTA_ROOT.
//
//   Quarn --socket PATH [--retry-ms N]
//
// Lines on standard output: "version <text>" once connected, "asked satellite",
// "update answered <status>", "scan request sent", "defsUpdateFailed", "interrupted", "invalidated".
#include "cli/satellite/OVSatelliteServer.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/xpc/Connection.h"
#include "xpc/HelperRepliesProtocol.h"
#include "xpc/HelperToolProtocol.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace ov;
using namespace ov::protocols;

void printLine(const std::string& line)
{
    const std::string text = line + "\n";
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

class StandIn final : public HelperRepliesProtocol, public cli::OVSatelliteServerDelegate {
public:
    xpc::Connection* connection = nullptr;
    cli::OVSatelliteServer* satellite = nullptr;

    // ---- the daemon's call-backs (the connection's queue) ----
    void determineIfSatellite(Reply<std::optional<Error>, bool> reply) override
    {
        printLine("asked satellite");
        reply.send(std::nullopt, true);
    }
    void systemScanFinishedWithResults(std::optional<Dictionary> results) override
    {
        satellite->systemScanFinishedWithResults(results.value_or(Dictionary{}));
    }
    void updateProgressForDefsUpdateWithPercentDone(Number percentDone, std::optional<std::string> message) override
    {
        satellite->updateProgressForDefsUpdateWithPercentDone(percentDone, message);
    }
    void defsUpdateFinishedWithResult(std::uint64_t result) override { satellite->defsUpdateFinishedWithResult(result); }
    void defsUpdateFailed() override { printLine("defsUpdateFailed"); }

    // ---- the console's requests (main queue) ----
    void doUpdateDefsShouldRemoveExistingDB(bool removeExistingDB) override
    {
        HelperToolProxy(*connection).updateVirusDefsRemoveOldDefsFirst(
            removeExistingDB, [](Expected<std::tuple<std::optional<Error>, std::uint64_t, std::string>> answer) {
                printLine(answer ? "update answered " + std::to_string(std::get<1>(*answer))
                                 : "update answered error " + answer.error().reason);
            });
    }
    void doQuickScanWithReply(QuickScanReply reply) override
    {
        auto sent = HelperToolProxy(*connection).runSystemScanFromCallerApp("Command Line Tool");
        printLine("scan request sent");
        reply(std::nullopt, true);
        if (!sent)
            reply(sent.error(), false);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    // Before anything else, as every client of the daemon does.
    (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    std::string socket;
    long retryMilliseconds = 30000;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--socket")
            socket = argv[i + 1];
        else if (option == "--retry-ms")
            retryMilliseconds = std::strtol(argv[i + 1], nullptr, 10);
    }
    if (socket.empty()) {
        std::fputs("usage: Quarn --socket PATH [--retry-ms N]\n", stderr);
        return 2;
    }

    StandIn standIn;
    cli::OVSatelliteServerOptions options;
    options.retryDelay = std::chrono::milliseconds(retryMilliseconds);
    cli::OVSatelliteServer satellite(standIn, std::move(options));
    standIn.satellite = &satellite;

    xpc::ConnectionOptions connectionOptions;
    connectionOptions.queue = &dispatch::mainQueue();
    auto connection = xpc::Connection::connect(socket, connectionOptions);
    standIn.connection = connection.get();
    connection->setExports(exportHelperRepliesProtocol(standIn));
    connection->setInterruptionHandler([] { printLine("interrupted"); });
    connection->setInvalidationHandler([] { printLine("invalidated"); });
    connection->resume();
    HelperToolProxy(*connection).getVersion([](Expected<std::tuple<std::string>> version) {
        printLine(version ? "version " + std::get<0>(*version) : "error " + version.error().reason);
    });
    if (!satellite.runSatelliteServer())
        return 1;
    dispatch::runMainLoop();
    return 0;
}
