// The helper daemon under load, in two parts.
//
// Round trips of getVersionWithReply: against the real daemon program on an installation laid out
// as a real one (the engine, the product's database and signed definitions), side by side in one run
// with the anchor, org.freedesktop.DBus.GetId through sd-bus on a private dbus-daemon (alternating
// pairs, medians, see testsupport/PairedRuns.h): one client waiting for each answer on a condition
// variable, the same client making each call from the previous one's reply handler, the processor
// time of a call in both processes (this one and the daemon, or the bus), and eight clients on
// their own connections and threads calling in a loop.
//
// Then the daemon at rest: a fresh daemon with no client against the engine daemon (clamd with the
// test signatures), both idle for the same time, side by side: wake-ups a second (context switches
// of all their threads) and processor time.
//
// Then the delivery of progress call-backs, every 0.2 seconds and then as fast as they can be
// sent, to three client programs while a fourth is stopped with SIGSTOP (a daemon object in this
// process, a benchmark of the benchmark library).
//
// Run by hand from the build folder:
//
//   bench/ov_bench_daemon [--pairs=N (default 15)] [--idle-seconds=N (default 60, 0 skips)]
//                         [benchmark library flags]
//
// The daemon's test build and the client programs are found beside this one in the build folder:
// like them, the benchmark is signed by the test chain, which only a test build of the daemon
// trusts. Everything it starts and makes (daemons, client programs, the bus, their private roots)
// is gone when it ends, also when it fails.
#include "OrvantaTestSigningAnchor.h"
#include "helper-daemon/ClientRelay.h"
#include "helper-daemon/ConnectionAcceptance.h"
#include "helper-daemon/HelperTool.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/dispatch/Timer.h"
#include "platform/files/TempFolder.h"
#include "platform/process/LineSplitter.h"
#include "platform/process/Process.h"
#include "platform/security/codesign/CodeSignature.h"
#include "platform/xpc/Connection.h"
#include "scanning/EngineInstallation.h"
#include "testsupport/BenchCleanup.h"
#include "testsupport/EngineFixture.h"
#include "testsupport/PairedRuns.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/RoundTripCaller.h"
#include "testsupport/SignedDefinitions.h"
#include "xpc/HelperToolProtocol.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace {

using namespace ov;
using ov::testing::BenchCleanup;
using ov::testing::PrivateBus;
using Clock = std::chrono::steady_clock;

int gPairs = 15;
int gIdleSeconds = 60;
// The root of the daemon object that the progress benchmark runs in this process.
std::filesystem::path gProgressRoot;
constexpr int kCallsPerSample = 2000;
constexpr auto kThroughputSample = std::chrono::milliseconds(500);
constexpr std::size_t kClients = 8;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "ov_bench_daemon: %s\n", what.c_str());
    std::exit(1);
}

std::filesystem::path buildFolder()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

std::uint64_t monotonicNanoseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

std::vector<std::string> environmentWithRoot(const std::filesystem::path& root, std::vector<std::string> extra = {})
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        if (!std::string_view(*entry).starts_with("ORVANTA_ROOT="))
            environment.emplace_back(*entry);
    }
    environment.push_back("ORVANTA_ROOT=" + root.string());
    environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-system-bus").string());
    for (std::string& entry : extra)
        environment.push_back(std::move(entry));
    return environment;
}

std::filesystem::path makeRoot(std::string_view prefix)
{
    auto root = makePrivateTempFolder(prefix);
    if (!root)
        fail("cannot make a temporary root: " + root.error().reason);
    BenchCleanup::removeAtEnd(*root);
    std::filesystem::create_directories(*root / "var/lib/orvanta/Logs");
    return *root;
}

