// The satellite client against the test console on 127.0.0.1: how long after the console closes
// the connection the next one is open (with the retry delay at 0.1 s, so the figure is the delay
// beyond it), whether the satellite's memory stays flat over many reconnects, and how long a
// forwarded end of a system scan takes to reach the console as its scanComplete frame. The
// satellite runs as a child process of this program (the same program with --satellite-child), so
// its memory is its own. With --thirty-seconds it checks the retry delay as built: one attempt per
// 30 s (about two minutes). Run by hand from a Release build folder:
//
//   bench/ov_bench_satellite [--cycles=200] [--reconnects=1000] [--forwards=1000] [--thirty-seconds]
#include "cli/satellite/OVSatelliteServer.h"
#include "foundation/OVUtils.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/files/TempFolder.h"
#include "platform/process/LineSplitter.h"
#include "platform/process/Process.h"
#include "testsupport/ConsoleServer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace ov;
using Clock = std::chrono::steady_clock;
using testing::ConsoleServer;

class NoDelegate final : public cli::OVSatelliteServerDelegate {
public:
    void doUpdateDefsShouldRemoveExistingDB(bool) override {}
    void doQuickScanWithReply(QuickScanReply reply) override { reply(std::nullopt, true); }
};

// The satellite alone, under $ORVANTA_ROOT, until it is killed.
int runChild(long retryMilliseconds)
{
    NoDelegate delegate;
    cli::OVSatelliteServerOptions options;
    options.retryDelay = std::chrono::milliseconds(retryMilliseconds);
    cli::OVSatelliteServer satellite(delegate, std::move(options));
    if (!satellite.runSatelliteServer())
        return 1;
    dispatch::runMainLoop();
    return 0;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(60))
{
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // a benchmark's polling, not a test
    }
    return true;
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(values.size())));
    return values[std::min(values.size(), std::max<std::size_t>(rank, 1)) - 1];
}

void printDistribution(const char* what, const std::vector<double>& milliseconds)
{
    std::printf("%s over %zu: median %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms\n", what, milliseconds.size(),
                percentile(milliseconds, 0.5), percentile(milliseconds, 0.9), percentile(milliseconds, 0.99),
                percentile(milliseconds, 1.0));
}

double millisecondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The satellite child: its log lines (standard error) are kept with the time they arrived.
class SatelliteChild {
public:
    SatelliteChild(const std::filesystem::path& root, std::optional<long> retryMilliseconds)
        : queue_(dispatch::SerialQueue::create("bench satellite"))
    {
        process::LaunchSpec spec;
        spec.program = std::filesystem::read_symlink("/proc/self/exe");
        spec.arguments = {"--satellite-child", std::to_string(retryMilliseconds.value_or(-1))};
        for (char** entry = environ; *entry; ++entry) {
            if (!std::string_view(*entry).starts_with("ORVANTA_ROOT="))
                spec.environment.emplace_back(*entry);
        }
        spec.environment.push_back("ORVANTA_ROOT=" + root.string());
        process::ProcessCallbacks callbacks;
        callbacks.onStandardOutput = [](std::span<const std::uint8_t>) {};
        callbacks.onStandardError = [this](std::span<const std::uint8_t> bytes) {
            splitter_.feed(bytes, [this](std::string_view line) {
                std::lock_guard lock(mutex_);
                lines_.push_back({Clock::now(), std::string(line)});
            });
        };
        callbacks.onExit = [](process::Termination) {};
        auto launched = process::Process::launch(std::move(spec), std::move(callbacks), *queue_, *queue_);
        if (!launched) {
            std::fprintf(stderr, "cannot start the satellite: %s\n", launched.error().reason.c_str());
            std::exit(1);
        }
        process_ = std::move(*launched);
    }
    ~SatelliteChild() { process_->kill(); }

