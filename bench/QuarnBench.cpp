// Quarn from exec to its printed line: "Quarn --version" against the real daemon program running
// in foreground mode under a private root (the daemon's acceptance reads and verifies Quarn's whole
// executable, so the figure holds it), and the usage line ("Quarn" alone) under a root with no
// daemon; the two alternate, pair by pair, so that the machine's load falls on both alike. Each
// run's peak memory is its maximum resident set (wait4). As a floor, /bin/echo's exec to its line.
// Run by hand from a Release build folder:
//
//   bench/ov_bench_quarn [pairs (default 200)]
//
// The programs are started with posix_spawn and a pipe here, not through the process layer, whose
// reader rests 10 ms after a small read: that pause would be measured instead of Quarn.
#include "platform/dispatch/Dispatch.h"
#include "platform/files/TempFolder.h"
#include "platform/process/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace ov;
using Clock = std::chrono::steady_clock;

std::filesystem::path buildFolder()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

std::filesystem::path makeRoot(std::string_view prefix)
{
    auto root = makePrivateTempFolder(prefix);
    if (!root) {
        std::fprintf(stderr, "cannot make a temporary root: %s\n", root.error().reason.c_str());
        std::exit(1);
    }
    std::filesystem::create_directories(*root / "var/lib/orvanta/Logs");
    return *root;
}

std::vector<std::string> environmentWith(const std::filesystem::path& root, bool systemBus)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text = *entry;
        if (!text.starts_with("ORVANTA_ROOT=") && (systemBus || !text.starts_with("DBUS_SYSTEM_BUS_ADDRESS=")))
            environment.emplace_back(text);
    }
    environment.push_back("ORVANTA_ROOT=" + root.string());
    // The daemon is kept off the machine's bus (it would take a sleep inhibitor there); Quarn
    // reads polkit's actions from it as it does for a user.
    if (!systemBus)
        environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-system-bus").string());
    return environment;
}

struct Sample {
    double milliseconds = 0;  // exec to the end of the first line
    long peakKiB = 0;
    int status = -1;
};

// Runs `program` and times it to the first line break on its standard output.
Sample runOnce(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    Sample sample;
    pid_t pid = 0;
    const auto started = Clock::now();
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        std::fprintf(stderr, "cannot start %s\n", program.c_str());
        std::exit(1);
    }
    std::string text;
    const auto deadline = started + std::chrono::seconds(20);
    while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd watched{out[0], POLLIN, 0};
        if (::poll(&watched, 1, 1000) <= 0)
            continue;
        char buffer[4096];
        const ssize_t count = ::read(out[0], buffer, sizeof buffer);
        if (count <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(count));
    }
    sample.milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    ::close(out[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    sample.peakKiB = usage.ru_maxrss;
    sample.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (text.find('\n') == std::string::npos)
        sample.milliseconds = -1;
    return sample;
}

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())));
    return values[at];
}

void report(const char* name, const std::vector<Sample>& samples)
{
    std::vector<double> times;
    std::vector<double> peaks;
    int failures = 0;
    for (const Sample& sample : samples) {
        if (sample.milliseconds < 0) {
            ++failures;
            continue;
        }
        times.push_back(sample.milliseconds);
        peaks.push_back(static_cast<double>(sample.peakKiB) / 1024.0);
    }
    if (times.empty()) {
        std::printf("%-28s no line in %d runs\n", name, failures);
        return;
    }
    std::printf("%-28s p50 %7.2f ms  p90 %7.2f ms  p99 %7.2f ms  max %7.2f ms  peak memory median %5.1f MiB, max %5.1f MiB"
                "  (%zu runs, %d without a line)\n",
                name, percentile(times, 0.5), percentile(times, 0.9), percentile(times, 0.99),
                percentile(times, 1.0), percentile(peaks, 0.5), percentile(peaks, 1.0), times.size(), failures);
}

}  // namespace

int main(int argc, char** argv)
{
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const std::filesystem::path build = buildFolder();
    const std::filesystem::path quarn = build / "cli/Quarn";
    const std::filesystem::path daemonProgram = build / "helper-daemon/OrvantaHelperTool";
    const std::filesystem::path withDaemon = makeRoot("ovbq");
    const std::filesystem::path withoutDaemon = makeRoot("ovbu");

    process::LaunchSpec spec;
    spec.program = daemonProgram;
    spec.arguments = {"--foreground"};
    spec.environment = environmentWith(withDaemon, false);
    auto daemon = process::Process::launch(std::move(spec), {}, dispatch::mainQueue(), dispatch::mainQueue());
    if (!daemon) {
        std::fprintf(stderr, "cannot start the daemon: %s\n", daemon.error().reason.c_str());
        return 1;
    }
    const auto socket = withDaemon / "run/orvanta/OrvantaHelperTool";
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(socket) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a benchmark's polling, not a test

    const auto quarnWithDaemon = environmentWith(withDaemon, true);
    const auto quarnWithout = environmentWith(withoutDaemon, true);
    // Warm the caches (the programs, the daemon's first acceptance).
    for (int i = 0; i < 5; ++i) {
        (void)runOnce(quarn, {"--version"}, quarnWithDaemon);
        (void)runOnce(quarn, {}, quarnWithout);
    }
    std::vector<Sample> versions;
    std::vector<Sample> usages;
    std::vector<Sample> floors;
    for (int pair = 0; pair < pairs; ++pair) {
        const auto version = [&] { versions.push_back(runOnce(quarn, {"--version"}, quarnWithDaemon)); };
        const auto usage = [&] { usages.push_back(runOnce(quarn, {}, quarnWithout)); };
        if (pair % 2 == 0) {
            version();
            usage();
        } else {
            usage();
            version();
        }
        floors.push_back(runOnce("/bin/echo", {"x"}, quarnWithout));
    }
    for (const Sample& sample : versions) {
        if (sample.status != 0) {
            std::fprintf(stderr, "Quarn --version ended with %d\n", sample.status);
            break;
        }
    }
    std::printf("%d alternating pairs\n", pairs);
    report("Quarn --version (daemon)", versions);
    report("Quarn (usage, no daemon)", usages);
    report("/bin/echo (exec floor)", floors);

    (*daemon)->kill();
    std::error_code ignored;
    std::filesystem::remove_all(withDaemon, ignored);
    std::filesystem::remove_all(withoutDaemon, ignored);
    return 0;
}
