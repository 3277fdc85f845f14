// The on-access monitor of the daemon program, end to end: from a file's close in a watched folder
// to its detection reported in the daemon's log, with the engine daemon (clamd with the test
// signatures) loaded, under a private root, with real fanotify. Reported:
//
//   single files   one infected file at a time (--singles=N, default 20): p50 against the settle
//                  time (3.0 s latency + one 1.0 s tick) + 0.5 s, p99 against the floor of one
//                  clamdscan run of one file (median of 5)
//   burst of 1,000 infected files written at once: p50 and p99 the same way, the floor one
//                  clamdscan run over the 1,000 files; every file must be reported
//   flood          10,000 changes a second for --flood-seconds=N (default 30), every 100th file
//                  infected: none of those lost, and the daemon's resident memory at the end and
//                  at its peak against its start (goal: within 64 MiB)
//
// Run by hand as root from the build folder (the test services running: scripts/start-test-services):
//
//   bench/ov_bench_vigrel [--singles=N] [--flood-seconds=N]
//
// The daemon's test build is found beside this one in the build folder and trusts this program,
// which the test chain signs. Everything it starts (the daemon, clamd) ends and its private root is
// removed when it ends, also when it fails.
#include "platform/dispatch/Dispatch.h"
#include "platform/files/TempFolder.h"
#include "platform/process/Process.h"
#include "platform/security/authorization/ExternalForm.h"
#include "platform/xpc/Connection.h"
#include "scanning/EngineInstallation.h"
#include "testsupport/BenchCleanup.h"
#include "testsupport/BenchDaemon.h"
#include "testsupport/EngineFixture.h"
#include "xpc/HelperToolProtocol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ov;
using testing::BenchCleanup;
using testing::waitUntil;
using Clock = std::chrono::steady_clock;

constexpr double kSettleSeconds = 3.0 + 1.0;
constexpr double kMarginSeconds = 0.5;
constexpr int kBurstFiles = 1000;
constexpr int kFloodPerSecond = 10'000;
constexpr int kFloodInfectedEvery = 100;
constexpr int kFloodFolders = 100;
constexpr int kFloodWriters = 4;
constexpr double kMemoryGoalMiB = 64;
constexpr std::string_view kDetectionLine = "Detection for scan Vigrel-";

int gSingles = 20;
int gFloodSeconds = 30;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "ov_bench_vigrel: %s\n", what.c_str());
    std::exit(1);
}

double residentMiBOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:"))
            return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// "<prefix><i><suffix>".
std::string numbered(std::string_view prefix, int i, std::string_view suffix = {})
{
    std::string name(prefix);
    name += std::to_string(i);
    name += suffix;
    return name;
}

void writeFile(const fs::path& file, std::string_view contents)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        fail("cannot write " + file.string());
    (void)!::write(fd, contents.data(), contents.size());
    ::close(fd);
}