// A child program; its output lines go to `onLine` on a queue of its own.
class Child {
public:
    Child(std::filesystem::path program, std::vector<std::string> arguments, const std::filesystem::path& root,
          std::function<void(std::string_view)> onLine, std::vector<std::string> environment = {})
        : queue_(dispatch::SerialQueue::create("bench child")), onLine_(std::move(onLine))
    {
        process::LaunchSpec spec;
        spec.program = std::move(program);
        spec.arguments = std::move(arguments);
        spec.environment = environmentWithRoot(root, std::move(environment));
        process::ProcessCallbacks callbacks;
        callbacks.onStandardOutput = [this](std::span<const std::uint8_t> bytes) {
            splitter_.feed(bytes, [this](std::string_view line) { onLine_(line); });
        };
        callbacks.onStandardError = [](std::span<const std::uint8_t> bytes) {
            (void)!::write(STDERR_FILENO, bytes.data(), bytes.size());
        };
        callbacks.onExit = [name = spec.program.filename().string()](process::Termination termination) {
            if (!termination.exited || termination.exitCode != 0)
                std::fprintf(stderr, "%s ended (exit %d, signal %d)\n", name.c_str(), termination.exitCode, termination.signal);
        };
        const std::string name = spec.program.string();
        auto launched = process::Process::launch(std::move(spec), std::move(callbacks), *queue_, *queue_);
        if (!launched)
            fail("cannot start " + name + ": " + launched.error().reason);
        process_ = std::move(*launched);
        BenchCleanup::killAtEnd(process_->pid());
    }
    ~Child()
    {
        if (process_->isRunning()) {
            (void)process_->resume();
            process_->kill();
        }
    }
    process::Process& process() { return *process_; }

private:
    std::unique_ptr<dispatch::SerialQueue> queue_;
    std::function<void(std::string_view)> onLine_;
    process::LineSplitter splitter_;
    std::unique_ptr<process::Process> process_;
};

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(20))
{
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a benchmark's polling, not a test
    }
    return true;
}

// ---- round trips against the daemon program ----

// An installation under `root` as a real one has it, so that getVersion reads what it reads there:
// the engine laid out (its version.txt), a signature container as the product's database (its
// header) and the definitions file enciphered and signed with the build's development keys (its
// signature checked, the file deciphered and parsed).
void layOutInstallation(const std::filesystem::path& root)
{
    const Paths paths(root);
    if (auto laidOut = layOutEngineInstallation(EngineInstallation(paths), {ORVANTA_BENCH_ENGINE_LAUNCHER, "1.4.6"});
        !laidOut)
        fail("cannot lay out the engine: " + laidOut.error().reason);
    ov::testing::ContainerSpec container;
    container.files = {{"Orvanta.ndb", ov::testing::ndbText(ov::testing::defaultTestSignatures())}};
    container.version = 62;
    ov::testing::buildSignatureContainer(paths.engineDatabases(), container);
    const std::filesystem::path work = root / "definitions-work";
    std::filesystem::create_directories(work);
    if (!daemon_test::writeSignedDefinitions(OVDefinitionsFile::builtIn(paths), {{"Version", Value(std::int64_t{27000})}},
                                             work))
        fail("the build has no development keys to sign definitions with");
    std::filesystem::remove_all(work);
}

