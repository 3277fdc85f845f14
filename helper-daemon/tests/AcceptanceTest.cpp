// The daemon's acceptance of callers and its authorization checks, against the real daemon and
// real signed clients (and copies of them that must fail).
#include "helper-daemon/ConnectionAcceptance.h"
#include "testsupport/DaemonTestSupport.h"
#include "platform/security/authorization/Polkit.h"
#include "platform/security/codesign/CodeSignature.h"
#include "platform/security/codesign/tests/CodesignTestSupport.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

namespace ov {
namespace {

using namespace ov::daemon_test;


std::optional<uid_t> testUserID()
{
    const passwd* user = ::getpwnam(kTestUser);
    return user ? std::optional<uid_t>(user->pw_uid) : std::nullopt;
}

// Why a test that needs the test user cannot run; empty when it can.
std::string missingTestUser()
{
    if (!testUserID())
        return "the test user ovtest does not exist";
    return {};
}

#define OV_REQUIRE_TEST_USER()                                                                       \
    do {                                                                                             \
        if (const std::string missing = missingTestUser(); !missing.empty()) {                     \
            if (std::getenv("CI"))                                                                   \
                FAIL() << missing << " (scripts/start-test-services sets it up)";                    \
            GTEST_SKIP() << missing << "; run scripts/start-test-services to test it";               \
        }                                                                                            \
    } while (false)

// The state letter of a process ('T' when stopped), or 0 when it is gone.
char processState(pid_t pid)
{
    const std::string stat = ov::testing::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

std::string tracerOf(pid_t pid)
{
    const std::string status = ov::testing::readFile("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("TracerPid:\t");
    return at == std::string::npos ? "" : status.substr(at + 11, status.find('\n', at) - at - 11);
}

// A process killed and reaped when the object goes away.
struct ReapedChild {
    pid_t pid = -1;
    ReapedChild() = default;
    ReapedChild(ReapedChild&& other) noexcept : pid(std::exchange(other.pid, -1)) {}
    ReapedChild& operator=(ReapedChild&&) = delete;
    ~ReapedChild()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

TEST(ClientBuildTest, OnlyBuildsFromOneTo8554AreTooOld)
{
    const struct {
        std::optional<std::string> build;
        bool tooOld;
    } cases[] = {
        {std::nullopt, false}, {"", false},     {"abc", false},   {"0", false},       {"8555", false},
        {"9317", false},       {"1", true},     {"8554", true},   {" 8554.9", true},  {"8554abc", true},
        {"+12", true},         {"-3", true},    {"99999999999999999999", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.build.value_or("(none)"));
        EXPECT_EQ(isTooOldClientBuild(c.build), c.tooOld);
    }
}

TEST(ClientNameTest, TheExecutableLinksFileNameWithoutTheDeletedMark)
{
    const struct {
        const char* link;
        const char* name;
        ClientKind kind;
    } cases[] = {
        {"/opt/Orvanta/Orvanta", "Orvanta", ClientKind::MainApp},
        {"/opt/Orvanta/Orvanta UI Helper (deleted)", "Orvanta UI Helper", ClientKind::MenuItem},
        {"/usr/bin/Quarn", "Quarn", ClientKind::CommandLine},
        {"/x/Orvanta Diagnostics", "Orvanta Diagnostics", ClientKind::Diagnostics},
        {"/x/orvanta", "orvanta", ClientKind::Unknown},
        {"", "", ClientKind::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(clientNameOfExecutable(c.link), c.name);
        EXPECT_EQ(clientKindForName(clientNameOfExecutable(c.link)), c.kind);
    }
}

class AcceptanceTest : public HelperToolTest {
protected:
    std::vector<std::string> clientArguments(std::vector<std::string> actions) const
    {
        std::vector<std::string> arguments = {"--socket", socket().string()};
        arguments.insert(arguments.end(), actions.begin(), actions.end());
        return arguments;
    }
    std::size_t acceptedCount() const { return logCount("Received connection from"); }
};

TEST_F(AcceptanceTest, AcceptedKindsLandInTheirSlotsAndDiagnosticsIsNeverStored)
{
    startDaemon();
    const struct {
        const char* client;
        const char* acceptedLine;
        const char* endLine;  // nullptr: not stored, so no handler of its own
    } cases[] = {
        {"Orvanta", "Received connection from main app", "Main App connection invalidated"},
        {"Orvanta UI Helper", "Received connection from menu item", "Menu item connection invalidated"},
        {"Orvanta Diagnostics", "Received connection from Orvanta Diagnostics", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.client);
        const std::size_t versions = logCount("PHT Version: 4265 Caller Version 9317");
        Program client(clientProgram(c.client), clientArguments({"version"}), root_.path());
        ASSERT_TRUE(client.waitForLine("version Orvanta 3.5(9317)/")) << logText();
        EXPECT_EQ(logCount(c.acceptedLine), 1u) << logText();
        EXPECT_EQ(logCount("PHT Version: 4265 Caller Version 9317"), versions + 1) << logText();
        ASSERT_TRUE(client.killAndWait());
        if (c.endLine) {
            EXPECT_TRUE(waitFor([&] { return logCount(c.endLine) == 1; })) << logText();
        }
    }
    // The diagnostics application's end ran no handler: every handler line so far is the
    // two stored kinds' own.
    auto connection = connect();
    ASSERT_TRUE(version(*connection));
    EXPECT_EQ(logCount("connection invalidated"), 2u) << logText();
    EXPECT_EQ(logCount("connection interrupted"), 0u) << logText();
}

// Everything that must not pass: each ends with the connection refused, the refusal logged, and
// nothing served or stored.
TEST_F(AcceptanceTest, CallersThatAreNotTheSignedProductAreRefused)
{
    startDaemon();
    ov::testing::TempDir files;
    ::chmod(files.path().c_str(), 0755);
    const auto unsigned_ = files / "unsigned";
    const auto foreign = files / "foreign";
    std::filesystem::create_directories(unsigned_);
    std::filesystem::create_directories(foreign);
    ov::testing::copyExecutable(clientProgram("Orvanta"), unsigned_ / "Orvanta", false);
    ov::testing::copyExecutable(clientProgram("Orvanta"), foreign / "Orvanta", false);
    // Another chain whose leaf carries the product's own team identifier: only the anchor differs.
    const auto chain = ov::testing::makeSigningChain(files / "chain", std::string(codesign::builtInTeamIdentifier()),
                                                     "Orvanta Developer");
    ov::testing::signWithTool(foreign / "Orvanta", chain.identity);
    // A library of an ordinary user's, preloaded into a genuine client.
    const auto library = files / "libhook.so";
    std::filesystem::copy_file(HELPER_PRELOAD_LIBRARY_PATH, library);
    ASSERT_EQ(::chown(library.c_str(), 65534, 65534), 0);

    const std::string wrongIdentifier = "Sorry, the bundle identifier " +
                                        std::string(bundleIdentifierForKind(ClientKind::CommandLine).value()) +
                                        " is not that of Orvanta";

    // Both tries of the code check run in full, so a refused signature is logged by each.
    using Lines = std::vector<std::pair<const char*, std::size_t>>;
    const struct {
        const char* name;
        std::filesystem::path program;
        std::vector<std::string> environment;
        Lines logLines;  // each with the number of times it is added
    } cases[] = {
        {"an unsigned copy", unsigned_ / "Orvanta", {},
         Lines{{"Codesign check failed. Let's try again.", 1}, {"Sorry, we don't trust this client", 2}}},
        {"signed by another chain", foreign / "Orvanta", {},
         Lines{{"Codesign check failed. Let's try again.", 1}, {"Sorry, we don't trust this client", 2}}},
        // Under the address sanitizer the preload would otherwise stop the client before it connects.
        {"a preloaded user library", clientProgram("Orvanta"),
         {"LD_PRELOAD=" + library.string(), "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"},
         Lines{{"Checking codesigning flags failed 551", 1},
               {"cs_require_lv missing", 1},
               {"libhook.so for execution, owned by uid 65534", 1},
               {"Sorry, we don't trust this client", 1}}},
        {"build 8554", clientProgram("old/Orvanta"), {},
         Lines{{"PHT Version: 4265 Caller Version 8554", 1}, {"Sorry, this client is too old to connect", 1}}},
        // The name says main application; the signed info list says command-line program.
        {"a kind's name with another kind's bundle identifier", clientProgram("wrong-id/Orvanta"), {},
         Lines{{wrongIdentifier.c_str(), 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t accepted = acceptedCount();
        std::vector<std::size_t> before;
        for (const auto& [line, added] : c.logLines)
            before.push_back(logCount(line));
        Program client(c.program, clientArguments({"version"}), root_.path(), c.environment);
        ASSERT_TRUE(client.waitForLine("invalidated")) << client.errors << logText();
        for (std::size_t i = 0; i < c.logLines.size(); ++i) {
            const auto& [line, added] = c.logLines[i];
            EXPECT_EQ(logCount(line), before[i] + added) << line << "\n" << logText();
        }
        EXPECT_FALSE(client.hasLine("version Orvanta"));
        EXPECT_EQ(acceptedCount(), accepted) << logText();
    }
}

TEST_F(AcceptanceTest, ATracedClientIsRefused)
{
    startDaemon();
    const std::string program = clientProgram("Orvanta").string();
    const std::string socketPath = socket().string();
    std::vector<std::string> environment = environmentFor(root_.path());
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--socket"),
                               const_cast<char*>(socketPath.c_str()), const_cast<char*>("version"), nullptr};
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::size_t refusals = logCount("cs_runtime missing");
    const std::size_t accepted = acceptedCount();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    // Stopped at its exec; from here it runs traced by this process.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSTOPPED(status));
    ASSERT_EQ(::ptrace(PTRACE_CONT, child, nullptr, nullptr), 0);
    EXPECT_TRUE(waitFor([&] { return logCount("cs_runtime missing") == refusals + 1; })) << logText();
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    EXPECT_EQ(acceptedCount(), accepted) << logText();
}

TEST_F(AcceptanceTest, ADumpableClientIsRefused)
{
    OV_REQUIRE_TEST_USER();
    startDaemon();
    const std::size_t accepted = acceptedCount();
    const std::size_t refusals = logCount("cs_runtime missing");
    // Its user's other processes could attach to it or write its memory, and send anything as it.
    auto client = clientAs(kTestUser, "Orvanta", {"--dumpable", "version"});
    ASSERT_TRUE(client->waitForLine("invalidated")) << client->errors << logText();
    EXPECT_FALSE(client->hasLine("version Orvanta"));
    EXPECT_EQ(logCount("cs_runtime missing"), refusals + 1) << logText();
    EXPECT_EQ(logCount(fmt::format("dumpable: processes of uid {} may trace it", *testUserID())), 1u) << logText();
    EXPECT_EQ(acceptedCount(), accepted) << logText();
}

// Accepted while sealed, then traced (here by root, which may) or made dumpable: the next command
// is not served and the connection ends. A traced peer is still told the daemon's version, which
// any local user may read; the next command that acts for it ends its connection.
TEST_F(AcceptanceTest, AClientThatBecomesTracedOrDumpableLosesItsConnectionBeforeItsNextCommand)
{
    OV_REQUIRE_TEST_USER();
    startDaemon();
    ov::testing::TempDir pipes;
    ::chmod(pipes.path().c_str(), 0755);
    const auto fifo = pipes / "go";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::chown(fifo.c_str(), *testUserID(), 0), 0);
    const struct {
        const char* name;
        std::vector<std::string> actions;
        bool traced;
        std::string finding;
        long versionsServed;
    } cases[] = {
        {"traced", {"version", "wait-fifo:" + fifo.string(), "version", "get-settings:" + std::string(kTestUser)},
         true, "traced by process ", 2},
        {"dumpable", {"version", "dumpable", "version"}, false,
         fmt::format("dumpable: processes of uid {} may trace it", *testUserID()), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t ended = logCount("Ending the connection of Orvanta (pid ");
        const std::size_t findings = logCount(c.finding);
        auto client = clientAs(kTestUser, "Orvanta", c.actions);
        ASSERT_TRUE(client->waitForLine("version Orvanta")) << client->errors << logText();
        const pid_t pid = client->process().pid();
        ReapedChild tracer;
        if (c.traced) {
            // The tracer only attaches and waits; the client runs on, unaware.
            tracer.pid = ::fork();
            ASSERT_GE(tracer.pid, 0);
            if (tracer.pid == 0) {
                if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0)
                    ::_exit(1);
                while (true)
                    ::pause();
            }
            ASSERT_TRUE(waitFor([&] { return tracerOf(pid) == std::to_string(tracer.pid); })) << tracerOf(pid);
            int writer = -1;
            ASSERT_TRUE(waitFor([&] {
                writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                return writer >= 0;
            }));
            ::close(writer);
        }
        ASSERT_TRUE(client->waitForLine("invalidated")) << client->errors << logText();
        EXPECT_EQ(std::count_if(client->lines.begin(), client->lines.end(),
                                [](const std::string& line) { return line.starts_with("version Orvanta"); }),
                  c.versionsServed)
            << "a version was refused or served wrongly";
        EXPECT_TRUE(std::none_of(client->lines.begin(), client->lines.end(),
                                 [](const std::string& line) { return line.starts_with("settings "); }))
            << "the settings were served to a traced peer";
        EXPECT_EQ(logCount("Ending the connection of Orvanta (pid " + std::to_string(pid) + "): " + c.finding),
                  1u) << logText();
        EXPECT_EQ(logCount("Ending the connection of Orvanta (pid "), ended + 1) << logText();
        EXPECT_GE(logCount(c.finding), findings + 1);
    }
}

TEST_F(AcceptanceTest, AFrameFromAForkedChildOnTheSameSocketEndsTheConnection)
{
    startDaemon();
    Program client(clientProgram("Orvanta"), clientArguments({"fork-send"}), root_.path());
    ASSERT_TRUE(client.waitForLine("raw answered")) << logText();
    ASSERT_TRUE(client.waitForLine("child ")) << logText();
    EXPECT_TRUE(client.hasLine("child ended"));
    EXPECT_FALSE(client.hasLine("child answered"));
    EXPECT_TRUE(waitFor([&] { return logCount("not from the accepted peer") == 1; })) << logText();
}

// The commands that carry an authorization ask for their own right with the sender's form; the
// form must be 32 bytes and name the sender.
TEST_F(AcceptanceTest, TheAuthorizationFormMustBeTheSendersOwn)
{
    startDaemon();
    Program client(clientProgram("Orvanta"),
                   clientArguments({"auth:count:short", "auth:count:other", "auth:count:own", "auth:disableVigrel:own"}),
                   root_.path());
    ASSERT_TRUE(client.waitForLine("auth disableVigrel own")) << logText();
    const std::vector<std::string> expected = {
        "auth count short NSOSStatusErrorDomain -50",
        "auth count other NSOSStatusErrorDomain -60002",
        // Root holds every right, with polkit or without it.
        "auth count own granted",
        "auth disableVigrel own granted",
    };
    std::vector<std::string> answers;
    for (const auto& line : client.lines) {
        if (line.starts_with("auth "))
            answers.push_back(line);
    }
    EXPECT_EQ(answers, expected) << logText();
}

TEST_F(AcceptanceTest, AnOrdinaryUserGetsAllowRightsButNoAdministratorRightWithoutAnAgent)
{
    std::string missing;
    if (!authorization::PolkitAuthority().isAvailable())
        missing = "polkit is not running";
    else if (auto right = authorization::PolkitRightsDatabase().getRight("OrvantaHelperTool.CountFiles"); !right || !*right)
        missing = "the product's polkit actions are not installed";
    else if (!testUserID())
        missing = "the test user ovtest does not exist";
    if (!missing.empty()) {
        if (std::getenv("CI"))
            FAIL() << missing << " (scripts/start-test-services sets it up)";
        GTEST_SKIP() << missing << "; run scripts/start-test-services to test against polkit";
    }
    startDaemon();
    // The test user must reach the socket: the folders above it are this test's private ones.
    for (const auto& folder : {root_.path(), root_ / "run", root_ / "run/orvanta"})
        ::chmod(folder.c_str(), 0755);
    std::vector<std::string> arguments = {"--reuid=" + std::string(kTestUser), "--regid=" + std::string(kTestUser),
                                          "--clear-groups", "--", clientProgram("Orvanta").string()};
    for (const auto& argument : clientArguments({"auth:count:own", "auth:disableVigrel:own"}))
        arguments.push_back(argument);
    Program client("/usr/bin/setpriv", arguments, root_.path());
    ASSERT_TRUE(client.waitForLine("auth disableVigrel own")) << client.errors << logText();
    EXPECT_TRUE(client.hasLine("auth count own granted")) << logText();
    // No authentication agent runs for the test user, so nobody can be asked.
    EXPECT_TRUE(client.hasLine("auth disableVigrel own NSOSStatusErrorDomain -60007")) << logText();
}

// Runs `program` on a connection to `socket` that it holds from its start: the connection is made
// just before the exec, while the daemon is stopped, so the daemon examines the process only once
// it runs `program`. The process is traced through its exec and let go stopped, so it is neither
// traced nor running any code of its own when it is examined.
ReapedChild startConnectedAtExec(const std::filesystem::path& program, const std::filesystem::path& socket,
                                 process::Process& daemon)
{
    ReapedChild child;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    const std::string path = program.string();
    std::vector<char*> argv = {const_cast<char*>(path.c_str()), nullptr};
    char* envp[] = {nullptr};
    EXPECT_TRUE(daemon.suspend());
    EXPECT_TRUE(waitFor([&] { return processState(daemon.pid()) == 'T'; }));
    child.pid = ::fork();
    if (child.pid == 0) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            ::_exit(1);
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execve(argv[0], argv.data(), envp);
        ::_exit(127);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(WIFSTOPPED(status)) << "the child ended before its exec";
    EXPECT_EQ(::ptrace(PTRACE_DETACH, child.pid, nullptr, reinterpret_cast<void*>(static_cast<std::uintptr_t>(SIGSTOP))), 0);
    EXPECT_TRUE(waitFor([&] { return processState(child.pid) == 'T' && tracerOf(child.pid) == "0"; }));
    EXPECT_TRUE(daemon.resume());
    return child;
}

// The product's daemon, as a release build configures it, trusts the product's own code alone:
// every program the test chain signed, which the test build accepts, is refused by its signature.
TEST_F(AcceptanceTest, AReleaseConfiguredDaemonRefusesEveryTestProgram)
{
    if (RELEASE_HELPER_TOOL_IS_TEST_BUILD)
        GTEST_SKIP() << "this build's OrvantaHelperTool is a test build (ORVANTA_TEST_BUILD)";
    startDaemon({}, RELEASE_HELPER_TOOL_PATH);
    EXPECT_EQ(logCount("This is a test build"), 0u) << logText();
    constexpr std::string_view kUntrusted = "Sorry, we don't trust this client";
    std::size_t untrusted = 0;
    // Both tries of the code check refuse the signature.
    const auto awaitRefusal = [&] {
        EXPECT_TRUE(waitFor([&] { return logCount(kUntrusted) >= untrusted + 2; })) << logText();
        EXPECT_EQ(logCount(kUntrusted), untrusted + 2);
    };
    const struct {
        const char* name;
        std::function<void()> connect;
    } cases[] = {
        {"the main application's test client", [&] {
             Program client(clientProgram("Orvanta"), clientArguments({"version"}), root_.path());
             EXPECT_TRUE(client.waitForLine("invalidated")) << client.errors;
             EXPECT_FALSE(client.hasLine("version Orvanta"));
         }},
        {"the UI helper agent's test client", [&] {
             Program client(clientProgram("Orvanta UI Helper"), clientArguments({"version"}), root_.path());
             EXPECT_TRUE(client.waitForLine("invalidated")) << client.errors;
         }},
        {"the command-line program's test client", [&] {
             Program client(clientProgram("Quarn"), clientArguments({"quit"}), root_.path());
             EXPECT_TRUE(client.waitForLine("invalidated")) << client.errors;
         }},
        {"the diagnostics application's test client", [&] {
             Program client(clientProgram("Orvanta Diagnostics"), clientArguments({"version"}), root_.path());
             EXPECT_TRUE(client.waitForLine("invalidated")) << client.errors;
         }},
        {"the daemon's test program", [&] {
             auto connection = this->connect();
             EXPECT_FALSE(version(*connection));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        untrusted = logCount(kUntrusted);
        c.connect();
        awaitRefusal();
    }
    // The daemon's benchmarks.
    const std::string benches = HELPER_BENCH_PATHS;
    std::size_t benchCount = 0;
    for (std::size_t at = 0; at < benches.size();) {
        const std::size_t colon = std::min(benches.find(':', at), benches.size());
        const std::filesystem::path bench = benches.substr(at, colon - at);
        at = colon + 1;
        SCOPED_TRACE(bench.string());
        ++benchCount;
        untrusted = logCount(kUntrusted);
        // Kept until the daemon has examined it.
        ReapedChild running = startConnectedAtExec(bench, socket(), daemon_->process());
        awaitRefusal();
    }
    EXPECT_GE(benchCount, 1u);
    EXPECT_EQ(acceptedCount(), 0u) << logText();
    EXPECT_EQ(logCount("Checking codesigning flags failed"), 0u) << "refused for the signature alone\n" << logText();
    EXPECT_FALSE(daemon_->ended) << "quitHelperTool was never served";
}

}  // namespace
}  // namespace ov