    // Resident memory in KiB (VmRSS).
    long residentKiB() const
    {
        std::ifstream status("/proc/" + std::to_string(process_->pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmRSS:"))
                return std::strtol(line.c_str() + 6, nullptr, 10);
        }
        return -1;
    }
    std::vector<Clock::time_point> linesWith(std::string_view text) const
    {
        std::lock_guard lock(mutex_);
        std::vector<Clock::time_point> found;
        for (const auto& [at, line] : lines_) {
            if (line.find(text) != std::string::npos)
                found.push_back(at);
        }
        return found;
    }

private:
    std::unique_ptr<dispatch::SerialQueue> queue_;
    process::LineSplitter splitter_;
    mutable std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, std::string>> lines_;
    std::unique_ptr<process::Process> process_;
};

// Closes the console's connection `cycles` times and returns, per cycle, the milliseconds from the
// close to the next accepted handshake.
std::vector<double> reconnect(ConsoleServer& console, int cycles)
{
    std::vector<double> delays;
    for (int i = 0; i < cycles; ++i) {
        const std::size_t before = console.handshakes().size();
        if (!waitUntil([&] { return console.isConnected(); })) {
            std::fprintf(stderr, "the satellite did not connect\n");
            std::exit(1);
        }
        const auto closed = Clock::now();
        console.close();
        if (!waitUntil([&] { return console.handshakes().size() > before; })) {
            std::fprintf(stderr, "the satellite did not come back after cycle %d\n", i);
            std::exit(1);
        }
        delays.push_back(millisecondsBetween(closed, console.handshakes()[before].at));
    }
    return delays;
}

std::optional<long> intOption(int argc, char** argv, std::string_view name)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.starts_with(name) && argument.size() > name.size() && argument[name.size()] == '=')
            return std::strtol(argv[i] + name.size() + 1, nullptr, 10);
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string_view(argv[1]) == "--satellite-child") {
        const long retry = std::strtol(argv[2], nullptr, 10);
        return runChild(retry < 0 ? 30000 : retry);
    }
    const int cycles = static_cast<int>(intOption(argc, argv, "--cycles").value_or(200));
    const int reconnects = static_cast<int>(intOption(argc, argv, "--reconnects").value_or(1000));
    const int forwards = static_cast<int>(intOption(argc, argv, "--forwards").value_or(1000));
    bool thirtySeconds = false;
    for (int i = 1; i < argc; ++i)
        thirtySeconds = thirtySeconds || std::string_view(argv[i]) == "--thirty-seconds";

    auto root = makePrivateTempFolder("ov-satellite-bench");
    if (!root) {
        std::fprintf(stderr, "cannot make a temporary root: %s\n", root.error().reason.c_str());
        return 1;
    }
    const Paths paths(*root);
    std::filesystem::create_directories(paths.settings());
    std::filesystem::create_directories(paths.logs());
    auto console = std::make_unique<ConsoleServer>();
    OVUtils::setGlobalPrefsValue(Value(console->address()), cli::kManagementConsoleURLKey, paths);
    OVUtils::setGlobalPrefsValue(Value(console->caFile().string()), cli::kManagementConsoleCAFileKey, paths);

    // The close to the next open connection, with the retry delay at 0.1 s.
    {
        SatelliteChild satellite(*root, 100);
        std::vector<double> extra;
        for (double delay : reconnect(*console, cycles))
            extra.push_back(delay - 100.0);
        printDistribution("reconnect beyond the 100 ms delay", extra);
    }

    // Memory over many reconnects (retry delay 1 ms), after a warm-up of 100.
    {
        SatelliteChild satellite(*root, 1);
        (void)reconnect(*console, 100);
        const long warm = satellite.residentKiB();
        (void)reconnect(*console, reconnects);
        const long after = satellite.residentKiB();
        std::printf("satellite resident memory: %ld KiB after 100 reconnects, %ld KiB after %d more (growth %ld KiB)\n",
                    warm, after, reconnects, after - warm);
    }

    // A forwarded end of a system scan to its scanComplete frame at the console, in this process.
    {
        // The satellite's log lines go to a file, as the program's would.
        const int log = ::open((*root / "satellite.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const int savedError = ::dup(STDERR_FILENO);
        ::dup2(log, STDERR_FILENO);
        ::close(log);
        NoDelegate delegate;
        cli::OVSatelliteServerOptions options;
        options.paths = paths;
        options.retryDelay = std::chrono::milliseconds(100);
        std::vector<double> latencies;
        {
            cli::OVSatelliteServer satellite(delegate, std::move(options));
            (void)satellite.runSatelliteServer();
            waitUntil([&] { return console->isConnected() && satellite.isConnectedForTesting(); });
            for (int i = 0; i < forwards; ++i) {
                const std::size_t before = console->messageArrivals().size();
                const auto sent = Clock::now();
                satellite.systemScanFinishedWithResults(i % 2 ? Dictionary{} : Dictionary{{"LoggerScanEventID", Value(std::int64_t{i})}});
                waitUntil([&] { return console->messageArrivals().size() > before; });
                latencies.push_back(millisecondsBetween(sent, console->messageArrivals()[before]));
            }
        }
        ::dup2(savedError, STDERR_FILENO);
        ::close(savedError);
        printDistribution("system scan end to the scanComplete frame", latencies);
    }

    if (thirtySeconds) {
        SatelliteChild satellite(*root, std::nullopt);
        waitUntil([&] { return console->isConnected(); });
        const double back = reconnect(*console, 1).front();
        std::printf("with the built-in delay the console's close was followed by a new connection after %.2f s\n",
                    back / 1000.0);
        // The console goes away: the attempts that follow, one per delay.
        const auto gone = Clock::now();
        console.reset();
        std::this_thread::sleep_for(std::chrono::seconds(95));  // counting the attempts of 95 s
        std::vector<double> attempts;
        for (const Clock::time_point at : satellite.linesWith("Opening Connection..."))
            if (at > gone)
                attempts.push_back(std::chrono::duration<double>(at - gone).count());
        std::printf("attempts after the console went away (s):");
        for (double at : attempts)
            std::printf(" %.2f", at);
        std::printf("\n");
    }
    std::error_code ignored;
    std::filesystem::remove_all(*root, ignored);
    return 0;
}
