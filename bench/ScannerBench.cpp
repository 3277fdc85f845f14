// The scan runner against the raw engine, side by side in one run. A tree of 20,000 files of mixed
// sizes and a synthetic database of 100,000 signatures (half body patterns, half file hashes) in
// the product's container, under a private engine installation:
//   - a folder scan through OVScanner (list file, scan event, progress, output parsing) against
//     clamscan run with the very argument vector OVScanner built;
//   - an on-access batch through OVScanner with the daemon client against clamdscan alone, with a
//     real engine daemon on the installation's private socket;
//   - a scan with infected files, runner against raw engine;
//   - names with line breaks: the folder scan's tree with 1% of its names given a line break for the
//     run (those files scanned by descriptor) against the same tree as it is, runner against
//     runner: without the engine daemon, beside a running daemon, and through the daemon client;
//   - the confirmation re-scan: a folder scan with one detection as the runner makes it (the line
//     believed as it stands) against the same scan with the detection confirmed for its file by
//     one more engine run (or, with the daemon running, by the daemon), as the runner used to.
// Each comparison runs alternating pairs (first side first, then second side first, ...) and
// prints, per pair and as medians, the wall time of each side, the processor time of the engine
// (the scanner processes, plus the engine daemon where it runs) and of this process's own threads
// (the runner's reader, main-queue work and timers; on the raw side the plain reader). On a busy
// machine the wall ratio is noisy; the runner's own processor time as a share of the engine's does
// not depend on the load.
//
// Usage: ov_bench_scanner [pairs (default 3)] [files (default 20000)] [signatures (default 100000)]
//                         [comparisons: a letter each, f folder, d detections, o on-access,
//                          c daemon detections, n line-break names, r confirmation re-scan
//                          (default fdocnr)]
#include "foundation/logstore/OVLogger.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/paths/Paths.h"
#include "platform/process/Process.h"
#include "scanning/DescriptorScanner.h"
#include "scanning/EngineCommandLine.h"
#include "scanning/EngineInstallation.h"
#include "scanning/EngineOutput.h"
#include "scanning/OVScanner.h"
#include "testsupport/BenchCleanup.h"
#include "testsupport/EngineFixture.h"
#include "testsupport/PairedRuns.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what)
{
    std::fprintf(stderr, "ov_bench_scanner: %s\n", what.c_str());
    std::exit(1);
}

// The ways a detection can be taken: as the line stands (the runner's own way), or confirmed for
// its file by one more engine run over it (the daemon when it answers), as the runner once did.
struct Confirmation {
    const ov::OVScanner* scanner = nullptr;
    ov::DescriptorScanner::Settings settings;
    std::unique_ptr<ov::DescriptorScanner> descriptors;
    std::size_t pending = 0;
};

struct Finished final : ov::OVScannerDelegate {
    bool done = false;
    bool scanEnded = false;
    Clock::time_point endedAt;  // taken in the call itself, not when the waiting loop notices
    int status = -1;
    std::size_t infections = 0;
    Confirmation* confirmation = nullptr;  // none: detections as they stand
    void scanStarted(const std::string&) override {}
    void scanFinishedWithStatus(const std::string&, std::int32_t value) override
    {
        status = value;
        scanEnded = true;
        endIfDone();
    }
    void endIfDone()
    {
        if (!scanEnded || (confirmation && confirmation->pending > 0))
            return;
        endedAt = Clock::now();
        done = true;
    }
    void scanCrashed(const std::string&, const ov::Error& error) override
    {
        die("scan crashed: " + error.reason);
    }
    void infectionFound(const std::string& line, const std::string&, std::int64_t) override
    {
        ++infections;
        if (!confirmation)
            return;
        Confirmation& c = *confirmation;
        if (!c.descriptors) {
            c.settings.detectionArguments = ov::detectionAffectingArguments(c.scanner->engineArguments());
            c.descriptors = std::make_unique<ov::DescriptorScanner>(c.settings);
        }
        const auto detection = ov::parseReportedDetectionLine(line);
        if (!detection)
            die("a detection line that does not parse");
        ++c.pending;
        c.descriptors->scan({detection->path, detection->path},
                            [this, signature = detection->signature](const ov::DescriptorScanner::Outcome& outcome) {
                                if (outcome.kind != ov::DescriptorScanner::OutcomeKind::Detected ||
                                    outcome.signature != signature)
                                    die("the confirmation did not confirm");
                                --confirmation->pending;
                                endIfDone();
                            });
    }
    void updateProgressWithMessage(const std::string&, const std::string&) override {}
    void updateProgressBarForScan(const std::string&) override {}
    void updateProgressWithPercentDone(std::int64_t, const std::string&) override {}
};

