// The daemon's move of a detected 80 MiB file from another file system into the quarantine folder
// (moveIntoFolderUnderFreeName with copying allowed): the copy, its verification, attributes and
// syncs, the rename into place and the removal of the original; against the anchor, coreutils'
// mv followed by sync of the moved file and the folder (the same copy, syncs and removal, without
// the verification), in alternating pairs (medians, see testsupport/PairedRuns.h). Each sample
// writes a fresh source file first (not timed) and removes the moved one after (not timed). Run
// by hand, as root or as any user who can write both folders:
//
//   bench/ov_bench_quarantine_move [--source=/dev/shm] [--quarantine=<folder on the disk>] [--pairs=N (default 5)]
//
// The source folder must be on another file system than the quarantine folder (by default a
// tmpfs, /dev/shm, and a private folder below /var/tmp). Both private folders are removed at the
// end, also when the run fails.
#include "helper-daemon/FileServices.h"
#include "platform/files/TempFolder.h"
#include "platform/process/Process.h"
#include "testsupport/BenchCleanup.h"
#include "testsupport/PairedRuns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = std::size_t{80} << 20;

fs::path gSourceParent = "/dev/shm";
fs::path gQuarantineParent = "/var/tmp";

struct Folders {
    fs::path source;
    fs::path quarantineParent;
    fs::path quarantine;
    ~Folders()
    {
        std::error_code ignored;
        fs::remove_all(source, ignored);
        fs::remove_all(quarantineParent, ignored);
    }
};

const Folders& folders()
{
    static const Folders made = [] {
        auto source = ov::makePrivateTempFolder("ov-move-bench", gSourceParent);
        auto quarantine = ov::makePrivateTempFolder("ov-move-bench", gQuarantineParent);
        for (const auto* made : {&source, &quarantine}) {
            if (*made)
                ov::testing::BenchCleanup::removeAtEnd(**made);
        }
        if (!source || !quarantine) {
            std::fprintf(stderr, "cannot make the folders\n");
            std::exit(1);
        }
        struct stat a {}, b {};
        if (::stat(source->c_str(), &a) != 0 || ::stat(quarantine->c_str(), &b) != 0 || a.st_dev == b.st_dev) {
            std::fprintf(stderr, "%s and %s must be on different file systems\n", source->c_str(), quarantine->c_str());
            std::exit(1);
        }
        return Folders{*source, *quarantine, *quarantine / "Quarantine"};
    }();
    return made;
}

void writeSource(const fs::path& file)
{
    static const std::vector<char> bytes = [] {
        std::vector<char> b(kFileBytes);
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<char>((i * 2654435761u) >> 24);
        return b;
    }();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        std::perror(file.c_str());
        std::exit(1);
    }
    ::close(fd);
}

// Milliseconds of one move of a fresh source file by `move`, which returns where the file went.
double timedMove(const std::function<std::optional<fs::path>(const fs::path& source)>& move)
{
    const Folders& f = folders();
    const fs::path source = f.source / "evil.bin";
    writeSource(source);
    const auto start = std::chrono::steady_clock::now();
    const auto moved = move(source);
    const double milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!moved) {
        std::fprintf(stderr, "the move failed\n");
        std::exit(1);
    }
    fs::remove(*moved);
    // Writes of one sample are not left for the next to pay for.
    ::sync();
    return milliseconds;
}

std::optional<fs::path> daemonMove(const fs::path& source)
{
    auto moved = ov::moveIntoFolderUnderFreeName(source, folders().quarantine, true);
    if (!moved) {
        std::fprintf(stderr, "%s\n", moved.error().reason.c_str());
        return std::nullopt;
    }
    return *moved;
}

bool runTool(const char* program, std::vector<std::string> arguments)
{
    ov::process::LaunchSpec spec;
    spec.program = program;
    spec.arguments = std::move(arguments);
    spec.environment = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
    spec.timeLimit = std::chrono::minutes(5);
    auto ended = ov::process::runDiscardingOutput(std::move(spec));
    return ended && ended->exited && ended->exitCode == 0;
}

std::optional<fs::path> toolMove(const fs::path& source)
{
    const fs::path destination = folders().quarantine / source.filename();
    if (!runTool("/usr/bin/mv", {"--", source.string(), destination.string()}) ||
        !runTool("/usr/bin/sync", {"--", destination.string(), folders().quarantine.string()}))
        return std::nullopt;
    return destination;
}

}  // namespace

int main(int argc, char** argv)
{
    ov::testing::BenchCleanup::start();
    int pairs = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--source=", 9) == 0) {
            gSourceParent = argv[i] + 9;
        } else if (std::strncmp(argv[i], "--quarantine=", 13) == 0) {
            gQuarantineParent = argv[i] + 13;
        } else if (std::strncmp(argv[i], "--pairs=", 8) == 0) {
            pairs = std::max(1, std::atoi(argv[i] + 8));
        } else {
            std::fprintf(stderr, "usage: ov_bench_quarantine_move [--source=DIR] [--quarantine=DIR] [--pairs=N]\n");
            return 1;
        }
    }
    fs::create_directories(folders().quarantine);
    const auto figures = ov::testing::runPairs(
        pairs, [] { return timedMove(toolMove); }, [] { return timedMove(daemonMove); });
    ov::testing::printPaired("move of 80 MiB across file systems (anchor: mv, then sync)", "ms", figures,
                             "lower is better");
    ov::testing::BenchCleanup::finish();
    return 0;
}