// The daemon program in foreground mode under a private root, ended and its root removed when
// the object goes. With an installation, the daemon's configuring of the schedules and the
// monitor (which a continuation starts after a delay) is put off past the run, so that only the
// calls measured run in it.
class DaemonProgram {
public:
    enum class Root { Bare, Installed };
    explicit DaemonProgram(Root kind = Root::Bare) : root_(makeRoot("ovbench"))
    {
        std::vector<std::string> environment;
        if (kind == Root::Installed) {
            layOutInstallation(root_);
            environment.push_back("ORVANTA_TEST_CONFIGURE_DELAY_MS=86400000");
        }
        daemon_ = std::make_unique<Child>(buildFolder() / "helper-daemon/test-build/OrvantaHelperTool",
                                          std::vector<std::string>{"--foreground"}, root_, [](std::string_view) {},
                                          std::move(environment));
        const auto log = root_ / "var/lib/orvanta/Logs/Orvanta-helper.log";
        if (!waitUntil([&] {
                std::error_code error;
                return std::filesystem::file_size(log, error) > 0 && std::filesystem::exists(socket(), error);
            }))
            fail("the daemon did not start");
    }
    ~DaemonProgram()
    {
        daemon_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    std::filesystem::path socket() const { return root_ / "run/orvanta/OrvantaHelperTool"; }
    pid_t pid() const { return daemon_->process().pid(); }

private:
    std::filesystem::path root_;
    std::unique_ptr<Child> daemon_;
};

// A connection to the daemon whose caller waits for each answer on its own thread, as the
// product's synchronous callers do (Connection::callAndWait), or chains asynchronous calls.
class VersionCaller {
public:
    explicit VersionCaller(const std::filesystem::path& socket) : connection_(xpc::Connection::connect(socket))
    {
        connection_->resume();
    }
    bool call()
    {
        return connection_->callAndWait(protocols::helper_tool::kGetVersion, {}, std::chrono::seconds(30)).has_value();
    }
    bool chain(int count) { return calls_.chain(count); }
    // One call whose answer is kept in `text`.
    bool versionText(std::string& text)
    {
        ov::testing::RoundTripCaller caller([&](std::function<void(bool)> answered) {
            protocols::HelperToolProxy(*connection_).getVersion(
                [&text, answered = std::move(answered)](Expected<std::tuple<std::string>> answer) {
                    if (answer)
                        text = std::get<0>(*answer);
                    answered(answer.has_value());
                });
        });
        return caller.call();
    }

private:
    std::unique_ptr<xpc::Connection> connection_;
    ov::testing::RoundTripCaller calls_{[this](std::function<void(bool)> answered) {
        protocols::HelperToolProxy(*connection_).getVersion(
            [answered = std::move(answered)](Expected<std::tuple<std::string>> answer) {
                answered(answer.has_value());
            });
    }};
};

void compareRoundTrips()
{
    auto bus = PrivateBus::start();
    if (!bus)
        fail("cannot start the private bus");
    DaemonProgram daemon(DaemonProgram::Root::Installed);
    auto anchorClient = bus->connect();
    auto ownClient = std::make_unique<VersionCaller>(daemon.socket());
    if (!anchorClient || !anchorClient->getId() || !ownClient->call())
        fail("the first calls failed");
    std::string version;
    if (!ownClient->versionText(version) || version.find("/1.4.6 27000.62") == std::string::npos)
        fail("the daemon does not read the installation: getVersion answered \"" + version + "\"");
    const auto anchorCall = [&] { return anchorClient->getId(); };
    const auto single = ov::testing::runPairs(
        gPairs, [&] { return ov::testing::microsecondsPerCall(kCallsPerSample, anchorCall); },
        [&] { return ov::testing::microsecondsPerCall(kCallsPerSample, [&] { return ownClient->call(); }); });
    ov::testing::printPaired("daemon getVersion, 1 client waiting", "us", single, "goal <= 1.2");
    const auto chained = ov::testing::runPairs(
        gPairs, [&] { return ov::testing::microsecondsPerCall(kCallsPerSample, anchorCall); },
        [&] {
            const auto start = Clock::now();
            if (!ownClient->chain(kCallsPerSample))
                fail("a call failed");
            return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kCallsPerSample;
        });
    ov::testing::printPaired("daemon getVersion, 1 client calling from its reply handler", "us", chained, "goal <= 1.2");
    const auto processorTime = ov::testing::runPairs(
        gPairs,
        [&] {
            const double before = ov::testing::ownProcessorSeconds() + ov::testing::processorSecondsOf(bus->pid());
            (void)ov::testing::microsecondsPerCall(kCallsPerSample, anchorCall);
            return (ov::testing::ownProcessorSeconds() + ov::testing::processorSecondsOf(bus->pid()) - before) * 1e6 /
                   kCallsPerSample;
        },
        [&] {
            const double before = ov::testing::ownProcessorSeconds() + ov::testing::processorSecondsOf(daemon.pid());
            (void)ov::testing::microsecondsPerCall(kCallsPerSample, [&] { return ownClient->call(); });
            return (ov::testing::ownProcessorSeconds() + ov::testing::processorSecondsOf(daemon.pid()) - before) * 1e6 /
                   kCallsPerSample;
        });
    ov::testing::printPaired("processor time of one getVersion (both processes)", "us", processorTime, "lower is better");

    std::vector<std::unique_ptr<PrivateBus::Client>> anchorClients;
    std::vector<std::unique_ptr<VersionCaller>> ownClients;
    for (std::size_t i = 0; i < kClients; ++i) {
        anchorClients.push_back(bus->connect());
        ownClients.push_back(std::make_unique<VersionCaller>(daemon.socket()));
        if (!anchorClients.back() || !anchorClients.back()->getId() || !ownClients.back()->call())
            fail("a client could not connect");
    }
    const auto throughput = ov::testing::runPairs(
        gPairs,
        [&] {
            return ov::testing::callsPerSecond(kClients, kThroughputSample,
                                           [&](std::size_t client) { return anchorClients[client]->getId(); });
        },
        [&] {
            return ov::testing::callsPerSecond(kClients, kThroughputSample,
                                           [&](std::size_t client) { return ownClients[client]->call(); });
        });
    ov::testing::printPaired("daemon throughput, 8 clients", "calls/s", throughput, "goal >= 1.0");
}

// ---- at rest ----

struct Rest {
    std::uint64_t switches = 0;  // of every thread, voluntary and not
    double processorSeconds = 0;
};

Rest restOf(pid_t pid)
{
    Rest rest;
    rest.processorSeconds = ov::testing::processorSecondsOf(pid);
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                rest.switches += std::stoull(line.substr(line.find(':') + 1));
        }
    }
    return rest;
}

