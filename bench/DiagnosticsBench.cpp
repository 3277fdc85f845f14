// A diagnostics collection with the logs, against the real daemon program under a private root:
// the settings folder, a full log folder (the live log and 10 rotated archives of 5,120 KB), the
// console logs of three users and a 200 MB crash report. Each pair runs the daemon's collection
// and, as the floor, zip alone over the same files (the same options, straight from where they
// lie), in alternating order, and prints both wall times and the daemon's growth: its peak
// resident memory during the collection (the peak is reset first through /proc/<pid>/clear_refs)
// less its resident memory before. Run by hand, as root, from the build folder, with polkit
// running (scripts/start-test-services):
//
//   bench/ov_bench_diagnostics [pairs (default 5)]
//
// The daemon reads its users from a passwd file of the benchmark's (ORVANTA_ETC_ROOT), so the
// machine's own users and root's home do not enter the figures. Everything lives in a private
// temporary folder, removed at the end, also when the run fails.
#include "platform/dispatch/Dispatch.h"
#include "platform/files/TempFolder.h"
#include "platform/process/Process.h"
#include "platform/security/authorization/ExternalForm.h"
#include "platform/xpc/Connection.h"
#include "testsupport/BenchCleanup.h"
#include "xpc/HelperToolProtocol.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace ov;
using Clock = std::chrono::steady_clock;

fs::path buildFolder()
{
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

[[noreturn]] void die(const std::string& why)
{
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(1);
}

void writeFile(const fs::path& path, const std::function<void(std::ofstream&)>& fill)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    fill(out);
    if (!out)
        die("cannot write " + path.string());
}

// Text that compresses like a log: lines with a time, a counter and a path.
void logText(std::ofstream& out, std::size_t bytes)
{
    std::size_t written = 0;
    for (std::size_t line = 0; written < bytes; ++line) {
        const std::string text = fmt::format("2025-01-06 10:{:02}:{:02}.{:03} OrvantaHelperTool[812] Scanned "
                                             "/home/user{}/Documents/file{}.pdf: OK\n",
                                             (line / 60) % 60, line % 60, line % 1000, line % 3, line);
        out << text;
        written += text.size();
    }
}

// Bytes that do not compress, like a bzip2 archive.
void randomBytes(std::ofstream& out, std::size_t bytes, std::mt19937_64& random)
{
    std::vector<std::uint64_t> block(8192);
    for (std::size_t written = 0; written < bytes; written += block.size() * 8) {
        for (auto& word : block)
            word = random();
        out.write(reinterpret_cast<const char*>(block.data()),
                  static_cast<std::streamsize>(std::min(bytes - written, block.size() * 8)));
    }
}

// A core image: of every four 4 KiB pages, two are empty, one holds data that does not compress,
// one text.
void crashImage(std::ofstream& out, std::size_t bytes, std::mt19937_64& random)
{
    const std::string zeros(4096, '\0');
    std::string text;
    while (text.size() < 4096)
        text += "frame #12 0x00005612a3c4 in OVScanner::scanFinished() at scanning/OVScanner.cpp:412\n";
    text.resize(4096);
    std::vector<std::uint64_t> page(512);
    for (std::size_t written = 0; written < bytes; written += 4 * 4096) {
        out.write(zeros.data(), 4096);
        out.write(zeros.data(), 4096);
        for (auto& word : page)
            word = random();
        out.write(reinterpret_cast<const char*>(page.data()), 4096);
        out.write(text.data(), 4096);
    }
}

struct Fixture {
    fs::path root;
    std::vector<std::string> inputs;  // what zip alone packs
};

