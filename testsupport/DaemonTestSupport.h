// The real daemon program in foreground mode under a private root, for the tests of the daemon
// and of its client programs: the program started and watched through its log, connections to its
// socket, and child programs (the test clients, a client program under test) whose output lines
// are collected. The daemon is its test build, which trusts the test programs' signing chain beside
// the product's; the product's own daemon (a release configuration unless the build says otherwise)
// refuses every test program. The test program defines HELPER_TOOL_PATH (the daemon's test build)
// and HELPER_TEST_CLIENTS_DIR (the folder of the test clients).
#pragma once

#include "platform/dispatch/Dispatch.h"
#include "platform/process/LineSplitter.h"
#include "platform/process/Process.h"
#include "platform/security/authorization/ExternalForm.h"
#include "platform/xpc/Connection.h"
#include "testsupport/ProcessTree.h"
#include "testsupport/TempDir.h"
#include "xpc/HelperToolProtocol.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace ov::daemon_test {

constexpr auto kTimeLimit = std::chrono::milliseconds(30000);

inline bool waitFor(const std::function<bool()>& condition)
{
    return dispatch::runMainUntil(condition, kTimeLimit);
}

inline std::vector<std::string> environmentFor(const std::filesystem::path& root)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text = *entry;
        if (!text.starts_with("ORVANTA_ROOT=") && !text.starts_with("DBUS_SYSTEM_BUS_ADDRESS=") &&
            !text.starts_with("LISTEN_") && !text.starts_with("NOTIFY_SOCKET="))
            environment.emplace_back(text);
    }
    environment.push_back("ORVANTA_ROOT=" + root.string());
    // Never the machine's own bus: the daemon must not take a sleep inhibitor of the real system.
    environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-system-bus").string());
    return environment;
}

// A child program whose output lines are collected on the main queue.
class Program {
public:
    Program(std::filesystem::path program, std::vector<std::string> arguments, const std::filesystem::path& root,
            const std::vector<std::string>& extraEnvironment = {})
    {
        process::LaunchSpec spec;
        spec.program = std::move(program);
        spec.arguments = std::move(arguments);
        spec.environment = environmentFor(root);
        // An extra entry replaces the inherited one of its name.
        for (const std::string& entry : extraEnvironment) {
            const std::string key = entry.substr(0, entry.find('=') + 1);
            std::erase_if(spec.environment, [&](const std::string& inherited) { return inherited.starts_with(key); });
            spec.environment.push_back(entry);
        }
        process::ProcessCallbacks callbacks;
        callbacks.onStandardOutput = [this](std::span<const std::uint8_t> bytes) {
            output.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            out_.feed(bytes, [this](std::string_view line) { lines.emplace_back(line); });
        };
        callbacks.onStandardError = [this](std::span<const std::uint8_t> bytes) {
            errors.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        };
        callbacks.onExit = [this](process::Termination termination) { ended = termination; };
        auto launched = process::Process::launch(std::move(spec), std::move(callbacks), dispatch::mainQueue(),
                                                 dispatch::mainQueue());
        EXPECT_TRUE(launched) << launched.error().reason;
        if (launched)
            process_ = std::move(*launched);
    }
    ~Program()
    {
        if (process_ && process_->isRunning()) {
            process_->kill();
            waitFor([this] { return ended.has_value(); });
        }
    }

    bool hasLine(std::string_view text) const
    {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
    bool waitForLine(std::string_view text)
    {
        return waitFor([&] { return hasLine(text); });
    }
    bool killAndWait()
    {
        process_->kill();
        return waitFor([this] { return ended.has_value(); });
    }
    process::Process& process() { return *process_; }

    std::vector<std::string> lines;
    // Standard output as it came, also what no line break has ended yet.
    std::string output;
    std::string errors;
    std::optional<process::Termination> ended;

private:
    process::LineSplitter out_;
    std::unique_ptr<process::Process> process_;
};

// The context switches of each thread of process `pid` so far (voluntary and involuntary, from
// /proc/<pid>/task/*/status), by thread id and name: a count that grows is a thread that woke.
inline std::map<std::string, std::uint64_t> threadSwitches(pid_t pid)
{
    std::map<std::string, std::uint64_t> switches;
    std::error_code error;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        std::string name;
        std::uint64_t count = 0;
        while (std::getline(status, line)) {
            if (line.starts_with("Name:"))
                name = line.substr(line.find_first_not_of(" \t", 5));
            else if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
                count += std::stoull(line.substr(line.find(':') + 1));
        }
        switches[task.path().filename().string() + " " + name] = count;
    }
    return switches;
}