std::string hex(std::mt19937_64& random, int bytes)
{
    std::string text;
    for (int i = 0; i < bytes; ++i)
        text += fmt::format("{:02x}", static_cast<unsigned>(random() & 0xFF));
    return text;
}

// `count` signatures: half extended body patterns, half MD5 hashes of sizes no test file has.
std::vector<ov::testing::SignatureFile> syntheticSignatures(int count)
{
    std::mt19937_64 random(42);
    std::string ndb = ov::testing::ndbText(ov::testing::defaultTestSignatures());
    std::string hdb;
    for (int i = 0; i < count / 2; ++i)
        ndb += fmt::format("Bench.Body.{}:0:*:{}\n", i, hex(random, 16));
    for (int i = 0; i < count - count / 2; ++i)
        hdb += fmt::format("{}:{}:Bench.Hash.{}\n", hex(random, 16), 1'000'003 + i, i);
    return {{"Orvanta.ndb", ndb}, {"Orvanta.hdb", hdb}};
}

// A tree of mixed sizes, 100 files a folder: mostly small, some large (log-uniform, 64 B .. 256 KiB,
// about 630 MB for 20,000 files, so that a scan takes seconds, not minutes).
void makeTree(const fs::path& root, int files, int infected)
{
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> exponent(6.0, 18.0);
    std::string block;
    for (int i = 0; i < (1 << 20); ++i)
        block.push_back(static_cast<char>(random() & 0x7F));
    for (int i = 0; i < files; ++i) {
        const fs::path folder = root / fmt::format("d{:03}", i / 100);
        fs::create_directories(folder);
        const auto size = static_cast<std::size_t>(std::pow(2.0, exponent(random)));
        std::ofstream out(folder / fmt::format("f{:05}.dat", i), std::ios::binary);
        const std::size_t offset = random() % (block.size() - size + 1);
        out.write(block.data() + offset, static_cast<std::streamsize>(size));
        if (i < infected)
            out << ov::testing::kTestMarker;
    }
}

// Gives one name in a hundred of makeTree's tree a line break, or takes it away again: the same
// files, in the page cache alike, with names the engine's output can or cannot carry.
void setLineBreaks(const fs::path& root, int files, bool on)
{
    for (int i = 50; i < files; i += 100) {
        const fs::path folder = root / fmt::format("d{:03}", i / 100);
        const fs::path plain = folder / fmt::format("f{:05}.dat", i);
        const fs::path broken = folder / (fmt::format("f{:05}", i) + "\n.dat");
        fs::rename(on ? plain : broken, on ? broken : plain);
    }
}

// Processor time of this process (the runner's threads, or the raw run's reader) and of the
// engine (reaped children and the engine daemon), in seconds.
struct CpuTimes {
    double self = 0;
    double children = 0;
};

// The engine daemon whose processor time counts as the engine's (none for folder scans).
pid_t& daemonPid()
{
    static pid_t pid = -1;
    return pid;
}

