// The daemon program's answer to a sleep: the time from logind's PrepareForSleep(true) to the
// daemon releasing its delay inhibitor (the inhibitor's descriptor closed), while scans are
// running (--scans=N, default 50, each an engine scan of /usr with progress call-backs). logind
// waits 5 s at most; the goal is 100 ms. Each round lets the scans run (--awake-ms, default 500),
// sends the sleep, measures, holds the sleep (--asleep-ms, default 500) and sends the wake, after
// which the daemon takes a new inhibitor. After each release every engine must be stopped.
//
// logind is testsupport/FakeLogind on a private bus (testsupport/PrivateBus), which the daemon
// is given as its system bus. Run by hand as root from the build folder (the test services
// running: scripts/start-test-services):
//
//   bench/ov_bench_sleep [--rounds=N (default 20)] [--scans=N] [--awake-ms=N] [--asleep-ms=N]
//
// The daemon's test build is found beside this one in the build folder and trusts this program,
// which the test chain signs. Everything it starts (the daemon, its engines, the bus) ends and
// its private root is removed when it ends, also when it fails.
#include "platform/dispatch/Dispatch.h"
#include "platform/files/TempFolder.h"
#include "platform/security/authorization/ExternalForm.h"
#include "platform/xpc/Connection.h"
#include "scanning/EngineInstallation.h"
#include "testsupport/BenchCleanup.h"
#include "testsupport/BenchDaemon.h"
#include "testsupport/EngineFixture.h"
#include "testsupport/FakeLogind.h"
#include "testsupport/PrivateBus.h"
#include "testsupport/ProcessTree.h"
#include "xpc/HelperToolProtocol.h"

#include <fmt/format.h>

#include <signal.h>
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
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ov;
using testing::BenchCleanup;
using testing::waitUntil;
using Clock = std::chrono::steady_clock;

constexpr double kGoalMilliseconds = 100;
constexpr auto kReleaseLimit = std::chrono::milliseconds(10000);

int gRounds = 20;
int gScans = 50;
int gAwakeMilliseconds = 500;
int gAsleepMilliseconds = 500;

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "ov_bench_sleep: %s\n", what.c_str());
    std::exit(1);
}

// The process groups led by processes below `ancestor`, with each leader's state ('T' stopped).
std::map<pid_t, char> descendantGroupLeaders(pid_t ancestor)
{
    std::map<pid_t, char> leaders;
    for (const auto& [pid, stat] : testing::processesBelow(ancestor)) {
        if (stat.group == pid)
            leaders[pid] = stat.state;
    }
    return leaders;
}

double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

std::string scanID(int i) { return "Sleep-" + std::to_string(i); }

