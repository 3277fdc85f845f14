// The IPC transport against D-Bus on this machine, side by side in one run (alternating pairs,
// medians, see testsupport/PairedRuns.h):
//   - one warm round trip from one client: a call with a string reply to a service in this
//     process, against org.freedesktop.DBus.GetId through sd-bus on a private dbus-daemon (the
//     call goes to the broker, which answers it), the caller waiting for each answer on a
//     condition variable (one more thread to wake than the anchor's blocking call), and again
//     with each call made by the previous one's reply handler, as an asynchronous client does;
//   - throughput of eight clients at once, each on its own connection and thread, calling in a
//     loop, against eight sd-bus connections doing the same;
//   - the processor time of one round trip: this process's (client and service) against this
//     process's plus the broker's, which does not depend on how loaded the machine is.
// Built with the project, run by hand:
//
//   ov_bench_xpc [pairs (default 15)]
//
// Everything it starts and makes (the bus, the sockets' folders) is gone when it ends, also when
// it fails.
#include "platform/xpc/Connection.h"
#include "platform/xpc/Listener.h"
#include "testsupport/BenchCleanup.h"
#include "testsupport/PairedRuns.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/RoundTripCaller.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace ov::xpc;
using ov::testing::BenchCleanup;
using ov::testing::callsPerSecond;
using ov::testing::microsecondsPerCall;
using ov::testing::ownProcessorSeconds;
using ov::testing::PrivateBus;
using ov::testing::processorSecondsOf;
using Clock = std::chrono::steady_clock;

inline constexpr auto kVersion = method("getVersionWithReply:").withReply(kString);

constexpr int kCallsPerSample = 2000;
constexpr auto kThroughputSample = std::chrono::milliseconds(500);
constexpr std::size_t kClients = 8;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "ov_bench_xpc: %s\n", what);
    std::exit(1);
}

// One service in this process for the whole run, in a private folder.
class Service {
public:
    Service()
    {
        char folder[] = "/tmp/ovbench.XXXXXX";
        if (!::mkdtemp(folder))
            fail("cannot make the service's folder");
        folder_ = folder;
        BenchCleanup::removeAtEnd(folder_);
        auto listener = Listener::create(folder_ / "service", [this](std::unique_ptr<Connection> connection) {
            Exports exports;
            exports.on(kVersion, [](IncomingCall call) { call.reply.send({"Orvanta 3.5(9317)/1.0.0 27000.1"}); });
            connection->setExports(std::move(exports));
            connection->resume();
            std::lock_guard lock(mutex_);
            connections_.push_back(std::move(connection));
        });
        if (!listener)
            fail(listener.error().reason.c_str());
        listener_ = std::move(*listener);
    }
    ~Service()
    {
        listener_.reset();
        {
            std::lock_guard lock(mutex_);
            connections_.clear();
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    std::filesystem::path socket() const { return folder_ / "service"; }

private:
    std::filesystem::path folder_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::unique_ptr<Listener> listener_;
};

// A client connection whose caller waits for each answer.
class Caller {
public:
    explicit Caller(const std::filesystem::path& socket) : connection_(Connection::connect(socket))
    {
        connection_->resume();
    }
    // The caller waits on its own thread (Connection::callAndWait).
    bool call() { return connection_->callAndWait(kVersion, {}, std::chrono::seconds(30)).has_value(); }
    bool chain(int count) { return calls_.chain(count); }

private:
    std::unique_ptr<Connection> connection_;
    ov::testing::RoundTripCaller calls_{[this](std::function<void(bool)> answered) {
        connection_->call(kVersion, {}, [answered = std::move(answered)](ov::Expected<WireArray> reply) {
            answered(reply.has_value());
        });
    }};
};

}  // namespace

int main(int argc, char** argv)
{
    BenchCleanup::start();
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    auto bus = PrivateBus::start();
    if (!bus)
        fail("cannot start the private bus");
    {
        Service service;
        auto anchorClient = bus->connect();
        auto ownClient = std::make_unique<Caller>(service.socket());
        if (!anchorClient || !anchorClient->getId() || !ownClient->call())
            fail("the first calls failed");

        const auto anchorCall = [&] { return anchorClient->getId(); };
        const auto ownCall = [&] { return ownClient->call(); };
        const auto roundTrips = ov::testing::runPairs(
            pairs, [&] { return microsecondsPerCall(kCallsPerSample, anchorCall); },
            [&] { return microsecondsPerCall(kCallsPerSample, ownCall); });
        ov::testing::printPaired("one warm round trip, 1 client waiting", "us", roundTrips, "goal <= 1.0");

        const auto chained = ov::testing::runPairs(
            pairs, [&] { return microsecondsPerCall(kCallsPerSample, anchorCall); },
            [&] {
                const auto start = Clock::now();
                if (!ownClient->chain(kCallsPerSample))
                    fail("a call failed");
                return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kCallsPerSample;
            });
        ov::testing::printPaired("one warm round trip, 1 client calling from its reply handler", "us", chained,
                                 "goal <= 1.0");

        const auto processorTime = ov::testing::runPairs(
            pairs,
            [&] {
                const double before = ownProcessorSeconds() + processorSecondsOf(bus->pid());
                (void)microsecondsPerCall(kCallsPerSample, anchorCall);
                return (ownProcessorSeconds() + processorSecondsOf(bus->pid()) - before) * 1e6 / kCallsPerSample;
            },
            [&] {
                const double before = ownProcessorSeconds();
                (void)microsecondsPerCall(kCallsPerSample, ownCall);
                return (ownProcessorSeconds() - before) * 1e6 / kCallsPerSample;
            });
        ov::testing::printPaired("processor time of one round trip (all processes)", "us", processorTime,
                                 "lower is better");

        std::vector<std::unique_ptr<PrivateBus::Client>> anchorClients;
        std::vector<std::unique_ptr<Caller>> ownClients;
        for (std::size_t i = 0; i < kClients; ++i) {
            anchorClients.push_back(bus->connect());
            ownClients.push_back(std::make_unique<Caller>(service.socket()));
            if (!anchorClients.back() || !anchorClients.back()->getId() || !ownClients.back()->call())
                fail("a client could not connect");
        }
        const auto throughput = ov::testing::runPairs(
            pairs,
            [&] {
                return callsPerSecond(kClients, kThroughputSample,
                                      [&](std::size_t client) { return anchorClients[client]->getId(); });
            },
            [&] {
                return callsPerSecond(kClients, kThroughputSample,
                                      [&](std::size_t client) { return ownClients[client]->call(); });
            });
        ov::testing::printPaired("throughput, 8 clients", "calls/s", throughput, "goal >= 1.0");
    }
    bus.reset();
    BenchCleanup::finish();
    return 0;
}