Fixture makeFixture()
{
    auto made = makePrivateTempFolder("ovbenchd");
    if (!made)
        die("cannot make a temporary root: " + made.error().reason);
    ov::testing::BenchCleanup::removeAtEnd(*made);  // also when the run fails
    Fixture fixture{*made, {}};
    const fs::path& root = fixture.root;
    std::mt19937_64 random(42);
    fs::create_directories(root / "tmp");
    std::string passwd = fmt::format("root:x:0:0:root:{}:/bin/sh\n", (root / "roothome").string());
    for (int user = 1; user <= 3; ++user) {
        const fs::path logs = root / fmt::format("home/user{}/.local/state/orvanta", user);
        passwd += fmt::format("user{}:x:{}:{}::{}:/bin/sh\n", user, 1000 + user, 1000 + user,
                              (root / fmt::format("home/user{}", user)).string());
        writeFile(logs / "Orvanta-Console.log", [](std::ofstream& out) { logText(out, 2u << 20); });
        writeFile(logs / "Orvanta-UI-Helper-Console.log", [](std::ofstream& out) { logText(out, 1u << 20); });
        fixture.inputs.push_back((logs / "Orvanta-Console.log").string());
        fixture.inputs.push_back((logs / "Orvanta-UI-Helper-Console.log").string());
    }
    writeFile(root / "etc/passwd", [&](std::ofstream& out) { out << passwd; });
    writeFile(root / "roothome/.profile", [](std::ofstream& out) { out << "# root\n"; });
    const fs::path product = root / "var/lib/orvanta";
    writeFile(product / "Settings/global.plist", [](std::ofstream& out) { logText(out, 4096); });
    writeFile(product / "Settings/Users/user1.plist", [](std::ofstream& out) { logText(out, 16384); });
    writeFile(product / "Logs/Orvanta-helper.log", [](std::ofstream& out) { logText(out, 5120u * 1024); });
    for (int archive = 0; archive < 10; ++archive)
        writeFile(product / fmt::format("Logs/Orvanta-helper.log.{}.bz2", archive),
                  [&](std::ofstream& out) { randomBytes(out, 5120u * 1024, random); });
    const fs::path crash = root / "var/crash/_usr_local_libexec_orvanta_OrvantaHelperTool.0.crash";
    writeFile(crash, [&](std::ofstream& out) { crashImage(out, 200u * 1000 * 1000, random); });
    fixture.inputs.push_back((product / "Settings").string());
    fixture.inputs.push_back((product / "Logs").string());
    fixture.inputs.push_back(crash.string());
    return fixture;
}

std::vector<std::string> environmentFor(const Fixture& fixture)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text = *entry;
        if (!text.starts_with("ORVANTA_ROOT=") && !text.starts_with("ORVANTA_ETC_ROOT=") &&
            !text.starts_with("DBUS_SYSTEM_BUS_ADDRESS="))
            environment.emplace_back(text);
    }
    environment.push_back("ORVANTA_ROOT=" + fixture.root.string());
    environment.push_back("ORVANTA_ETC_ROOT=" + (fixture.root / "etc").string());
    // Not the machine's bus: the daemon must not take a sleep inhibitor of the real system.
    environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (fixture.root / "no-system-bus").string());
    return environment;
}

// "VmRSS" or "VmHWM" of a process, in KiB.
long statusKiB(pid_t pid, std::string_view field)
{
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field))
            return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return -1;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

class Daemon {
public:
    explicit Daemon(const Fixture& fixture) : queue_(dispatch::SerialQueue::create("bench daemon"))
    {
        process::LaunchSpec spec;
        // The daemon's test build: like every test and benchmark program, this one is signed by the
        // test chain, which the product's daemon never trusts.
        spec.program = buildFolder() / "helper-daemon/test-build/OrvantaHelperTool";
        spec.arguments = {"--foreground"};
        spec.environment = environmentFor(fixture);
        process::ProcessCallbacks callbacks;
        callbacks.onStandardOutput = [](std::span<const std::uint8_t>) {};
        callbacks.onStandardError = [](std::span<const std::uint8_t>) {};
        auto launched = process::Process::launch(std::move(spec), std::move(callbacks), *queue_, *queue_);
        if (!launched)
            die("cannot start the daemon: " + launched.error().reason);
        process_ = std::move(*launched);
        ov::testing::BenchCleanup::killAtEnd(process_->pid());  // also when the run fails
        const fs::path socket = fixture.root / "run/orvanta/OrvantaHelperTool";
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        std::error_code error;
        while (!fs::is_socket(socket, error)) {
            if (Clock::now() > deadline)
                die("the daemon did not listen");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a benchmark's polling, not a test
        }
        connection_ = xpc::Connection::connect(socket);
        connection_->resume();
    }
    ~Daemon() { process_->kill(); }