void compareAtRest()
{
    ov::testing::EngineFixture engine([](const std::filesystem::path& root) {
        const auto laidOut = layOutEngineInstallation(EngineInstallation(Paths(root)), {ORVANTA_BENCH_ENGINE_LAUNCHER, "1.4.6"});
        if (!laidOut)
            fail(laidOut.error().reason);
    });
    engine.startClamd();
    DaemonProgram daemon;
    // Both past their start-up before the watch begins.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const Rest anchorBefore = restOf(engine.clamdPid());
    const Rest ownBefore = restOf(daemon.pid());
    std::this_thread::sleep_for(std::chrono::seconds(gIdleSeconds));  // the time watched
    const Rest anchorAfter = restOf(engine.clamdPid());
    const Rest ownAfter = restOf(daemon.pid());
    const auto perSecond = [](const Rest& before, const Rest& after) {
        return static_cast<double>(after.switches - before.switches) / gIdleSeconds;
    };
    const auto milliseconds = [](const Rest& before, const Rest& after) {
        return (after.processorSeconds - before.processorSeconds) * 1000;
    };
    std::printf("idle daemon, no client, no scan, %d s: anchor (clamd) %.1f wake-ups/s, %.0f ms of processor time; "
                "own %.1f wake-ups/s, %.0f ms (goal: 0 wake-ups)\n",
                gIdleSeconds, perSecond(anchorBefore, anchorAfter), milliseconds(anchorBefore, anchorAfter),
                perSecond(ownBefore, ownAfter), milliseconds(ownBefore, ownAfter));
    std::fflush(stdout);
    engine.stopClamd();
}

// ---- progress call-backs to four clients, one of them stopped ----

struct Receiver {
    std::mutex mutex;
    std::map<std::int64_t, std::uint64_t> received;  // tick -> receive time
};

// The benchmark's body, on a thread of its own while the daemon object's main queue runs on the
// benchmark's thread.
void driveProgress(benchmark::State& state, HelperTool* daemon, const std::filesystem::path& root);

