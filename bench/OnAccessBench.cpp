// The on-access monitor under a burst: another process writes and closes 10,000 files a second for
// 30 seconds in a watched tree, and the monitor (3.0 s latency, 1.0 s waiting-list tick) hands them
// to its delegate. Once with fanotify (as root), once with inotify. Reported per run:
//   files        files written
//   lost         files never handed over (neither by name nor inside a folder handed over whole)
//   duplicates   hand-overs beyond the first, and the most any one file was handed over (max_handovers)
//   p50_s/p99_s  seconds from a file's close to its first hand-over (max_s too)
//   rss_growth_MiB  resident memory at the end minus before the burst
// Run by hand, as root for fanotify, one mechanism per process so the memory figures stay apart:
//
//   bench/ov_bench_onaccess --benchmark_filter=Fanotify
//   bench/ov_bench_onaccess --benchmark_filter=Inotify
//
// The tree lives in a private temporary folder (TMPDIR) and is removed at the end. The writer is
// this program started again with "--writer": fanotify leaves out the monitor's own process.
#include "foundation/exclusions/OVPathClasses.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/files/TempFolder.h"
#include "platform/paths/Paths.h"
#include "scanning/OVVigrel.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kFilesPerSecond = 10'000;
constexpr int kSeconds = 30;
constexpr int kFiles = kFilesPerSecond * kSeconds;
constexpr int kFolders = 100;

std::int64_t monotonicNanoseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

double residentMiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:"))
            return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
}

// The writer: file i goes to <tree>/d<i % 100>/f<i>, 64 bytes, closed at once; the close times
// (CLOCK_MONOTONIC, shared by every process) go to the shared table on descriptor 3.
int runWriter(const char* tree)
{
    void* mapped = ::mmap(nullptr, sizeof(std::int64_t) * kFiles, PROT_READ | PROT_WRITE, MAP_SHARED, 3, 0);
    if (mapped == MAP_FAILED)
        return 2;
    auto* closedAt = static_cast<std::int64_t*>(mapped);
    char payload[64];
    std::memset(payload, 'x', sizeof payload);
    const std::int64_t start = monotonicNanoseconds();
    for (int i = 0; i < kFiles; ++i) {
        // Paced on a grid of 0.1 ms: 10,000 a second, however long one file takes.
        const std::int64_t due = start + static_cast<std::int64_t>(i) * 1'000'000'000 / kFilesPerSecond;
        timespec when{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr);
        char path[4096];
        std::snprintf(path, sizeof path, "%s/d%d/f%d", tree, i % kFolders, i);
        const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, payload, sizeof payload) != static_cast<ssize_t>(sizeof payload))
            return 3;
        ::close(fd);
        closedAt[i] = monotonicNanoseconds();
    }
    return 0;
}

struct Delegate final : ov::OVVigrelDelegate {
    std::vector<std::int64_t> firstHandOver = std::vector<std::int64_t>(kFiles, 0);
    std::vector<std::uint8_t> handOvers = std::vector<std::uint8_t>(kFiles, 0);
    std::vector<std::string> wholeFolders;
    int handedOver = 0;

    void runSystemScanFromVigrel() override {}
    void runScanForVigrelOnFiles(std::vector<std::string> files) override
    {
        const std::int64_t now = monotonicNanoseconds();
        for (const auto& path : files) {
            const auto slash = path.rfind('/');
            if (slash == std::string::npos || path.compare(slash + 1, 1, "f") != 0) {
                wholeFolders.push_back(path);
                continue;
            }
            const int index = std::atoi(path.c_str() + slash + 2);
            if (index < 0 || index >= kFiles)
                continue;
            if (handOvers[index]++ == 0) {
                firstHandOver[index] = now;
                ++handedOver;
            }
        }
    }
    void volumeMounted(const ov::Dictionary&) override {}
    void volumeUnmounted(const ov::Dictionary&) override {}
    std::int64_t numberOfConcurrentVigrelScans() override { return 0; }
};

