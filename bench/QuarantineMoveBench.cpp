// The daemon's move of a detected 80 MiB file from another file system into the quarantine folder
// (moveIntoFolderUnderFreeName with copying allowed): the copy, its verification, attributes and
// syncs, the rename into place and the removal of the original. Each iteration writes a fresh
// source file first (not timed) and removes the moved one after (not timed). Run by hand, as root
// or as any user who can write both folders:
//
//   bench/ov_bench_quarantine_move [--source=/dev/shm] [--quarantine=<folder on the disk>]
//                                  [google benchmark flags]
//
// The source folder must be on another file system than the quarantine folder (by default a
// tmpfs, /dev/shm, and a private folder below /var/tmp). Both private folders are removed at the
// end.
#include "helper-daemon/FileServices.h"
#include "platform/files/TempFolder.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

void BM_MoveAcrossFileSystems(benchmark::State& state)
{
    const Folders& f = folders();
    const fs::path source = f.source / "evil.bin";
    for (auto _ : state) {
        state.PauseTiming();
        writeSource(source);
        state.ResumeTiming();
        auto moved = ov::moveIntoFolderUnderFreeName(source, f.quarantine, true);
        state.PauseTiming();
        if (!moved) {
            state.SkipWithError(moved.error().reason.c_str());
            break;
        }
        fs::remove(*moved);
        // Writes of one iteration are not left for the next to pay for.
        ::sync();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

BENCHMARK(BM_MoveAcrossFileSystems)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strncmp(argv[i], "--source=", 9) == 0) {
            gSourceParent = argv[i] + 9;
            continue;
        }
        if (i > 0 && std::strncmp(argv[i], "--quarantine=", 13) == 0) {
            gQuarantineParent = argv[i] + 13;
            continue;
        }
        arguments.push_back(argv[i]);
    }
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