CpuTimes cpuNow()
{
    const auto seconds = [](const rusage& usage) {
        return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    rusage self{};
    rusage children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    return {seconds(self), seconds(children) + ov::testing::processorSecondsOf(daemonPid())};
}

struct Measure {
    double wall = 0;
    CpuTimes cpu;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The median of one figure of each run.
template <class Field>
double medianOf(const std::vector<Measure>& runs, Field field)
{
    std::vector<double> values;
    for (const Measure& run : runs)
        values.push_back(field(run));
    return median(values);
}

double wall(const Measure& m) { return m.wall; }
double engineCpu(const Measure& m) { return m.cpu.children; }
double own(const Measure& m) { return m.cpu.self; }

struct RunnerResult {
    double seconds = 0;
    CpuTimes cpu;
    fs::path program;
    std::vector<std::string> arguments;
    std::string listText;
    std::size_t infections = 0;
};

RunnerResult runScanner(const ov::OVScannerEnvironment& environment, const ov::OVScanRequest& request,
                        std::optional<ov::DescriptorScanner::Settings> confirmWith = std::nullopt)
{
    Finished delegate;
    ov::OVScanner scanner(delegate, environment);
    Confirmation confirmation;
    if (confirmWith) {
        confirmation.scanner = &scanner;
        confirmation.settings = *confirmWith;
        delegate.confirmation = &confirmation;
    }
    const CpuTimes before = cpuNow();
    const auto start = Clock::now();
    scanner.runScan(request);
    if (!ov::dispatch::runMainUntil([&] { return delegate.done; }, std::chrono::hours(2)))
        die("the runner did not finish");
    RunnerResult result;
    result.seconds = std::chrono::duration<double>(delegate.endedAt - start).count();
    const CpuTimes after = cpuNow();
    result.cpu = {after.self - before.self, after.children - before.children};
    result.program = scanner.engineProgram();
    result.arguments = scanner.engineArguments();
    result.infections = delegate.infections;
    if (delegate.status != (delegate.infections > 0 ? 1 : 0))
        die(fmt::format("the scan ended with status {}", delegate.status));
    return result;
}

// The engine alone with the runner's argument vector: the list file is written again at the very
// path the runner used, then removed.
Measure runRaw(const RunnerResult& runner, const std::string& listText)
{
    const std::string& last = runner.arguments.back();
    const fs::path list = last.substr(std::string("--file-list=").size());
    fs::create_directories(list.parent_path());
    std::ofstream(list) << listText << "\n";
    ov::process::LaunchSpec spec;
    spec.program = runner.program;
    spec.arguments = runner.arguments;
    spec.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    const CpuTimes before = cpuNow();
    const auto start = Clock::now();
    auto result = ov::process::run(std::move(spec));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const CpuTimes after = cpuNow();
    fs::remove_all(list.parent_path());
    if (!result || !result->termination.exited || result->termination.exitCode > 1)
        die("the raw engine failed");
    return {seconds, {after.self - before.self, after.children - before.children}};
}

void compare(const char* title, int pairs, const ov::OVScannerEnvironment& environment,
             const ov::OVScanRequest& request, const std::string& listText)
{
    std::vector<Measure> runner;
    std::vector<Measure> raw;
    std::size_t infections = 0;
    RunnerResult last = runScanner(environment, request);  // warms the page cache
    const auto runRunner = [&] {
        last = runScanner(environment, request);
        runner.push_back({last.seconds, last.cpu});
        infections = last.infections;
    };
    for (int pair = 0; pair < pairs; ++pair) {
        if (pair % 2 == 0) {
            runRunner();
            raw.push_back(runRaw(last, listText));
        } else {
            raw.push_back(runRaw(last, listText));
            runRunner();
        }
    }
    const auto ownShare = [](const Measure& m) { return 100.0 * m.cpu.self / m.cpu.children; };
    std::printf("%s (%d pairs, %zu detections)\n", title, pairs, infections);
    std::printf("    %-6s %28s   %28s\n", "", "runner: wall / engine cpu / own", "engine alone: wall / cpu / own");
    for (int i = 0; i < pairs; ++i)
        std::printf("    pair %d%s %8.3f s %8.3f s %7.3f s   %8.3f s %8.3f s %7.3f s   wall ratio %.4f\n", i + 1,
                    i % 2 == 0 ? " " : "*", runner[i].wall, engineCpu(runner[i]), own(runner[i]), raw[i].wall,
                    engineCpu(raw[i]), own(raw[i]), runner[i].wall / raw[i].wall);
    std::printf("    (* engine alone ran first)\n");
    std::printf("    median  %8.3f s %8.3f s %7.3f s   %8.3f s %8.3f s %7.3f s\n", medianOf(runner, wall),
                medianOf(runner, engineCpu), medianOf(runner, own), medianOf(raw, wall), medianOf(raw, engineCpu),
                medianOf(raw, own));
    std::printf("    wall ratio (medians): %.4f; engine processor ratio: %.4f\n",
                medianOf(runner, wall) / medianOf(raw, wall), medianOf(runner, engineCpu) / medianOf(raw, engineCpu));
    std::printf("    runner's own threads: %.2f%% of the engine's processor time (engine alone's reader: %.2f%%; "
                "difference %.2f%%)\n",
                medianOf(runner, ownShare), medianOf(raw, ownShare), medianOf(runner, ownShare) - medianOf(raw, ownShare));
    std::fflush(stdout);
}

// Two ways of doing the same work, in alternating pairs.
void compareSides(const char* title, int pairs, const char* firstName, const std::function<RunnerResult()>& first,
                  const char* secondName, const std::function<RunnerResult()>& second)
{
    std::vector<Measure> a;
    std::vector<Measure> b;
    std::size_t infections[2] = {0, 0};
    (void)first();  // warms the page cache
    (void)second();
    const auto run = [&](int side) {
        const RunnerResult result = side == 0 ? first() : second();
        (side == 0 ? a : b).push_back({result.seconds, result.cpu});
        infections[side] = result.infections;
    };
    for (int pair = 0; pair < pairs; ++pair) {
        run(pair % 2);
        run(1 - pair % 2);
    }
    std::printf("%s (%d pairs; detections %zu / %zu)\n", title, pairs, infections[0], infections[1]);
    std::printf("    %-6s %34s   %34s\n", "", (std::string(firstName) + ": wall / engine cpu / own").c_str(),
                (std::string(secondName) + ": wall / engine cpu / own").c_str());
    for (int i = 0; i < pairs; ++i)
        std::printf("    pair %d%s %10.3f s %10.3f s %8.3f s   %10.3f s %10.3f s %8.3f s   wall ratio %.4f\n", i + 1,
                    i % 2 == 0 ? " " : "*", a[i].wall, engineCpu(a[i]), own(a[i]), b[i].wall, engineCpu(b[i]),
                    own(b[i]), b[i].wall / a[i].wall);
    std::printf("    (* %s ran first)\n", secondName);
    std::printf("    median  %10.3f s %10.3f s %8.3f s   %10.3f s %10.3f s %8.3f s\n", medianOf(a, wall),
                medianOf(a, engineCpu), medianOf(a, own), medianOf(b, wall), medianOf(b, engineCpu), medianOf(b, own));
    std::printf("    %s against %s (medians): wall %+.2f%%, engine processor %+.2f%%\n", secondName, firstName,
                100.0 * (medianOf(b, wall) / medianOf(a, wall) - 1.0),
                100.0 * (medianOf(b, engineCpu) / medianOf(a, engineCpu) - 1.0));
    // The two runs of a pair share the machine's load of their minute, so the ratio within each pair
    // says more on a busy machine than the ratio of the medians.
    std::vector<double> wallRatios;
    std::vector<double> cpuRatios;
    for (int i = 0; i < pairs; ++i) {
        wallRatios.push_back(b[i].wall / a[i].wall);
        cpuRatios.push_back(engineCpu(b[i]) / engineCpu(a[i]));
    }
    std::printf("    median of the pairs' ratios: wall %+.2f%%, engine processor %+.2f%%\n",
                100.0 * (median(wallRatios) - 1.0), 100.0 * (median(cpuRatios) - 1.0));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    // Whatever the run starts and makes goes when it ends, also through die().
    ov::testing::BenchCleanup::start();
    const int pairs = argc > 1 ? std::atoi(argv[1]) : 3;
    const int files = argc > 2 ? std::atoi(argv[2]) : 20'000;
    const int signatures = argc > 3 ? std::atoi(argv[3]) : 100'000;
    const std::string which = argc > 4 ? argv[4] : "fdocnr";
    const auto wanted = [&](char letter) { return which.find(letter) != std::string::npos; };

    ov::testing::EngineFixture engine([](const fs::path& root) {
        const auto laidOut = ov::layOutEngineInstallation(ov::EngineInstallation(ov::Paths(root)),
                                                          {ORVANTA_BENCH_ENGINE_LAUNCHER, "1.4.6"});
        if (!laidOut)
            die(laidOut.error().reason);
    });
    ov::testing::ContainerSpec database;
    database.files = syntheticSignatures(signatures);
    ov::testing::buildSignatureContainer(engine.databases(), database);

    ov::testing::TempDir work("ovbench");
    const fs::path tree = work.path() / "tree";
    makeTree(tree, files, 0);
    const fs::path infectedTree = work.path() / "infected";
    makeTree(infectedTree, 2'000, 50);
    const fs::path oneTree = work.path() / "one";
    if (wanted('r'))
        makeTree(oneTree, files, 1);
    std::printf("tree: %d files; database: %d signatures\n", files, signatures);

    ov::OVLoggerOptions options;
    options.storeFile = work.path() / "Orvanta-logs.orvt";
    options.readOnly = false;
    auto logger = ov::OVLogger::create(std::move(options));
    ov::OVScannerEnvironment environment;
    environment.paths = ov::Paths(engine.root());
    environment.logger = logger.get();
    environment.temporaryParent = work.path();

    ov::OVScanRequest folderScan;
    folderScan.scanID = "Bench";
    folderScan.files = {tree.string()};
    folderScan.delegateWantsUpdates = true;
    folderScan.suppressingSummary = true;
    folderScan.callerApp = "bench";
    environment.clamdSocket = work.path() / "no-daemon";  // files left to descriptors go through the scanner
    if (wanted('f'))
        compare("folder scan (clamscan)", pairs, environment, folderScan, tree.string());

    ov::OVScanRequest detections = folderScan;
    detections.files = {infectedTree.string()};
    if (wanted('d'))
        compare("50 detections (clamscan)", pairs, environment, detections, infectedTree.string());

    const auto scanOf = [&](const ov::OVScanRequest& scan) {
        return [&environment, scan] { return runScanner(environment, scan); };
    };
    // The same tree, with 1% of its names given a line break for the run and taken back after it.
    const auto withLineBreaks = [&](const ov::OVScanRequest& scan) {
        return [&environment, &tree, files, scan] {
            setLineBreaks(tree, files, true);
            RunnerResult result = runScanner(environment, scan);
            setLineBreaks(tree, files, false);
            return result;
        };
    };
    if (wanted('n'))
        compareSides("names with line breaks, folder scan (clamscan, no daemon)", pairs, "plain names",
                     scanOf(folderScan), "1% line breaks", withLineBreaks(folderScan));

    ov::OVScanRequest one = folderScan;
    one.files = {oneTree.string()};
    ov::DescriptorScanner::Settings confirmation;
    confirmation.clamscan = ov::EngineInstallation(environment.paths).clamscan();
    confirmation.workFolder = work.path();
    confirmation.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    const auto confirmed = [&](std::optional<fs::path> daemon) {
        return [&environment, &one, &confirmation, daemon] {
            ov::DescriptorScanner::Settings settings = confirmation;
            settings.clamdSocket = daemon;
            return runScanner(environment, one, settings);
        };
    };
    if (wanted('r'))
        compareSides("one detection, confirmation re-scan (clamscan, no daemon)", pairs, "as it stands",
                     scanOf(one), "confirmed", confirmed(std::nullopt));

    engine.startClamd();
    daemonPid() = engine.clamdPid();
    environment.clamdSocket.reset();
    if (wanted('n'))
        compareSides("names with line breaks, folder scan (clamscan, daemon running)", pairs, "plain names",
                     scanOf(folderScan), "1% line breaks", withLineBreaks(folderScan));
    if (wanted('r'))
        compareSides("one detection, confirmation re-scan (clamscan, daemon running)", pairs, "as it stands",
                     scanOf(one), "confirmed", confirmed(engine.clamdSocket()));
    if (wanted('n')) {
        ov::OVScanRequest throughDaemon = folderScan;
        throughDaemon.usingClamd = true;
        compareSides("names with line breaks, folder scan (clamdscan)", pairs, "plain names", scanOf(throughDaemon),
                     "1% line breaks", withLineBreaks(throughDaemon));
    }
    ov::OVScanRequest onAccess = folderScan;
    onAccess.scanID = "Vigrel-bench";
    onAccess.usingClamd = true;
    onAccess.isVigrel = true;
    onAccess.delegateWantsUpdates = false;
    std::string batch;
    std::vector<std::string> batchFiles;
    for (int i = 0; i < 500; ++i)
        batchFiles.push_back((tree / fmt::format("d{:03}", i / 100) / fmt::format("f{:05}.dat", i)).string());
    onAccess.files = batchFiles;
    for (const auto& file : batchFiles)
        batch += (batch.empty() ? "" : "\n") + file;
    if (wanted('o'))
        compare("on-access batch of 500 (clamdscan)", pairs, environment, onAccess, batch);
    onAccess.files = {infectedTree.string()};
    if (wanted('c'))
        compare("50 detections (clamdscan)", pairs, environment, onAccess, infectedTree.string());
    daemonPid() = -1;
    engine.stopClamd();
    ov::testing::BenchCleanup::finish();
    return 0;
}
