// The IPC transport against D-Bus on this machine, side by side in one run (alternating pairs,
// medians, see testsupport/PairedRuns.h):
//   - one warm round trip from one client: a call with a string reply to a service in this
//     process, the caller waiting for the answer, against org.freedesktop.DBus.GetId through
//     sd-bus on a private dbus-daemon (the call goes to the broker, which answers it);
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

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <latch>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ov::xpc;
using ov::testing::BenchCleanup;
using ov::testing::PrivateBus;
using Clock = std::chrono::steady_clock;

inline constexpr auto kVersion = method("getVersionWithReply:").withReply(kString);

constexpr int kCallsPerSample = 2000;
constexpr auto kThroughputSample = std::chrono::milliseconds(500);
constexpr int kClients = 8;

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
    bool call()
    {
        bool done = false;
        bool ok = false;
        connection_->call(kVersion, {}, [&](ov::Expected<WireArray> reply) {
            std::lock_guard lock(mutex_);
            ok = reply.has_value();
            done = true;
            answered_.notify_one();
        });
        std::unique_lock lock(mutex_);
        answered_.wait(lock, [&] { return done; });
        return ok;
    }

private:
    std::unique_ptr<Connection> connection_;
    std::mutex mutex_;
    std::condition_variable answered_;
};

// Processor time of this process and of another one, in seconds.
double ownProcessorSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double processorSecondsOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto closing = stat.rfind(')');
    if (closing == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(closing + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; fields >> field && index <= 15; ++index) {
        if (index == 14 || index == 15)
            ticks += std::stod(field);  // utime, stime
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

template <class Call>
double microsecondsPerCall(Call&& call)
{
    const auto start = Clock::now();
    for (int i = 0; i < kCallsPerSample; ++i) {
        if (!call())
            fail("a call failed");
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kCallsPerSample;
}

// Calls per second of `clients` threads calling in a loop for one sample's time.
template <class Client>
double callsPerSecond(std::vector<std::unique_ptr<Client>>& clients, bool (*call)(Client&))
{
    std::latch ready(static_cast<std::ptrdiff_t>(clients.size()) + 1);
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (auto& client : clients) {
        threads.emplace_back([&, client = client.get()] {
            ready.arrive_and_wait();
            long made = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (!call(*client)) {
                    failed = true;
                    break;
                }
                ++made;
            }
            calls += made;
        });
    }
    ready.arrive_and_wait();
    const auto start = Clock::now();
    std::this_thread::sleep_for(kThroughputSample);  // the sample's length
    stop = true;
    for (auto& thread : threads)
        thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed)
        fail("a call failed");
    return static_cast<double>(calls.load()) / seconds;
}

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

        const auto roundTrips = ov::testing::runPairs(
            pairs, [&] { return microsecondsPerCall([&] { return anchorClient->getId(); }); },
            [&] { return microsecondsPerCall([&] { return ownClient->call(); }); });
        ov::testing::printPaired("one warm round trip, 1 client", "us", roundTrips, "goal <= 1.0");

        const auto processorTime = ov::testing::runPairs(
            pairs,
            [&] {
                const double before = ownProcessorSeconds() + processorSecondsOf(bus->pid());
                (void)microsecondsPerCall([&] { return anchorClient->getId(); });
                return (ownProcessorSeconds() + processorSecondsOf(bus->pid()) - before) * 1e6 / kCallsPerSample;
            },
            [&] {
                const double before = ownProcessorSeconds();
                (void)microsecondsPerCall([&] { return ownClient->call(); });
                return (ownProcessorSeconds() - before) * 1e6 / kCallsPerSample;
            });
        ov::testing::printPaired("processor time of one round trip (all processes)", "us", processorTime,
                                 "lower is better");

        std::vector<std::unique_ptr<PrivateBus::Client>> anchorClients;
        std::vector<std::unique_ptr<Caller>> ownClients;
        for (int i = 0; i < kClients; ++i) {
            anchorClients.push_back(bus->connect());
            ownClients.push_back(std::make_unique<Caller>(service.socket()));
            if (!anchorClients.back() || !anchorClients.back()->getId() || !ownClients.back()->call())
                fail("a client could not connect");
        }
        const auto throughput = ov::testing::runPairs(
            pairs,
            [&] { return callsPerSecond<PrivateBus::Client>(anchorClients, [](PrivateBus::Client& c) { return c.getId(); }); },
            [&] { return callsPerSecond<Caller>(ownClients, [](Caller& c) { return c.call(); }); });
        ov::testing::printPaired("throughput, 8 clients", "calls/s", throughput, "goal >= 1.0");
    }
    bus.reset();
    BenchCleanup::finish();
    return 0;
}
