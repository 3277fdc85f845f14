/*
 * Launches the daemon's test build under a private root, ties its life to one object and supplies
 * the small helpers a benchmark needs around it. The constructor builds the environment in layers:
 * entries for the root, then the caller's extras over them, then the inherited ones whose names
 * are still free. The launched child is handed to BenchCleanup at once, so it is ended even if the
 * destructor never runs.
 */
#include "testsupport/BenchDaemon.h"

#include "platform/dispatch/Dispatch.h"
#include "platform/process/Process.h"
#include "testsupport/BenchCleanup.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

extern char** environ;

namespace ov::testing {

std::filesystem::path benchBuildFolder()
{
    // Two steps up from the executable: <build>/bench/program gives <build>/bench, then <build>.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds gives true even with a
    // limit of zero.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

BenchDaemon::BenchDaemon(const std::filesystem::path& root, const std::vector<std::string>& extraEnvironment)
    : socket_(root / "run/orvanta/OrvantaHelperTool"), queue_(dispatch::SerialQueue::create("bench daemon"))
{
    // The '=' stays in the key, so TMPDIR=/a has the key "TMPDIR=" and cannot match TMPDIR2=/b. An
    // entry without '=' gives an empty key, because npos + 1 wraps to 0.
    const auto key = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
    // The daemon's temporary folders (a scan's file list) go below the root, so they go with it
    // also when the daemon is killed in the middle of a scan.
    const std::filesystem::path temporary = root / "var/tmp";
    std::error_code error;
    std::filesystem::create_directories(temporary, error);
    std::vector<std::string> own = {"ORVANTA_ROOT=" + root.string(), "ORVANTA_ETC_ROOT=" + (root / "etc").string(),
                                    "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-system-bus").string(),
                                    "TMPDIR=" + temporary.string()};
    // An extra entry replaces the root's one or the inherited one of its name.
    for (const std::string& extra : extraEnvironment) {
        // Erasing before adding leaves one entry for each name, and of two extras with the same
        // name the later wins.
        std::erase_if(own, [&](const std::string& entry) { return key(entry) == key(extra); });
        own.push_back(extra);
    }
    process::LaunchSpec spec;
    spec.program = benchBuildFolder() / "helper-daemon/test-build/OrvantaHelperTool";
    spec.arguments = {"--foreground"};
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view inherited = *entry;
        // An inherited entry is passed on only if its name is not set above, so the child never
        // sees two values for one of those names.
        if (std::none_of(own.begin(), own.end(), [&](const std::string& mine) { return key(mine) == key(inherited); }))
            spec.environment.emplace_back(inherited);
    }
    spec.environment.insert(spec.environment.end(), own.begin(), own.end());
    process::ProcessCallbacks callbacks;
    callbacks.onStandardOutput = [](std::span<const std::uint8_t>) {};
    callbacks.onStandardError = [](std::span<const std::uint8_t>) {};
    auto launched = process::Process::launch(std::move(spec), std::move(callbacks), *queue_, *queue_);
    if (!launched) {
        std::fprintf(stderr, "%s: cannot start the daemon: %s\n", program_invocation_short_name,
                     launched.error().reason.c_str());
        std::exit(1);
    }
    process_ = std::move(*launched);
    // Registered right after the launch, while the child is still unreaped, as killAtEnd requires.
    BenchCleanup::killAtEnd(process_->pid());
}

BenchDaemon::~BenchDaemon()
{
    if (process_->isRunning())
        process_->kill();
}

pid_t BenchDaemon::pid() const { return process_->pid(); }

}  // namespace ov::testing