// Waits until no thread of `pid` has woken for `quiet` (the start-up, or a timer's last tick, is
// over), within the tests' time limit.
inline bool waitUntilQuiet(pid_t pid, std::chrono::milliseconds quiet)
{
    auto last = threadSwitches(pid);
    auto since = std::chrono::steady_clock::now();
    return waitFor([&] {
        auto now = threadSwitches(pid);
        if (now != last) {
            last = std::move(now);
            since = std::chrono::steady_clock::now();
            return false;
        }
        return std::chrono::steady_clock::now() - since >= quiet;
    });
}

// The processes below `pid`, and their states ('T' when stopped).
inline std::map<pid_t, char> descendants(pid_t pid)
{
    std::map<pid_t, char> found;
    for (const auto& [child, stat] : ov::testing::processesBelow(pid))
        found[child] = stat.state;
    return found;
}

// Monotonic time in nanoseconds, the clock of the test clients' "t=" fields.
inline std::uint64_t monotonicNanoseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// This process's authorization form, as a client sends it: the test program is a signed caller of
// its own. Empty, with the test failed, when it cannot be made.
inline Data ownForm()
{
    auto form = authorization::makeExternalFormForThisProcess();
    EXPECT_TRUE(form) << (form ? "" : form.error().reason);
    return form ? Data(form->begin(), form->end()) : Data();
}

// The unprivileged user of the test services (scripts/start-test-services).
inline constexpr const char* kTestUser = "ovtest";

// Installs the `components` of the build in `buildFolder` under `root` with `cmake --install`
// (DESTDIR), as the package places them, in their order; `cmake` is the cmake program. Every file
// is written, also one that cmake would leave as "up to date" because its time matches the
// source's to the second: a component that takes another's place (a test build of a daemon, linked
// within the same second as the product's) replaces it.
inline void installComponents(const std::filesystem::path& cmake, const std::filesystem::path& buildFolder,
                              const std::filesystem::path& root, std::initializer_list<const char*> components)
{
    for (const char* component : components) {
        process::LaunchSpec spec;
        spec.program = cmake;
        spec.arguments = {"--install", buildFolder.string(), "--component", component};
        spec.environment = {"DESTDIR=" + root.string(), "PATH=/usr/bin:/bin", "CMAKE_INSTALL_ALWAYS=1"};
        spec.standardErrorToOutput = true;
        spec.timeLimit = std::chrono::seconds(60);
        auto installed = process::run(std::move(spec));
        ASSERT_TRUE(installed && installed->termination.exited && installed->termination.exitCode == 0)
            << component << ": " << (installed ? installed->standardOutput : installed.error().reason);
    }
}

inline std::filesystem::path clientProgram(std::string_view name)
{
    return std::filesystem::path(HELPER_TEST_CLIENTS_DIR) / name;
}

class HelperToolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folders above the product's, which the daemon does not make.
        std::filesystem::create_directories(root_ / "var/lib/orvanta/Logs");
    }

    // Starts the daemon (the test build, or `program`, with `extraEnvironment` entries over the
    // inherited ones) and waits until it listens.
    void startDaemon(const std::vector<std::string>& extraEnvironment = {},
                     const std::filesystem::path& program = HELPER_TOOL_PATH)
    {
        // The log file keeps the lines of earlier runs.
        daemon_.reset();
        const std::size_t before = logCount("Listening for clients on");
        daemon_ = std::make_unique<Program>(program, std::vector<std::string>{"--foreground"}, root_.path(),
                                            extraEnvironment);
        ASSERT_TRUE(waitFor([&] { return logCount("Listening for clients on") > before || daemon_->ended; })) << logText();
        ASSERT_FALSE(daemon_->ended) << logText();
    }

    // The environment entry that has the daemon die at the kill point `killPoint` (platform/testhook).
    static std::vector<std::string> killedAt(std::string_view killPoint)
    {
        if (killPoint.empty())
            return {};
        return {"ORVANTA_TEST_KILL_POINT=" + std::string(killPoint)};
    }

    // Waits until the daemon has killed itself at `killPoint` (started with killedAt(killPoint)).
    bool waitForKillAt(std::string_view killPoint)
    {
        const std::string line = "Test hook: killed at " + std::string(killPoint.substr(0, killPoint.find('#')));
        return waitFor([&] { return daemon_->ended.has_value(); }) && daemon_->ended->signal == SIGKILL &&
               logCount(line) == 1;
    }

    std::string logText() const
    {
        return ov::testing::readFile(root_ / "var/lib/orvanta/Logs/Orvanta-helper.log") + (daemon_ ? daemon_->errors : "");
    }
    std::size_t logCount(std::string_view text) const
    {
        const std::string log = logText();
        std::size_t count = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }

    std::filesystem::path socket() const { return root_ / "run/orvanta/OrvantaHelperTool"; }

    // The test client `name`, connected once the daemon has logged `connectedLine` again.
    std::unique_ptr<Program> client(std::string_view name, std::string_view connectedLine)
    {
        const std::size_t before = logCount(connectedLine);
        auto program = std::make_unique<Program>(clientProgram(name),
                                                 std::vector<std::string>{"--socket", socket().string(), "version"},
                                                 root_.path());
        EXPECT_TRUE(program->waitForLine("version"));
        EXPECT_TRUE(waitFor([&] { return logCount(connectedLine) > before; }));
        return program;
    }

    // The test client `name` run as `user` (with that user's own group only), doing `actions`.
    std::unique_ptr<Program> clientAs(const std::string& user, std::string_view name, std::vector<std::string> actions)
    {
        // The user must reach the socket: the folders above it are this test's private ones.
        for (const auto& folder : {root_.path(), root_ / "run", root_ / "run/orvanta"})
            ::chmod(folder.c_str(), 0755);
        std::vector<std::string> arguments = {"--reuid=" + user, "--regid=" + user, "--clear-groups", "--",
                                              clientProgram(name).string(), "--socket", socket().string()};
        arguments.insert(arguments.end(), actions.begin(), actions.end());
        return std::make_unique<Program>("/usr/bin/setpriv", std::move(arguments), root_.path());
    }

    std::unique_ptr<xpc::Connection> connect()
    {
        xpc::ConnectionOptions options;
        options.queue = &dispatch::mainQueue();
        auto connection = xpc::Connection::connect(socket(), options);
        connection->resume();
        return connection;
    }

    // Calls a proxy member and waits for its one answer.
    template <class... R, class F>
    Expected<std::tuple<R...>> await(F&& call)
    {
        std::optional<Expected<std::tuple<R...>>> answer;
        int answers = 0;
        call(protocols::Answer<R...>([&](Expected<std::tuple<R...>> result) {
            ++answers;
            answer = std::move(result);
        }));
        EXPECT_TRUE(waitFor([&] { return answer.has_value(); }));
        dispatch::drainMainQueueForTesting();
        EXPECT_EQ(answers, 1);
        if (!answer)
            return std::unexpected(Error{"test", 0, "no answer"});
        return std::move(*answer);
    }

    // Calls a proxy member whose one answer is an optional error of `domain`, and returns its code: 0
    // for no error, -1 for no answer.
    template <class F>
    std::int64_t awaitErrorCode(std::string_view domain, F&& call)
    {
        auto answer = await<std::optional<Error>>(std::forward<F>(call));
        EXPECT_TRUE(answer) << (answer ? "" : answer.error().reason);
        if (!answer)
            return -1;
        const auto& error = std::get<0>(*answer);
        if (!error)
            return 0;
        EXPECT_EQ(error->domain, domain);
        return error->code;
    }

    Expected<std::string> version(xpc::Connection& connection)
    {
        auto answer = await<std::string>([&](auto onAnswer) { protocols::HelperToolProxy(connection).getVersion(std::move(onAnswer)); });
        if (!answer)
            return std::unexpected(answer.error());
        return std::get<0>(*answer);
    }

    ov::testing::TempDir root_;
    std::unique_ptr<Program> daemon_;
};

}  // namespace ov::daemon_test