void run()
{
    auto made = makePrivateTempFolder("ovbench-sleep");
    if (!made)
        fail("cannot make a temporary root: " + made.error().reason);
    const fs::path root = *made;
    BenchCleanup::removeAtEnd(root);
    fs::create_directories(root / "var/lib/orvanta/Logs");
    fs::create_directories(root / "etc");
    std::ofstream(root / "etc/passwd") << "root:x:0:0:root:/root:/bin/sh\n";
    std::vector<double> releases;
    std::map<char, std::size_t> notStopped;  // by their state
    {
        testing::EngineFixture engine(root, [](const fs::path& at) {
            const auto laidOut =
                layOutEngineInstallation(EngineInstallation(Paths(at)), {ORVANTA_BENCH_ENGINE_LAUNCHER, "1.4.6"});
            if (!laidOut)
                fail(laidOut.error().reason);
        });
        const auto bus = testing::PrivateBus::start();
        if (!bus)
            fail("cannot start the private bus");
        const auto logind = testing::FakeLogind::start(bus->address());
        if (!logind)
            fail("cannot stand in for logind on the private bus");
        testing::BenchDaemon daemon(root, {"DBUS_SYSTEM_BUS_ADDRESS=" + bus->address()});
        if (!waitUntil([&] { return fs::exists(daemon.socket()); }, std::chrono::seconds(30)) ||
            !waitUntil([&] { return logind->inhibitorsTaken() == 1 && logind->latestInhibitorHeld(); },
                       std::chrono::seconds(30)))
            fail("the daemon did not start or took no inhibitor");

        auto connection = xpc::Connection::connect(daemon.socket());
        connection->resume();
        protocols::HelperToolProxy proxy(*connection);
        auto form = authorization::makeExternalFormForThisProcess();
        if (!form)
            fail("no authorization form: " + form.error().reason);
        std::atomic<int> started = 0;
        std::atomic<int> refused = 0;
        for (int i = 0; i < gScans; ++i) {
            proxy.runScan(scanID(i), "", {"/usr"}, false, {}, {}, false, std::nullopt, false, true, false, std::nullopt,
                          "ov_bench_sleep", Data(form->begin(), form->end()),
                          [&](Expected<std::tuple<std::optional<Error>>> answer) {
                              ++(answer && !std::get<0>(*answer) ? started : refused);
                          });
        }
        if (!waitUntil([&] { return started + refused == gScans; }, std::chrono::seconds(60)) || refused > 0)
            fail("not every scan started");
        const pid_t daemonPid = daemon.pid();
        if (!waitUntil([&] { return descendantGroupLeaders(daemonPid).size() >= static_cast<std::size_t>(gScans); },
                       std::chrono::seconds(60)))
            fail("the engines of the scans did not all start");
        BenchCleanup::killDescendantGroupsAtEnd(daemonPid);
        const std::size_t engines = descendantGroupLeaders(daemonPid).size();

        for (int round = 0; round < gRounds; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(gAwakeMilliseconds));  // the scans run
            if (descendantGroupLeaders(daemonPid).size() < engines)
                fail("a scan ended during the rounds");
            Clock::time_point sent;
            if (!logind->prepareForSleep(true, &sent))
                fail("cannot send PrepareForSleep(true)");
            if (!logind->waitUntilLatestInhibitorReleased(kReleaseLimit))
                fail("the daemon did not release its inhibitor");
            releases.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            for (const auto& [leader, state] : descendantGroupLeaders(daemonPid)) {
                if (state != 'T')
                    ++notStopped[state];
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(gAsleepMilliseconds));  // the machine sleeps
            if (!logind->prepareForSleep(false))
                fail("cannot send PrepareForSleep(false)");
            const auto taken = static_cast<std::size_t>(round + 2);
            if (!waitUntil([&] { return logind->inhibitorsTaken() == taken && logind->latestInhibitorHeld(); },
                           std::chrono::seconds(30)))
                fail("the daemon took no new inhibitor after the wake");
        }

        for (int i = 0; i < gScans; ++i)
            (void)proxy.stopScanningFilesForScanWithID(scanID(i));
        (void)waitUntil([&] { return descendantGroupLeaders(daemonPid).empty(); }, std::chrono::seconds(10));
        // Whatever did not end with its scan ends with the daemon.
        for (const auto& [leader, state] : descendantGroupLeaders(daemonPid))
            (void)::kill(-leader, SIGKILL);
        connection.reset();
    }
    std::error_code ignored;
    fs::remove_all(root, ignored);

    const double median = percentile(releases, 0.5);
    std::printf("sleep: PrepareForSleep(true) to the inhibitor released, %d scans running, %zu rounds\n", gScans,
                releases.size());
    std::printf("  median %.2f ms (min %.2f, p90 %.2f, max %.2f)   goal <= %.0f ms   ratio %.3f\n", median,
                *std::min_element(releases.begin(), releases.end()), percentile(releases, 0.9),
                *std::max_element(releases.begin(), releases.end()), kGoalMilliseconds, median / kGoalMilliseconds);
    // SIGSTOP takes effect when the engine next runs in the kernel: one reading a disk (state D)
    // may show its stop a moment after the release.
    std::string states;
    std::size_t late = 0;
    for (const auto& [state, count] : notStopped) {
        states += fmt::format(" {}={}", state, count);
        late += count;
    }
    std::printf("  engines not yet shown stopped when the inhibitor was released: %zu of %zu (%d a round)%s\n", late,
                releases.size() * static_cast<std::size_t>(gScans), gScans, states.c_str());
    std::fflush(stdout);
}

int numberAfter(const char* argument, std::string_view option, int least)
{
    return std::max(least, std::atoi(argument + option.size()));
}

}  // namespace

int main(int argc, char** argv)
{
    BenchCleanup::start();
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.starts_with("--rounds="))
            gRounds = numberAfter(argv[i], "--rounds=", 1);
        else if (argument.starts_with("--scans="))
            gScans = numberAfter(argv[i], "--scans=", 1);
        else if (argument.starts_with("--awake-ms="))
            gAwakeMilliseconds = numberAfter(argv[i], "--awake-ms=", 0);
        else if (argument.starts_with("--asleep-ms="))
            gAsleepMilliseconds = numberAfter(argv[i], "--asleep-ms=", 0);
        else
            fail("unknown argument " + std::string(argument));
    }
    if (::geteuid() != 0)
        fail("the daemon's engines and the authorization need root");
    run();
    BenchCleanup::finish();
    return 0;
}