void BM_ProgressWhileOneClientIsStopped(benchmark::State& state)
{
    const std::filesystem::path root = makeRoot("ovbenchp");
    gProgressRoot = root;
    // The client programs are signed by the test chain, as this benchmark is: the daemon object
    // trusts that chain as the daemon's test build does.
    static const auto testAnchor = codesign::TrustAnchor::fromPEM(buildkeys::kTestSigningAnchorPEM);
    if (!testAnchor) {
        state.SkipWithError("the test signing anchor does not parse");
        return;
    }
    ClientRequirement requirement;
    requirement.signers = {{&*testAnchor, buildkeys::kTestTeamIdentifier}};
    HelperToolOptions options;
    options.paths = Paths(root);
    options.versionAndBuild = "3.5(9317)";
    options.acceptance = std::make_unique<SignedClientAcceptance>("9317", std::move(requirement));
    // The daemon object runs where a daemon's main runs it: on the main thread, the one that made it,
    // which is this one. The body drives it from another thread and stops its main loop at the end.
    // The object is kept until the process ends (its connections' queues refer to it).
    auto tool = HelperTool::create(std::move(options));
    HelperTool* daemon = tool.get();
    (void)tool.release();
    std::thread driver([&state, daemon, &root] {
        driveProgress(state, daemon, root);
        dispatch::stopMainLoop();
    });
    // It returns when the driver stops its main loop, or at once if it cannot listen (the driver
    // then finds no socket and says so).
    (void)daemon->run();
    driver.join();
}