void burst(benchmark::State& state, ov::fsevents::Mechanism mechanism)
{
    if (mechanism == ov::fsevents::Mechanism::Automatic && ::geteuid() != 0) {
        state.SkipWithError("fanotify needs root");
        return;
    }
    auto work = ov::makePrivateTempFolder("ov-onaccess-bench");
    if (!work) {
        state.SkipWithError(work.error().reason.c_str());
        return;
    }
    const fs::path tree = *work / "tree";
    for (int folder = 0; folder < kFolders; ++folder) {
        char name[16];
        std::snprintf(name, sizeof name, "d%d", folder);
        fs::create_directories(tree / name);
    }
    std::ofstream(*work / "passwd") << "root:x:0:0:root:/root:/bin/sh\n";
    const ov::Paths paths = ov::Paths(*work / "root").withEtcRoot(*work);
    const auto classes = ov::OVPathClasses::build(paths);

    const int table = ::memfd_create("ov-onaccess-bench", MFD_CLOEXEC);
    if (table < 0 || ::ftruncate(table, sizeof(std::int64_t) * kFiles) != 0) {
        state.SkipWithError("memfd");
        return;
    }
    void* mapped = ::mmap(nullptr, sizeof(std::int64_t) * kFiles, PROT_READ | PROT_WRITE, MAP_SHARED, table, 0);
    const auto* closedAt = static_cast<const std::int64_t*>(mapped);

    for (auto _ : state) {
        Delegate delegate;
        ov::OVVigrelEnvironment environment;
        environment.paths = paths;
        environment.pathClasses = &classes;
        environment.watchedFolders = std::vector<std::string>{tree.string()};
        environment.unexcludedFolders = std::vector<std::string>{};
        environment.mechanism = mechanism;
        ov::OVVigrel monitor(delegate, std::move(environment));
        if (!monitor.startWatching() ||
            !ov::dispatch::runMainUntil([&] { return monitor.streamsAreWatchingForTesting(); }, 60s)) {
            state.SkipWithError("the monitor did not start watching");
            return;
        }
        const double residentBefore = residentMiB();

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, table, 3);
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        std::vector<std::string> arguments = {self, "--writer", tree.string()};
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t writer = 0;
        if (posix_spawn(&writer, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("cannot start the writer");
            return;
        }
        posix_spawn_file_actions_destroy(&actions);

        int status = -1;
        bool writerDone = false;
        const auto settled = [&] {
            if (!writerDone && ::waitpid(writer, &status, WNOHANG) == writer)
                writerDone = true;
            return writerDone && delegate.handedOver == kFiles;
        };
        // The burst, then the settle time (3.0 s + 1.0 s) with room to spare.
        ov::dispatch::runMainUntil(settled, std::chrono::seconds(kSeconds + 60));
        if (!writerDone)
            ::waitpid(writer, &status, 0);
        // Anything handed over late still counts as a duplicate, never as lost.
        ov::dispatch::runMainUntil([] { return false; }, 5s);
        const double residentAfter = residentMiB();

        std::vector<double> latencies;
        int lost = 0;
        int duplicates = 0;
        int mostHandOvers = 0;
        for (int i = 0; i < kFiles; ++i) {
            if (delegate.handOvers[i] == 0) {
                ++lost;
                continue;
            }
            duplicates += delegate.handOvers[i] - 1;
            mostHandOvers = std::max<int>(mostHandOvers, delegate.handOvers[i]);
            latencies.push_back(static_cast<double>(delegate.firstHandOver[i] - closedAt[i]) / 1e9);
        }
        std::sort(latencies.begin(), latencies.end());
        const auto at = [&](double share) {
            return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(share * (latencies.size() - 1))];
        };
        state.counters["files"] = kFiles;
        state.counters["writer_status"] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        state.counters["lost"] = lost;
        state.counters["folders_whole"] = static_cast<double>(delegate.wholeFolders.size());
        state.counters["duplicates"] = duplicates;
        state.counters["max_handovers"] = mostHandOvers;
        state.counters["p50_s"] = at(0.5);
        state.counters["p99_s"] = at(0.99);
        state.counters["max_s"] = latencies.empty() ? 0.0 : latencies.back();
        state.counters["rss_growth_MiB"] = residentAfter - residentBefore;
        // The figures also go out at once: removing 300,000 files afterwards can take long on a
        // busy machine.
        const char* name = mechanism == ov::fsevents::Mechanism::Automatic ? "fanotify" : "inotify";
        std::fprintf(stderr, "%s: lost %d, whole folders %zu, duplicates %d (at most %d per file), p50 %.3f s, "
                             "p99 %.3f s, max %.3f s, resident growth %.1f MiB\n",
                     name, lost, delegate.wholeFolders.size(), duplicates, mostHandOvers, at(0.5), at(0.99),
                     latencies.empty() ? 0.0 : latencies.back(), residentAfter - residentBefore);
    }
    ::munmap(mapped, sizeof(std::int64_t) * kFiles);
    ::close(table);
    std::error_code ignored;
    fs::remove_all(*work, ignored);
}

void fanotifyBurst(benchmark::State& state)
{
    burst(state, ov::fsevents::Mechanism::Automatic);
}

void inotifyBurst(benchmark::State& state)
{
    burst(state, ov::fsevents::Mechanism::Inotify);
}

}  // namespace

BENCHMARK(fanotifyBurst)->Name("OnAccess/Fanotify")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(inotifyBurst)->Name("OnAccess/Inotify")->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv)
{
    if (argc == 3 && std::string_view(argv[1]) == "--writer")
        return runWriter(argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