// Follows the daemon's log: the first time each file name appears in a detection line.
class DetectionFollower {
public:
    explicit DetectionFollower(fs::path log) : log_(std::move(log)), thread_([this] { follow(); }) {}
    ~DetectionFollower()
    {
        stop_ = true;
        thread_.join();
    }
    // The time the detection of the file named `name` was read, if it has been.
    std::optional<Clock::time_point> detected(const std::string& name)
    {
        std::lock_guard lock(mutex_);
        const auto found = detections_.find(name);
        return found == detections_.end() ? std::nullopt : std::optional(found->second);
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex_);
        return detections_.size();
    }
    std::size_t linesContaining(std::string_view text)
    {
        std::lock_guard lock(mutex_);
        return std::count_if(lines_.begin(), lines_.end(),
                             [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

private:
    void follow()
    {
        std::string pending;
        std::uintmax_t offset = 0;
        while (!stop_) {
            std::ifstream in(log_, std::ios::binary);
            if (in) {
                in.seekg(static_cast<std::streamoff>(offset));
                std::string chunk((std::istreambuf_iterator<char>(in)), {});
                offset += chunk.size();
                pending += chunk;
                const auto now = Clock::now();
                for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                    take(pending.substr(0, end), now);
                    pending.erase(0, end + 1);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a benchmark's polling, not a test
        }
    }
    void take(std::string line, Clock::time_point now)
    {
        std::lock_guard lock(mutex_);
        if (line.find(kDetectionLine) != std::string::npos) {
            // "... (scan log N): <path>: <signature> FOUND": the file's name ends before ": ".
            const auto found = line.rfind(": ");
            const auto slash = found == std::string::npos ? std::string::npos : line.rfind('/', found);
            if (slash != std::string::npos)
                detections_.emplace(line.substr(slash + 1, found - slash - 1), now);
        }
        if (line.find("configure") != std::string::npos)
            lines_.push_back(std::move(line));
    }

    fs::path log_;
    std::mutex mutex_;
    std::map<std::string, Clock::time_point> detections_;
    std::vector<std::string> lines_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One clamdscan run of the on-access scans' form over `files`, in seconds.
double clamdscanRun(const EngineInstallation& installation, const fs::path& folder, const std::vector<fs::path>& files)
{
    const fs::path list = folder / "list";
    {
        std::ofstream out(list);
        for (const fs::path& file : files)
            out << file.string() << "\n";
    }
    process::LaunchSpec spec;
    spec.program = installation.clamdscan();
    spec.arguments = {"--fdpass", "--no-summary", "--file-list=" + list.string()};
    spec.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    const auto start = Clock::now();
    auto result = process::run(std::move(spec));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    fs::remove(list);
    if (!result || !result->termination.exited || result->termination.exitCode != 1)
        fail("clamdscan did not report the files");
    return seconds;
}

void report(const char* title, const std::vector<double>& latencies, std::size_t lost, double floorSeconds)
{
    const double p50 = percentile(latencies, 0.5);
    const double p99 = percentile(latencies, 0.99);
    const double goal = kSettleSeconds + kMarginSeconds;
    std::printf("%s: %zu reported, %zu lost\n", title, latencies.size(), lost);
    std::printf("  p50 %.3f s   anchor: settle time + 0.5 s = %.3f s   ratio %.2f\n", p50, goal, p50 / goal);
    std::printf("  p99 %.3f s   anchor: one clamdscan run %.3f s         ratio %.2f   (p99 - settle time %.3f s)\n",
                p99, floorSeconds, p99 / floorSeconds, p99 - kSettleSeconds);
    std::fflush(stdout);
}

void run()
{
    auto made = makePrivateTempFolder("ovbench-vigrel");
    if (!made)
        fail("cannot make a temporary root: " + made.error().reason);
    const fs::path root = *made;
    BenchCleanup::removeAtEnd(root);
    ::chmod(root.c_str(), 0755);
    fs::create_directories(root / "var/lib/orvanta/Logs");
    fs::create_directories(root / "home/bench");
    fs::create_directories(root / "etc");
    fs::create_directories(root / "tmp");
    std::ofstream(root / "etc/passwd") << "root:x:0:0:root:/root:/bin/sh\nbench:x:1000:1000::"
                                       << (root / "home/bench").string() << ":/bin/sh\n";
    {
        testing::EngineFixture engine(root, [](const fs::path& at) {
            const auto laidOut =
                layOutEngineInstallation(EngineInstallation(Paths(at)), {ORVANTA_BENCH_ENGINE_LAUNCHER, "1.4.6"});
            if (!laidOut)
                fail(laidOut.error().reason);
        });
        engine.startClamd();
        const EngineInstallation installation{Paths(root)};
        const std::string marker(testing::kTestMarker);

        testing::BenchDaemon daemon(root);
        DetectionFollower follower(root / "var/lib/orvanta/Logs/Orvanta-helper.log");
        const fs::path& socket = daemon.socket();
        if (!waitUntil([&] { return fs::exists(socket); }, std::chrono::seconds(30)))
            fail("the daemon did not start");
        auto connection = xpc::Connection::connect(socket);
        connection->resume();
        auto form = authorization::makeExternalFormForThisProcess();
        if (!form)
            fail("no authorization form: " + form.error().reason);
        std::atomic<bool> answered = false;
        protocols::HelperToolProxy(*connection)
            .enableVigrelAuthorization(Data(form->begin(), form->end()),
                                       [&](auto) { answered = true; });
        if (!waitUntil([&] { return answered.load(); }, std::chrono::seconds(30)) ||
            !waitUntil([&] { return follower.linesContaining("configureVigrel == YES") > 0; }, std::chrono::seconds(30)))
            fail("the monitor did not start");

        // The floors: one clamdscan run over one file, and over the burst's files.
        const fs::path anchorFolder = root / "anchor";
        fs::create_directories(anchorFolder);
        writeFile(anchorFolder / "one.bin", marker);
        std::vector<double> oneRuns;
        for (int i = 0; i < 5; ++i)
            oneRuns.push_back(clamdscanRun(installation, anchorFolder, {anchorFolder / "one.bin"}));
        std::vector<fs::path> anchorBurst;
        for (int i = 0; i < kBurstFiles; ++i) {
            anchorBurst.push_back(anchorFolder / numbered("b", i, ".bin"));
            writeFile(anchorBurst.back(), marker + std::to_string(i));
        }
        const double burstFloor = clamdscanRun(installation, anchorFolder, anchorBurst);
        fs::remove_all(anchorFolder);

        // Single files, one at a time.
        std::vector<double> singles;
        std::size_t singlesLost = 0;
        for (int i = 0; i < gSingles; ++i) {
            const std::string name = numbered("single-", i, ".bin");
            writeFile(root / "tmp" / name, marker);
            const auto closed = Clock::now();
            if (!waitUntil([&] { return follower.detected(name).has_value(); }, std::chrono::seconds(60))) {
                ++singlesLost;
                continue;
            }
            singles.push_back(std::chrono::duration<double>(*follower.detected(name) - closed).count());
        }
        report("single files", singles, singlesLost, percentile(oneRuns, 0.5));

        // A burst of 1,000.
        fs::create_directories(root / "tmp/burst");
        std::vector<Clock::time_point> closedAt(kBurstFiles);
        for (int i = 0; i < kBurstFiles; ++i) {
            writeFile(root / "tmp/burst" / numbered("burst-", i, ".bin"), marker + std::to_string(i));
            closedAt[static_cast<std::size_t>(i)] = Clock::now();
        }
        const auto burstName = [](int i) { return numbered("burst-", i, ".bin"); };
        (void)waitUntil(
            [&] {
                for (int i = 0; i < kBurstFiles; ++i) {
                    if (!follower.detected(burstName(i)))
                        return false;
                }
                return true;
            },
            std::chrono::seconds(300));
        std::vector<double> burst;
        for (int i = 0; i < kBurstFiles; ++i) {
            if (auto at = follower.detected(burstName(i)))
                burst.push_back(std::chrono::duration<double>(*at - closedAt[static_cast<std::size_t>(i)]).count());
        }
        report("burst of 1,000", burst, kBurstFiles - burst.size(), burstFloor);

        // The flood: 10,000 changes a second, every 100th file infected.
        if (gFloodSeconds > 0) {
            const fs::path flood = root / "tmp/flood";
            for (int folder = 0; folder < kFloodFolders; ++folder)
                fs::create_directories(flood / numbered("d", folder));
            const double startMiB = residentMiBOf(daemon.pid());
            double peakMiB = startMiB;
            const int files = kFloodPerSecond * gFloodSeconds;
            std::vector<std::string> infected;
            for (int i = 0; i < files; i += kFloodInfectedEvery)
                infected.push_back(numbered("flood-", i, ".bin"));
            // Four writers, each on its share of the schedule, so a loaded machine still keeps the rate.
            const auto start = Clock::now();
            std::atomic<int> writersLeft = kFloodWriters;
            std::vector<std::jthread> writers;
            for (int writer = 0; writer < kFloodWriters; ++writer) {
                writers.emplace_back([&, writer] {
                    for (int i = writer; i < files; i += kFloodWriters) {
                        const auto due =
                            start + std::chrono::microseconds(static_cast<std::int64_t>(i) * 1'000'000 / kFloodPerSecond);
                        if (Clock::now() < due)
                            std::this_thread::sleep_until(due);
                        writeFile(flood / numbered("d", i % kFloodFolders) / numbered("flood-", i, ".bin"),
                                  i % kFloodInfectedEvery == 0 ? marker + std::to_string(i) : std::string(64, 'x'));
                    }
                    --writersLeft;
                });
            }
            while (writersLeft > 0) {
                peakMiB = std::max(peakMiB, residentMiBOf(daemon.pid()));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the memory's sampling
            }
            writers.clear();
            const double writeSeconds = std::chrono::duration<double>(Clock::now() - start).count();
            const auto allReported = [&] {
                peakMiB = std::max(peakMiB, residentMiBOf(daemon.pid()));
                return std::ranges::all_of(infected, [&](const std::string& name) { return follower.detected(name).has_value(); });
            };
            (void)waitUntil(allReported, std::chrono::seconds(600));
            const double drainSeconds = std::chrono::duration<double>(Clock::now() - start).count();
            const auto lost = std::ranges::count_if(
                infected, [&](const std::string& name) { return !follower.detected(name).has_value(); });
            const double endMiB = residentMiBOf(daemon.pid());
            std::printf("flood: %d files in %.1f s (%.0f a second), %zu of them infected, %td lost; all reported "
                        "%.1f s after the start\n",
                        files, writeSeconds, files / writeSeconds, infected.size(), lost, drainSeconds);
            std::printf("  resident memory: start %.1f MiB, peak %.1f MiB (+%.1f), end %.1f MiB (+%.1f)   "
                        "anchor: start + %.0f MiB\n",
                        startMiB, peakMiB, peakMiB - startMiB, endMiB, endMiB - startMiB, kMemoryGoalMiB);
            std::fflush(stdout);
        }
        connection.reset();
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

}  // namespace

int main(int argc, char** argv)
{
    BenchCleanup::start();
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--singles=", 10) == 0)
            gSingles = std::max(1, std::atoi(argv[i] + 10));
        else if (std::strncmp(argv[i], "--flood-seconds=", 16) == 0)
            gFloodSeconds = std::max(0, std::atoi(argv[i] + 16));
        else
            fail(std::string("unknown argument ") + argv[i]);
    }
    if (::geteuid() != 0)
        fail("fanotify needs root");
    run();
    BenchCleanup::finish();
    return 0;
}
