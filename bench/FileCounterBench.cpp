// The daemon's file counter against find(1) on a generated tree of 200,000 files, warm cache, like
// against like, in alternating pairs (medians, see testsupport/PairedRuns.h):
//   no pattern    OVFileCounter without an expression   vs  find T -type f | wc -l
//   pattern       OVFileCounter with "/skip[0-9]+$"     vs  find T -regextype posix-extended
//                                                           -regex '.*/skip[0-9]+' -prune -o
//                                                           -type f -size +0c -print | wc -l
// find's lines are counted here as wc -l counts them. The tree: 40 folders of 50 folders of 100 files;
// every tenth file is empty, and one folder in twenty is named "skipN". Run by hand:
//
//   bench/ov_bench_file_counter [pairs (default 5)]
//
// The tree is made in a private temporary folder (TMPDIR) and is gone when the program ends, also
// when it fails.
#include "helper-daemon/OVFileCounter.h"
#include "platform/files/TempFolder.h"
#include "testsupport/BenchCleanup.h"
#include "testsupport/PairedRuns.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kTop = 40;
constexpr int kMiddle = 50;
constexpr int kFiles = 100;  // 40 * 50 * 100 = 200,000 files

struct Tree {
    fs::path root;
    std::uint64_t files = 0;         // every file
    std::uint64_t keptFiles = 0;     // files larger than 0 outside the "skip" folders
};

void makeFile(const fs::path& path, bool empty)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    if (!empty && ::write(fd, "x", 1) != 1)
        std::exit(1);
    ::close(fd);
}

Tree makeTree()
{
    auto folder = ov::makePrivateTempFolder("ov-counter-bench");
    if (!folder) {
        std::fprintf(stderr, "%s\n", folder.error().reason.c_str());
        std::exit(1);
    }
    ov::testing::BenchCleanup::removeAtEnd(*folder);
    Tree result;
    result.root = *folder / "tree";
    int middleIndex = 0;
    for (int top = 0; top < kTop; ++top) {
        for (int middle = 0; middle < kMiddle; ++middle, ++middleIndex) {
            const bool skipped = middleIndex % 20 == 7;
            const fs::path dir = result.root / fmt::format("t{}", top) / fmt::format("{}{}", skipped ? "skip" : "m", middle);
            fs::create_directories(dir);
            for (int file = 0; file < kFiles; ++file) {
                const bool empty = file % 10 == 3;
                makeFile(dir / fmt::format("{}{}", file % 25 == 0 ? ".f" : "f", file), empty);
                ++result.files;
                if (!skipped && !empty)
                    ++result.keptFiles;
            }
        }
    }
    return result;
}

// Runs find with `arguments` and counts the lines it prints.
std::uint64_t findLines(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    std::string program = "/usr/bin/find";
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        std::exit(1);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::uint64_t lines = 0;
    char buffer[65536];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        for (ssize_t at = 0; at < got; ++at)
            lines += buffer[at] == '\n';
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return lines;
}

void check(std::uint64_t counted, std::uint64_t expected)
{
    if (counted != expected) {
        std::fprintf(stderr, "counted %llu, expected %llu\n", static_cast<unsigned long long>(counted),
                     static_cast<unsigned long long>(expected));
        std::exit(1);
    }
}

template <class Walk>
double milliseconds(Walk&& walk)
{
    const auto start = std::chrono::steady_clock::now();
    walk();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    ov::testing::BenchCleanup::start();
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const Tree made = makeTree();
    const std::string root = made.root.string();
    // The first walk of each kind warms the cache; the timed ones follow.
    (void)ov::OVFileCounter().countFilesAtPath({root}, std::nullopt);
    (void)findLines({root, "-type", "f", "-size", "+0c"});

    const auto noPattern = ov::testing::runPairs(
        pairs, [&] { return milliseconds([&] { check(findLines({root, "-type", "f"}), made.files); }); },
        [&] {
            return milliseconds([&] { check(ov::OVFileCounter().countFilesAtPath({root}, std::nullopt), made.files); });
        });
    ov::testing::printPaired("file count, no pattern (anchor: find)", "ms", noPattern, "lower is better");
    const auto pattern = ov::testing::runPairs(
        pairs,
        [&] {
            return milliseconds([&] {
                check(findLines({root, "-regextype", "posix-extended", "-regex", ".*/skip[0-9]+", "-prune", "-o",
                                 "-type", "f", "-size", "+0c", "-print"}),
                      made.keptFiles);
            });
        },
        [&] {
            return milliseconds([&] {
                check(ov::OVFileCounter().countFilesAtPath({root}, std::string("/skip[0-9]+$")), made.keptFiles);
            });
        });
    ov::testing::printPaired("file count, pattern (anchor: find)", "ms", pattern, "lower is better");
    std::error_code ignored;
    fs::remove_all(made.root.parent_path(), ignored);
    ov::testing::BenchCleanup::finish();
    return 0;
}