void driveProgress(benchmark::State& state, HelperTool* daemon, const std::filesystem::path& root)
{
    const auto socket = root / "run/orvanta/OrvantaHelperTool";
    // A client connects once, at its start: the daemon must be listening by then.
    if (!waitUntil([&] {
            std::error_code error;
            return std::filesystem::is_socket(socket, error);
        })) {
        state.SkipWithError("the daemon did not listen");
        return;
    }

    Receiver receivers[4];
    std::map<std::int64_t, std::uint64_t> sentAt;
    std::mutex sentMutex;
    auto lineHandler = [](Receiver& receiver) {
        return [&receiver](std::string_view line) {
            // "callback updateProgressForDefsUpdateWithPercentDone:andMessage: <percent> tick-<n> t=<ns>"
            const auto tick = line.find("tick-");
            const auto time = line.find(" t=");
            if (tick == std::string_view::npos || time == std::string_view::npos)
                return;
            const auto number = std::strtoll(std::string(line.substr(tick + 5, time - tick - 5)).c_str(), nullptr, 10);
            const auto at = std::strtoull(std::string(line.substr(time + 3)).c_str(), nullptr, 10);
            std::lock_guard lock(receiver.mutex);
            receiver.received[number] = at;
        };
    };
    const auto clients = buildFolder() / "helper-daemon/clients";
    Child app(clients / "Orvanta", {"--socket", socket.string(), "version"}, root, lineHandler(receivers[0]));
    Child agent(clients / "Orvanta UI Helper", {"--socket", socket.string(), "version"}, root, lineHandler(receivers[1]));
    Child commandLine(clients / "Quarn", {"--socket", socket.string(), "--satellite", "no", "version"}, root, lineHandler(receivers[2]));
    Child satellite(clients / "Quarn", {"--socket", socket.string(), "--satellite", "yes", "version"}, root, lineHandler(receivers[3]));
    auto allStored = [&] {
        bool stored = true;
        dispatch::syncMain([&] {
            for (ClientKind kind : kStoredClientKinds)
                stored = stored && daemon->storedConnection(kind) != nullptr;
        });
        return stored;
    };
    if (!waitUntil(allStored)) {
        state.SkipWithError("the four clients were not all stored");
        return;
    }
    (void)satellite.process().suspend();

    std::vector<double> sendMicroseconds;
    auto sendTick = [&](std::int64_t tick) {
        dispatch::mainQueue().async([&, tick] {
            const auto start = Clock::now();
            {
                std::lock_guard lock(sentMutex);
                sentAt[tick] = monotonicNanoseconds();
            }
            // Definitions progress goes to all four kinds.
            daemon->relay().send(ClientEventKind::DefsUpdateProgress, [tick](protocols::HelperRepliesProxy& client) {
                return client.updateProgressForDefsUpdateWithPercentDone(protocols::Number::integer(tick % 101),
                                                                         "tick-" + std::to_string(tick));
            });
            sendMicroseconds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        });
    };

    constexpr std::int64_t kTimedTicks = 25;  // 5 seconds at 0.2 s
    constexpr std::int64_t kFloodTicks = 20000;
    for (auto _ : state) {
        std::atomic<std::int64_t> next{0};
        auto timer = dispatch::Timer::repeating(dispatch::globalQueue(), std::chrono::milliseconds(200),
                                                std::chrono::seconds(1), [&] {
                                                    const auto tick = next++;
                                                    if (tick < kTimedTicks)
                                                        sendTick(tick);
                                                });
        auto threeHave = [&](std::int64_t count) {
            for (int i = 0; i < 3; ++i) {
                std::lock_guard lock(receivers[i].mutex);
                if (static_cast<std::int64_t>(receivers[i].received.size()) < count)
                    return false;
            }
            return true;
        };
        waitUntil([&] { return threeHave(kTimedTicks); }, std::chrono::seconds(30));
        timer.cancel();
        // Then as fast as the daemon can send, still with the fourth client stopped.
        for (std::int64_t tick = kTimedTicks; tick < kTimedTicks + kFloodTicks; ++tick)
            sendTick(tick);
        waitUntil([&] { return threeHave(kTimedTicks + kFloodTicks); }, std::chrono::seconds(60));
    }

    auto latencies = [&](Receiver& receiver, std::int64_t from, std::int64_t to) {
        std::vector<double> values;
        std::lock_guard lock(receiver.mutex);
        std::lock_guard sent(sentMutex);
        for (auto [tick, at] : receiver.received) {
            if (tick >= from && tick < to && sentAt.contains(tick))
                values.push_back(static_cast<double>(at - sentAt[tick]) / 1000.0);
        }
        std::sort(values.begin(), values.end());
        return values;
    };
    const char* names[] = {"app", "agent", "quarn"};
    for (int i = 0; i < 3; ++i) {
        auto timed = latencies(receivers[i], 0, kTimedTicks);
        auto flood = latencies(receivers[i], kTimedTicks, kTimedTicks + kFloodTicks);
        state.counters[std::string(names[i]) + "_timed_received"] = static_cast<double>(timed.size());
        state.counters[std::string(names[i]) + "_timed_p50_us"] = timed.empty() ? -1 : timed[timed.size() / 2];
        state.counters[std::string(names[i]) + "_timed_max_us"] = timed.empty() ? -1 : timed.back();
        state.counters[std::string(names[i]) + "_flood_received"] = static_cast<double>(flood.size());
        state.counters[std::string(names[i]) + "_flood_p50_us"] = flood.empty() ? -1 : flood[flood.size() / 2];
    }
    {
        std::lock_guard lock(receivers[3].mutex);
        state.counters["stopped_received"] = static_cast<double>(receivers[3].received.size());
    }
    dispatch::syncMain([&] {
        std::sort(sendMicroseconds.begin(), sendMicroseconds.end());
        state.counters["send_to_four_p50_us"] = sendMicroseconds.empty() ? -1 : sendMicroseconds[sendMicroseconds.size() / 2];
        state.counters["send_to_four_max_us"] = sendMicroseconds.empty() ? -1 : sendMicroseconds.back();
        state.counters["stopped_still_stored"] = daemon->storedConnection(ClientKind::QuarnSatellite) ? 1 : 0;
    });
}
BENCHMARK(BM_ProgressWhileOneClientIsStopped)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    BenchCleanup::start();
    // --pairs is this program's own flag; the rest go to the benchmark library.
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strncmp(argv[i], "--pairs=", 8) == 0) {
            if (const int pairs = std::atoi(argv[i] + 8); pairs > 0)
                gPairs = pairs;
            continue;
        }
        if (i > 0 && std::strncmp(argv[i], "--idle-seconds=", 15) == 0) {
            gIdleSeconds = std::max(0, std::atoi(argv[i] + 15));
            continue;
        }
        arguments.push_back(argv[i]);
    }
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data()))
        return 1;
    compareRoundTrips();
    if (gIdleSeconds > 0)
        compareAtRest();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!gProgressRoot.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(gProgressRoot, ignored);
    }
    BenchCleanup::finish();
    return 0;
}
