// Bringing the product's database of 100,000 signatures up to date from 20 versions behind: by
// its 20 increments against the anchor, downloading the full file, from a local HTTPS mirror that
// paces its output (1 MB/s by default; on loopback the full file would otherwise always win), in
// alternating pairs (medians, see testsupport/PairedRuns.h). Each sample is one whole online
// update run: version file, downloads with their signatures, the engine's tools (unpack, apply,
// repackage, the scanner's load check) and the install.
//
// Usage: ov_bench_definitions [--pace=BYTES_PER_SECOND] [--pairs=N (default 3)]
//
// Everything it starts and makes (the mirror, the engine installation, keys) is gone when it
// ends, also when it fails.
#include "definitions/OVDefsUpdater.h"
#include "foundation/logstore/OVLogger.h"
#include "platform/dispatch/Dispatch.h"
#include "testsupport/BenchCleanup.h"
#include "testsupport/DefinitionsFixture.h"
#include "testsupport/DsaSigner.h"
#include "testsupport/EngineFixture.h"
#include "testsupport/MirrorServer.h"
#include "testsupport/PairedRuns.h"
#include "testsupport/TempDir.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t kSignatures = 100'000;
constexpr int kBehind = 20;
constexpr int kInstalled = 1;
constexpr int kAvailable = kInstalled + kBehind;
constexpr std::size_t kChunk = 16 * 1024;
constexpr std::string_view kDomain = "mirrors.test";
constexpr std::string_view kKeyText = "0123456789abcdef";

std::size_t gPace = 1'000'000;  // bytes per second
int gPairs = 3;

// Everything the runs share, made once: the databases, the increments and the mirror.
struct Environment {
    ov::testing::TempDir keys{"ovbk"};
    ov::testing::DsaSigner signer{keys.path()};
    ov::testing::DefinitionsFiles files{signer, std::string(kKeyText)};
    ov::testing::EngineFixture engine{ov::testing::layOutEngineInstallation};
    ov::testing::MirrorServer mirror{{.root = {}, .hostNames = {"dl1.mirrors.test"}}};
    std::unique_ptr<ov::dispatch::SerialQueue> storeQueue = ov::dispatch::SerialQueue::create("bench-store");
    std::unique_ptr<ov::OVLogger> store;
    std::uint64_t fullBytes = 0;
    std::uint64_t incrementBytes = 0;

    Environment()
    {
        files.setFillerSignatures(kSignatures - kAvailable);
        fmt::print(stderr, "building {} versions of a {}-signature database and {} increments...\n", kAvailable,
                   kSignatures, kBehind);
        const auto serve = [&](std::string_view path, const fs::path& file, bool sign) {
            files.publish(mirror.root(), path, file, sign);
            const ov::testing::MirrorServer::Behaviour paced =
                ov::testing::MirrorServer::Behaviour::slow(kChunk, std::chrono::milliseconds(kChunk * 1000 / gPace));
            mirror.setBehaviour(path, paced);
            if (sign)
                mirror.setBehaviour(std::string(path) + ".signature", paced);
        };
        const auto full = files.container("Orvanta", kAvailable);
        fullBytes = fs::file_size(full);
        serve("/Orvanta2/Scripted/Orvanta.cud", full, true);
        for (int v = kInstalled + 1; v <= kAvailable; ++v) {
            const auto increment = files.increment("Orvanta", v);
            incrementBytes += fs::file_size(increment);
            serve(fmt::format("/Orvanta2/Scripted/Orvanta-{}.script", v), increment, true);
        }
        const auto plist = files.definitionsPlist(1);
        serve("/Orvanta2/Orvanta.database", plist, true);
        fs::copy_file(plist, engine.databases() / "Orvanta.database", fs::copy_options::overwrite_existing);
        std::ofstream(engine.databases() / "Orvanta.database.signature") << signer.sign(plist);
        const auto version = keys.writeFile("version.txt", ov::testing::DefinitionsFiles::versionFileText(1, kAvailable));
        files.publish(mirror.root(), "/Orvanta2/Scripted/Orvanta-db-version.txt", version, false);

        const ov::Paths paths(engine.root());
        fs::create_directories(paths.logs());
        store = ov::OVLogger::create({.storeFile = paths.logs() / ov::kLogStoreFileName,
                                      .readOnly = false,
                                      .clock = {},
                                      .queue = storeQueue.get()});
        std::ofstream(keys / "ca.pem") << ov::testing::readFile(mirror.caFile());
    }

    ov::OVDefsUpdaterSettings settings(bool byIncrements) const
    {
        ov::OVDefsUpdaterSettings s;
        s.paths = ov::Paths(engine.root());
        s.downloadDomain = std::string(kDomain);
        s.mirrors = {ov::DownloadMirror{"dl1", false}, ov::DownloadMirror{"dl1", false},
                     ov::DownloadMirror{"dl1", false}};
        s.downloads.connectTo = mirror.connectTo("dl1.mirrors.test");
        s.downloads.caFile = keys.path() / "ca.pem";
        s.downloads.publicKeyPEM = signer.publicKeyPEM();
        s.definitionsFile = {engine.databases() / "Orvanta.database", signer.publicKeyPEM(), std::string(kKeyText)};
        s.logger = store.get();
        s.userAgentString = "Orvanta Helper/bench ";
        // No increments allowed: the same run takes the full file.
        s.maximumIncrements = byIncrements ? 500 : 0;
        return s;
    }

    void installOldVersion()
    {
        fs::copy_file(files.container("Orvanta", kInstalled), engine.databases() / "Orvanta.cud",
                      fs::copy_options::overwrite_existing);
    }
};

// One whole update run from the old version; its wall time in seconds.
double runUpdate(Environment& env, bool byIncrements)
{
    env.installOldVersion();
    ov::OVDefsUpdater updater(nullptr, env.settings(byIncrements));
    unsigned status = 99;
    const auto start = std::chrono::steady_clock::now();
    updater.updateVirusDefs([&](std::optional<ov::Error>, unsigned result, std::string) { status = result; });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 1) {
        fmt::print(stderr, "the update ended with {}\n", status);
        std::exit(1);
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv)
{
    ov::testing::BenchCleanup::start();
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--pace=", 7) == 0) {
            if (const auto pace = std::strtoul(argv[i] + 7, nullptr, 10); pace > 0)
                gPace = pace;
        } else if (std::strncmp(argv[i], "--pairs=", 8) == 0) {
            if (const int pairs = std::atoi(argv[i] + 8); pairs > 0)
                gPairs = pairs;
        } else {
            fmt::print(stderr, "usage: ov_bench_definitions [--pace=BYTES_PER_SECOND] [--pairs=N]\n");
            return 1;
        }
    }
    {
        Environment env;
        fmt::print("pace {} bytes/s; full file {} bytes, {} increments {} bytes\n", gPace, env.fullBytes, kBehind,
                   env.incrementBytes);
        const auto figures = ov::testing::runPairs(
            gPairs, [&] { return runUpdate(env, false); }, [&] { return runUpdate(env, true); });
        ov::testing::printPaired("update from 20 versions behind by increments (anchor: full file)", "s", figures,
                                 "lower is better");
    }
    ov::testing::BenchCleanup::finish();
    return 0;
}
