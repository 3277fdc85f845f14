// A client of the helper daemon for its tests and benchmark, built under the executable names the
// daemon tells apart ("Quarn", "Orvanta", "Orvanta UI Helper"). It connects, serves the call-backs
// by printing one line each to standard output, runs the actions named on its command line in
// order and then stays connected until it is killed.
//
//   <client> --socket PATH [--satellite yes|no|silent] [ACTION...]
//   ACTION: version (prints "version <text>"), quit (sends quitHelperTool)
//
// Lines: "asked satellite", "callback <selector> [values] t=<monotonic ns>", "version <text>",
// "error <reason>", "interrupted", "invalidated".
#include "platform/dispatch/Dispatch.h"
#include "platform/xpc/Connection.h"
#include "xpc/HelperRepliesProtocol.h"
#include "xpc/HelperToolProtocol.h"

#include <fmt/format.h>

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <string>
#include <string_view>

namespace {

using namespace ov;
using namespace ov::protocols;

void printLine(const std::string& line)
{
    const std::string text = line + "\n";
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

std::uint64_t monotonicNanoseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

void printCallback(std::string_view selector, const std::string& values = {})
{
    printLine(fmt::format("callback {}{}{} t={}", selector, values.empty() ? "" : " ", values, monotonicNanoseconds()));
}

class Client : public HelperRepliesProtocol {
public:
    std::string satellite = "no";

    void loggerDidSaveDBCalledFromHelperTool() override { printCallback("loggerDidSaveDBCalledFromHelperTool"); }
    void updateProgressWithPercentDone(std::int64_t percent, std::string scanID) override
    {
        printCallback("updateProgressWithPercentDone:forScan:", fmt::format("{} {}", percent, scanID));
    }
    void updateProgressForDefsUpdateWithPercentDone(Number percent, std::optional<std::string> message) override
    {
        printCallback("updateProgressForDefsUpdateWithPercentDone:andMessage:",
                      fmt::format("{} {}", percent.doubleValue(), message.value_or("(nil)")));
    }
    void defsUpdateFailed() override { printCallback("defsUpdateFailed"); }
    void determineIfSatellite(Reply<std::optional<ov::Error>, bool> reply) override
    {
        printLine("asked satellite");
        if (satellite == "silent") {
            parked_.push_back(std::move(reply));  // never answered while the client lives
            return;
        }
        reply.send(std::nullopt, satellite == "yes");
    }

private:
    std::deque<Reply<std::optional<ov::Error>, bool>> parked_;
};

}  // namespace

int main(int argc, char** argv)
{
    std::string socket;
    Client client;
    std::deque<std::string> actions;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--socket" && i + 1 < argc)
            socket = argv[++i];
        else if (argument == "--satellite" && i + 1 < argc)
            client.satellite = argv[++i];
        else
            actions.emplace_back(argument);
    }
    if (socket.empty()) {
        std::fputs("usage: client --socket PATH [--satellite yes|no|silent] [version|quit]...\n", stderr);
        return 2;
    }

    xpc::ConnectionOptions options;
    options.queue = &dispatch::mainQueue();
    auto connection = xpc::Connection::connect(socket, options);
    connection->setExports(exportHelperRepliesProtocol(client));
    connection->setInterruptionHandler([] { printLine("interrupted"); });
    connection->setInvalidationHandler([] { printLine("invalidated"); });
    connection->resume();
    HelperToolProxy daemon(*connection);

    // Runs the actions one after the other, each after the previous one's answer.
    std::function<void()> next = [&] {
        if (actions.empty())
            return;
        const std::string action = actions.front();
        actions.pop_front();
        if (action == "version") {
            daemon.getVersion([&](Expected<std::tuple<std::string>> version) {
                printLine(version ? "version " + std::get<0>(*version) : "error " + version.error().reason);
                next();
            });
        } else if (action == "quit") {
            auto sent = daemon.quitHelperTool();
            printLine(sent ? "sent quit" : "error " + sent.error().reason);
            next();
        } else {
            printLine("error unknown action " + action);
            next();
        }
    };
    dispatch::mainQueue().async([&] { next(); });
    dispatch::runMainLoop();
    return 0;
}