    pid_t pid() const { return process_->pid(); }

    // One collection with the logs; the archive's path.
    fs::path collect(std::int64_t reference)
    {
        auto form = authorization::makeExternalFormForThisProcess();
        if (!form)
            die("no authorization form: " + form.error().reason);
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Expected<std::tuple<std::optional<Error>, std::optional<std::string>>>> answer;
        protocols::HelperToolProxy(*connection_).collectDiagnostics(
            Dictionary{{"Bench", Value(true)}}, std::vector<std::string>{}, true, protocols::Number::integer(reference),
            Data(form->begin(), form->end()), [&](auto result) {
                std::lock_guard lock(mutex);
                answer = std::move(result);
                done.notify_one();
            });
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return answer.has_value(); });
        if (!*answer)
            die("no answer: " + answer->error().reason);
        const auto& [failure, archive] = **answer;
        if (failure)
            die(fmt::format("the collection failed: {} {} {}", failure->domain, failure->code, failure->reason));
        return *archive;
    }

private:
    std::unique_ptr<dispatch::SerialQueue> queue_;
    std::unique_ptr<process::Process> process_;
    std::unique_ptr<xpc::Connection> connection_;
};

double zipAlone(const Fixture& fixture)
{
    const fs::path archive = fixture.root / "tmp/alone.zip";
    fs::remove(archive);
    process::LaunchSpec spec;
    spec.program = "/usr/bin/zip";
    spec.arguments = {"-9", "-r", "-y", archive.string(), "--"};
    spec.arguments.insert(spec.arguments.end(), fixture.inputs.begin(), fixture.inputs.end());
    spec.environment = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
    const auto start = Clock::now();
    auto ended = process::runDiscardingOutput(std::move(spec));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ended || !ended->exited || ended->exitCode != 0)
        die("zip alone failed");
    fs::remove(archive);
    return seconds;
}

}  // namespace

int main(int argc, char** argv)
{
    ov::testing::BenchCleanup::start();
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const Fixture fixture = makeFixture();
    {
        Daemon daemon(fixture);
        // A first collection, so that the figures show a running daemon's growth, not its first use.
        fs::remove_all(daemon.collect(0).parent_path());
        std::vector<double> collections, floors, growths;
        std::uintmax_t archiveBytes = 0;
        for (int pair = 0; pair < pairs; ++pair) {
            auto collection = [&] {
                const long before = statusKiB(daemon.pid(), "VmRSS:");
                std::ofstream(fmt::format("/proc/{}/clear_refs", daemon.pid())) << "5";  // resets VmHWM
                const auto start = Clock::now();
                const fs::path archive = daemon.collect(pair + 1);
                collections.push_back(std::chrono::duration<double>(Clock::now() - start).count());
                growths.push_back(static_cast<double>(statusKiB(daemon.pid(), "VmHWM:") - before) / 1024.0);
                archiveBytes = fs::file_size(archive);
                fs::remove_all(archive.parent_path());
            };
            if (pair % 2 == 0) {
                collection();
                floors.push_back(zipAlone(fixture));
            } else {
                floors.push_back(zipAlone(fixture));
                collection();
            }
            std::printf("pair %d: collection %.3f s (growth %.1f MiB), zip alone %.3f s\n", pair + 1,
                        collections.back(), growths.back(), floors.back());
        }
        std::printf("medians over %d pairs: collection %.3f s, zip alone %.3f s, ratio %.3f; daemon growth %.1f MiB "
                    "(largest %.1f MiB); archive %.1f MB\n",
                    pairs, median(collections), median(floors), median(collections) / median(floors), median(growths),
                    *std::max_element(growths.begin(), growths.end()), static_cast<double>(archiveBytes) / 1e6);
    }
    std::error_code error;
    fs::remove_all(fixture.root, error);
    ov::testing::BenchCleanup::finish();
    return 0;
}
