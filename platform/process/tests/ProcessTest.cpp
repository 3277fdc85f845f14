/*
 * Launches real system programs and checks their output, their ending and the errors for those
 * that can't start. In most tests a Recorder passes its callbacks to Process::launch and collects
 * what arrives on the main queue, which the test thread must pump with runMainUntil. HeldQueue
 * takes the main queue's place where the grouping of deliveries matters, while run() and
 * runAsync() are checked through the results they hand back. Callbacks point into their Recorder,
 * so it is declared before the process handle and outlives it.
 */
#include "platform/process/Process.h"

#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ov::process {
namespace {

using namespace std::chrono_literals;
using dispatch::mainQueue;
using dispatch::runMainUntil;

// Upper bound for one wait. It is reached when something has gone wrong, so the delays set in the
// specs stay well below it or, for a grace period that must not be used up, well above.
constexpr auto kLimit = 10s;

// The environment holds PATH and nothing else, so results don't depend on the variables of whoever
// runs the tests, yet scripts still find tools such as cut and ls by name.
LaunchSpec spec(std::filesystem::path program, std::vector<std::string> arguments)
{
    LaunchSpec result;
    result.program = std::move(program);
    result.arguments = std::move(arguments);
    result.environment = {"PATH=/usr/bin:/bin"};
    return result;
}

LaunchSpec shell(std::string script)
{
    return spec("/bin/sh", {"-c", std::move(script)});
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z' ...), or nullopt once the pid is gone.
std::optional<char> processState(pid_t pid)
{
    const std::string stat = ov::testing::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The command name sits in parentheses and may itself contain spaces or ')', so the search
    // runs from the end. In "42 (a) b) S 1" the last ')' is at index 8 and the state letter at
    // index 10.
    const auto closing = stat.rfind(')');
    if (closing == std::string::npos || closing + 2 >= stat.size())
        return std::nullopt;
    return stat[closing + 2];
}

// A killed process stays a zombie until its parent collects it. For a grandchild that parent is
// not this test, so a zombie has to count as dead too.
bool isGoneOrZombie(pid_t pid)
{
    const auto state = processState(pid);
    return !state || *state == 'Z';
}

// Everything a launched child reports, collected on the main queue.
struct Recorder {
    std::vector<std::string> events;  // "launch", "out", "err", "exit" in arrival order
    std::string out;
    std::string err;
    std::size_t largestChunk = 0;
    std::optional<Termination> termination;

    // Each callback captures this, so the Recorder must not move or be destroyed while deliveries
    // can still come.
    ProcessCallbacks callbacks()
    {
        ProcessCallbacks result;
        result.onLaunch = [this] { events.push_back("launch"); };
        result.onStandardOutput = [this](std::span<const std::uint8_t> chunk) { add("out", out, chunk); };
        result.onStandardError = [this](std::span<const std::uint8_t> chunk) { add("err", err, chunk); };
        result.onExit = [this](Termination value) {
            events.push_back("exit");
            termination = value;
        };
        return result;
    }

    // Shared by both streams: into is either out or err. The bytes are appended at once, so
    // nothing here relies on the chunk's memory after the callback returns.
    void add(const char* event, std::string& into, std::span<const std::uint8_t> chunk)
    {
        EXPECT_TRUE(mainQueue().isCurrent());
        events.push_back(event);
        largestChunk = std::max(largestChunk, chunk.size());
        into.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    }

    // Uses the main queue for both queue parameters, so output and exit land in one ordered list
    // of events. A failed launch is recorded as a test failure and gives null, which callers must
    // check before they use the process.
    std::unique_ptr<Process> launch(LaunchSpec launchSpec)
    {
        auto process = Process::launch(std::move(launchSpec), callbacks(), mainQueue(), mainQueue());
        EXPECT_TRUE(process.has_value()) << (process ? "" : process.error().reason);
        return process ? std::move(*process) : nullptr;
    }

    // The callbacks run on the main queue, so the wait has to pump it; simply blocking this thread
    // would keep termination from being set.
    [[nodiscard]] bool waitForExit() { return runMainUntil([&] { return termination.has_value(); }, kLimit); }
    // Searches the whole output gathered so far, because the text may be split across two chunks.
    [[nodiscard]] bool waitForOutput(std::string_view text)
    {
        return runMainUntil([&] { return out.find(text) != std::string::npos; }, kLimit);
    }
};

class ProcessTest : public ::testing::Test {
protected:
    // Runs tasks an earlier test left on the main queue, so they can't mix with this test's
    // events.
    void SetUp() override { dispatch::drainMainQueueForTesting(); }
    // Undoes the switch even when a failed assertion leaves a test early; otherwise later tests
    // would run without pidfd.
    void TearDown() override { setPidfdDisabledForTesting(false); }
};

TEST_F(ProcessTest, LargeOutputArrivesInBoundedChunksInOrderBetweenLaunchAndExit)
{
    ov::testing::TempDir folder;
    std::string content;
    // The product wraps at 2^32 and the shift keeps its top byte, so i = 0, 1 and 2 give 0, 158
    // and 60. A lost or swapped chunk therefore changes the content.
    for (std::uint32_t i = 0; content.size() < 300'000; ++i)
        content.push_back(static_cast<char>((i * 2654435761U) >> 24));  // every byte value, no pattern
    const auto file = folder.writeFile("data", content);

    Recorder recorder;
    auto process = recorder.launch(spec("/bin/cat", {"--", file.string()}));
    ASSERT_TRUE(process);
    ASSERT_TRUE(recorder.waitForExit());
    EXPECT_EQ(recorder.out.size(), content.size());
    // Compared as a plain bool, so a mismatch doesn't print two strings of 300,000 bytes.
    EXPECT_TRUE(recorder.out == content);
    EXPECT_LE(recorder.largestChunk, kOutputChunkSize);
    // The launch, at least one chunk and the exit. It also guards front() and back(), which need a
    // list that isn't empty.
    ASSERT_GE(recorder.events.size(), 3U);
    EXPECT_EQ(recorder.events.front(), "launch");
    EXPECT_EQ(recorder.events.back(), "exit");
    EXPECT_EQ(*recorder.termination, (Termination{.exited = true, .exitCode = 0}));
    EXPECT_FALSE(process->isRunning());
}

// A serial queue that only gathers its tasks; the test runs them when it chooses.
class HeldQueue final : public dispatch::Queue {
public:
    void async(dispatch::Task task) override
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        changed_.notify_all();
    }
    // Code that asks whether it already runs on this queue is told no, even from inside runAll().
    bool isCurrent() const override { return false; }

    // Counts the tasks waiting now, not those ever posted, so it has to be used before runAll()
    // empties the queue. Gives false after kLimit.
    [[nodiscard]] bool waitForCount(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kLimit, [&] { return tasks_.size() >= count; });
    }
    std::size_t count()
    {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }
    // Takes one task at a time and runs it with the lock released, because a task may post to this
    // same queue and async() needs the lock. The loop also runs such late tasks, which is how the
    // forwarded exit gets delivered.
    void runAll()
    {
        for (;;) {
            dispatch::Task task;
            {
                std::lock_guard lock(mutex_);
                if (tasks_.empty())
                    return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<dispatch::Task> tasks_;
};

TEST_F(ProcessTest, OutputWrittenWhileADeliveryWaitsJoinsThatDelivery)
{
    // A thousand separate writes while the output queue is held: one delivery task gathers them
    // all, then the exit follows. Nothing is lost, nothing reordered, no chunk is oversized.
    HeldQueue held;
    // Must outlive the process, since the callbacks below capture these variables by reference.
    std::vector<std::string> events;
    std::string out;
    std::size_t largestChunk = 0;
    ProcessCallbacks callbacks;
    callbacks.onLaunch = [&] { events.push_back("launch"); };
    callbacks.onStandardOutput = [&](std::span<const std::uint8_t> chunk) {
        // Neighbouring chunks count as one "out", so the final list shows the order of phases and
        // not the number of chunks. back() needs an entry, which onLaunch has to have added first.
        if (events.back() != "out")
            events.push_back("out");
        largestChunk = std::max(largestChunk, chunk.size());
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    };
    callbacks.onExit = [&](Termination) { events.push_back("exit"); };
    auto process = Process::launch(shell("i=0; while [ $i -lt 1000 ]; do echo line $i; i=$((i+1)); done"),
                                   std::move(callbacks), held, held);
    ASSERT_TRUE(process) << process.error().reason;

    // The launch, one delivery and the step that forwards the exit (to the same queue).
    ASSERT_TRUE(held.waitForCount(3));
    // An exact count: a fourth task would mean that output had been split over more than one
    // delivery.
    EXPECT_EQ(held.count(), 3U);
    held.runAll();
    std::string expected;
    // Rebuilds the script's output, 8,890 bytes in total: ten lines of 7 bytes, ninety of 8 and
    // nine hundred of 9.
    for (int i = 0; i < 1000; ++i)
        expected += "line " + std::to_string(i) + "\n";
    EXPECT_TRUE(out == expected);
    EXPECT_LE(largestChunk, kOutputChunkSize);
    EXPECT_EQ(events, (std::vector<std::string>{"launch", "out", "exit"}));
}

TEST_F(ProcessTest, StandardOutputAndErrorStaySeparate)
{
    Recorder recorder;
    // The writes alternate between the streams, but the checks cover the order within each stream
    // and not between the two.
    auto process = recorder.launch(shell("echo out1; echo err1 >&2; echo out2; echo err2 >&2"));
    ASSERT_TRUE(process);
    ASSERT_TRUE(recorder.waitForExit());
    EXPECT_EQ(recorder.out, "out1\nout2\n");
    EXPECT_EQ(recorder.err, "err1\nerr2\n");
}

TEST_F(ProcessTest, StandardErrorCanJoinStandardOutputInTheOrderWritten)
{
    LaunchSpec merged = shell("echo out1; echo err1 >&2; echo out2; echo err2 >&2");
    // With both streams joined, the order across them becomes visible and onStandardError has
    // nothing to report.
    merged.standardErrorToOutput = true;
    Recorder recorder;
    auto process = recorder.launch(merged);
    ASSERT_TRUE(process);
    ASSERT_TRUE(recorder.waitForExit());
    EXPECT_EQ(recorder.out, "out1\nerr1\nout2\nerr2\n");
    EXPECT_EQ(recorder.err, "");
}

TEST_F(ProcessTest, ReportsHowTheChildEnded)
{
    struct Case {
        const char* name;
        std::string script;
        Termination expected;
    };
    // Fields a case doesn't name keep their defaults, and the whole Termination is compared, so an
    // unexpected timedOut would fail too. $$ is the shell's own pid, so the kill scripts end the
    // launched child itself.
    const std::vector<Case> cases = {
        {"success", "exit 0", {.exited = true, .exitCode = 0}},
        {"failure code", "exit 3", {.exited = true, .exitCode = 3}},
        // A started program's own 127 is its exit status, not a launch failure.
        {"exit status 127", "exit 127", {.exited = true, .exitCode = 127}},
        {"terminated by a signal", "kill -TERM $$", {.signal = SIGTERM}},
        {"killed", "kill -KILL $$", {.signal = SIGKILL}},
    };
    // The end of a child is noticed either through a pidfd or by a waiting thread, and both ways
    // must report the same Termination.
    for (bool withoutPidfd : {false, true}) {
        setPidfdDisabledForTesting(withoutPidfd);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (withoutPidfd ? " (waiting thread)" : " (pidfd)"));
            Recorder recorder;
            auto process = recorder.launch(shell(c.script));
            ASSERT_TRUE(process);
            ASSERT_TRUE(recorder.waitForExit());
            EXPECT_EQ(*recorder.termination, c.expected);
        }
    }
}

TEST_F(ProcessTest, ChildGetsExactlyWhatItWasGiven)
{
    ov::testing::TempDir folder;
    // A descriptor this process opened without close-on-exec must still not reach the child.
    const int leaked = ::dup(STDERR_FILENO);
    ASSERT_GE(leaked, 0);

    struct Case {
        const char* name;
        LaunchSpec spec;
        std::string expected;
    };
    LaunchSpec environment = spec("/usr/bin/env", {});
    // Replaces the PATH entry that spec() put in, so env prints these two lines and no third.
    environment.environment = {"A=1", "B=two words"};
    LaunchSpec workingFolder = spec("/bin/pwd", {});
    workingFolder.workingDirectory = folder.path();
    // echo puts one space between its arguments, so the two spaces kept inside "a  b" show that it
    // arrived as a single argument. $HOME, ; and * come back unchanged because no shell expands
    // them.
    const std::vector<Case> cases = {
        {"argument vector, no shell", spec("/bin/echo", {"a  b", "$HOME", ";", "*"}), "a  b $HOME ; *\n"},
        {"environment exactly", environment, "A=1\nB=two words\n"},
        {"working folder", workingFolder, folder.path().string() + "\n"},
        {"stdin is /dev/null", spec("/bin/readlink", {"/proc/self/fd/0"}), "/dev/null\n"},
        // ls itself holds descriptor 3 while it reads the folder.
        {"only 0, 1 and 2 inherited", spec("/bin/ls", {"/proc/self/fd"}), "0\n1\n2\n3\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(c.spec);
        ASSERT_TRUE(result.has_value()) << result.error().reason;
        EXPECT_EQ(result->standardOutput, c.expected);
        EXPECT_EQ(result->termination, (Termination{.exited = true, .exitCode = 0}));
    }

    // Descriptors handed over arrive as 3, 4, … in the order given (here the reverse of their own
    // order); nothing else is inherited, and the caller keeps its own.
    const auto first = folder.writeFile("first", "one\n");
    const auto second = folder.writeFile("second", "two\n");
    // Both are opened close-on-exec, so the child can have them only because the spec lists them.
    const int firstFd = ::open(first.c_str(), O_RDONLY | O_CLOEXEC);
    const int secondFd = ::open(second.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(firstFd, 0);
    ASSERT_GE(secondFd, 0);
    LaunchSpec inherit = spec("/bin/sh", {"-c", "cat /dev/fd/3 /dev/fd/4; ls /proc/self/fd"});
    // secondFd becomes 3 and firstFd becomes 4, which is why cat prints "two" before "one".
    inherit.inheritedDescriptors = {secondFd, firstFd};
    auto result = run(inherit);
    ASSERT_TRUE(result.has_value()) << result.error().reason;
    // 0 to 4, and 5, which ls itself holds while it reads the folder.
    EXPECT_EQ(result->standardOutput, "two\none\n0\n1\n2\n3\n4\n5\n");
    // F_GETFD fails on a closed descriptor, so a result of 0 or more shows that the launch left
    // the caller's own one open.
    EXPECT_GE(::fcntl(firstFd, F_GETFD), 0);
    ::close(firstFd);
    ::close(secondFd);
    ::close(leaked);
}

TEST_F(ProcessTest, StandardInputBytesReachTheChildWithoutBlockingTheCaller)
{
    // Far more than a pipe holds, with every byte value, so the writer must follow the reader.
    std::string large;
    // A Linux pipe holds 65,536 bytes by default, so a million fill it about fifteen times over.
    // cat also writes them all back, so output must be read while input is still being written or
    // both sides would stall.
    for (std::uint32_t i = 0; large.size() < 1'000'000; ++i)
        large.push_back(static_cast<char>((i * 2654435761U) >> 24));

    struct Case {
        const char* name;
        LaunchSpec spec;
        // No value and an empty string differ: without a value the child reads /dev/null, while an
        // empty string gives it a pipe that is at its end at once.
        std::optional<std::string> input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"bytes round-trip", spec("/bin/cat", {}), large, large},
        {"empty input is end of file at once", spec("/usr/bin/wc", {"-c"}), std::string(), "0\n"},
        {"stdin is a pipe, not /dev/null", shell("readlink /proc/self/fd/0 | cut -c1-5"), std::string("x"), "pipe:\n"},
        // The child never reads: the rest is dropped and neither side is hurt by SIGPIPE.
        {"child that does not read", shell("exec 0<&-; echo done"), large, "done\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchSpec launchSpec = c.spec;
        launchSpec.standardInput = c.input;
        Recorder recorder;
        auto process = recorder.launch(launchSpec);
        ASSERT_TRUE(process);
        ASSERT_TRUE(recorder.waitForExit());
        EXPECT_EQ(recorder.out.size(), c.expected.size());
        EXPECT_TRUE(recorder.out == c.expected);
        EXPECT_EQ(*recorder.termination, (Termination{.exited = true, .exitCode = 0}));
    }

    // run() takes the same field.
    LaunchSpec reversed = spec("/usr/bin/rev", {});
    reversed.standardInput = "abc\n";
    auto result = run(reversed);
    ASSERT_TRUE(result.has_value()) << result.error().reason;
    EXPECT_EQ(result->standardOutput, "cba\n");
}

TEST_F(ProcessTest, ChildLeadsItsOwnGroupWithDefaultSignalState)
{
    // Ignored and blocked here; both must be back to default in the child.
    struct sigaction ignore {};
    struct sigaction previousAction {};
    ignore.sa_handler = SIG_IGN;
    // A new process takes over the signal mask, and exec keeps ignored signals ignored, so both
    // settings would pass to the child unless the launch resets them.
    sigaction(SIGUSR1, &ignore, &previousAction);
    sigset_t blocked;
    sigset_t previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);

    Recorder recorder;
    auto process = recorder.launch(spec("/bin/cat", {"/proc/self/stat", "/proc/self/status"}));
    // Restored straight after the launch and before the first assertion, so a failure can't leave
    // this process with changed signal handling.
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    sigaction(SIGUSR1, &previousAction, nullptr);
    ASSERT_TRUE(process);
    ASSERT_TRUE(recorder.waitForExit());

    // /proc/self/stat: pid (comm) state ppid pgrp ...
    const std::string& out = recorder.out;
    // Skips ") " to reach the state letter. The first ')' is enough here because the program is
    // cat, whose name has no parenthesis.
    std::istringstream fields(out.substr(out.find(')') + 2));
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    fields >> state >> parent >> group;
    // A process leads its group when the group id equals its own pid.
    EXPECT_EQ(group, process->pid());
    // Reads the hexadecimal mask after a label; a missing label gives all ones, so the check fails
    // instead of passing by accident. Signal n is bit n - 1: where SIGUSR2 is 12, as on x86 Linux,
    // leaving it blocked would show as 800.
    const auto maskOf = [&](std::string_view field) {
        const auto at = out.find(field);
        return at == std::string::npos ? ~0ULL : std::stoull(out.substr(at + field.size()), nullptr, 16);
    };
    EXPECT_EQ(maskOf("SigBlk:\t"), 0ULL) << out;
    // glibc leaves its own two real-time signals (32 and 33) ignored in every spawned child.
    constexpr unsigned long long kStandardSignals = (1ULL << 31) - 1;
    // The mask keeps bits 0 to 30, which are signals 1 to 31, and drops bits 31 and 32, where
    // signals 32 and 33 sit.
    EXPECT_EQ(maskOf("SigIgn:\t") & kStandardSignals, 0ULL) << out;
}

// A child that joins the caller's process group is signalled alone: killing it must not reach
// the caller (this test program) or anything else in the group.
TEST_F(ProcessTest, ChildInTheCallersGroupIsSignalledAlone)
{
    Recorder recorder;
    // Field 5 of stat is the process group, and cut shares the group of the shell that started it.
    // exec makes sleep take over the shell's pid; as a separate process it would not be hit by a
    // signal meant for the child alone.
    LaunchSpec joined = shell("cut -d ' ' -f 5 /proc/self/stat; exec sleep 60");
    joined.joinsCallersProcessGroup = true;
    auto process = recorder.launch(std::move(joined));
    ASSERT_TRUE(process);
    ASSERT_TRUE(recorder.waitForOutput("\n"));
    EXPECT_EQ(recorder.out, std::to_string(::getpgrp()) + "\n");
    process->kill();
    ASSERT_TRUE(recorder.waitForExit());
    EXPECT_EQ(recorder.termination->signal, SIGKILL);
}

TEST_F(ProcessTest, LaunchFailuresAreClearErrors)
{
    ov::testing::TempDir folder;
    const auto notExecutable = folder.writeFile("plain", "#!/bin/sh\necho hi\n");
    // The literal is in two parts because a hex escape takes as many hex digits as follow, and the
    // E of ELF is one.
    const auto badFormat = folder.writeFile("garbage", "\x7f" "ELF but not really");
    ::chmod(badFormat.c_str(), 0755);
    // exec reports a missing interpreter with the same error as a missing program, so this script
    // counts as not found although the file exists.
    const auto missingInterpreter = folder.writeFile("script", "#!/nonexistent/interpreter\n");
    ::chmod(missingInterpreter.c_str(), 0755);

    struct Case {
        const char* name;
        LaunchSpec spec;
        LaunchErrorCode expected;
    };
    LaunchSpec missingFolder = spec("/bin/true", {});
    missingFolder.workingDirectory = folder / "absent";
    LaunchSpec fileAsFolder = spec("/bin/true", {});
    fileAsFolder.workingDirectory = notExecutable;
    // A path that leads through a plain file counts as not found, while one that names a folder
    // counts as not executable. The NUL case passes the length 3, since the bare literal would end
    // at the NUL and leave just "a".
    const std::vector<Case> cases = {
        {"relative program", spec("bin/true", {}), LaunchErrorCode::InvalidLaunchSpec},
        {"NUL in an argument", spec("/bin/echo", {std::string("a\0b", 3)}), LaunchErrorCode::InvalidLaunchSpec},
        {"missing program", spec(folder / "absent", {}), LaunchErrorCode::ProgramNotFound},
        {"missing folder in the path", spec(notExecutable / "x", {}), LaunchErrorCode::ProgramNotFound},
        {"a folder", spec(folder.path(), {}), LaunchErrorCode::ProgramNotExecutable},
        {"no execute permission", spec(notExecutable, {}), LaunchErrorCode::ProgramNotExecutable},
        {"a format exec refuses", spec(badFormat, {}), LaunchErrorCode::ProgramNotExecutable},
        {"missing interpreter", spec(missingInterpreter, {}), LaunchErrorCode::ProgramNotFound},
        {"missing working folder", missingFolder, LaunchErrorCode::WorkingDirectoryUnusable},
        {"working folder is a file", fileAsFolder, LaunchErrorCode::WorkingDirectoryUnusable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder recorder;
        auto process = Process::launch(c.spec, recorder.callbacks(), mainQueue(), mainQueue());
        ASSERT_FALSE(process.has_value());
        EXPECT_EQ(process.error().domain, kProcessErrorDomain);
        EXPECT_EQ(process.error().code, static_cast<int>(c.expected)) << process.error().reason;
        EXPECT_FALSE(process.error().reason.empty());
        // run() must report the same code as Process::launch for the same spec.
        auto result = run(c.spec);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, static_cast<int>(c.expected));
        // A failed launch answers through its return value alone. Draining first makes a stray
        // onLaunch or onExit visible to the check below.
        dispatch::drainMainQueueForTesting();
        EXPECT_TRUE(recorder.events.empty());
    }
}

TEST_F(ProcessTest, SuspendStopsTheChildAndResumeContinuesIt)
{
    Recorder recorder;
    auto process = recorder.launch(spec("/bin/sleep", {"1000"}));
    ASSERT_TRUE(process);
    const pid_t pid = process->pid();
    ASSERT_TRUE(process->suspend().has_value());
    // The signal takes effect some time after suspend() returns, so the state is polled: T is
    // stopped, and S further down is sleeping again.
    EXPECT_TRUE(runMainUntil([&] { return processState(pid) == 'T'; }, kLimit));
    ASSERT_TRUE(process->resume().has_value());
    EXPECT_TRUE(runMainUntil([&] { return processState(pid) == 'S'; }, kLimit));
    EXPECT_TRUE(process->isRunning());

    process->kill();
    ASSERT_TRUE(recorder.waitForExit());
    EXPECT_EQ(recorder.termination->signal, SIGKILL);
    EXPECT_FALSE(process->isRunning());
    // Once the exit has been reported the pid may belong to another process, so a late call has to
    // give NotRunning and send nothing.
    const auto late = process->suspend();
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().code, static_cast<int>(LaunchErrorCode::NotRunning));
}

TEST_F(ProcessTest, InterruptEscalatesToTerminateWhenIgnored)
{
    struct Case {
        const char* name;
        std::string script;
        int endedBy;
    };
    // The trap is set before "ready" is printed, so the interrupt can't come too early. A signal
    // ignored by the shell stays ignored across exec, so sleep ignores SIGINT as well and ends by
    // the SIGTERM that follows.
    const std::vector<Case> cases = {
        {"obeys SIGINT", "echo ready; exec /bin/sleep 1000", SIGINT},
        {"ignores SIGINT", "trap '' INT; echo ready; exec /bin/sleep 1000", SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchSpec launchSpec = shell(c.script);
        // How long interrupt() waits before it escalates. In the first case SIGINT ends the child
        // well within this time, so SIGTERM is not what gets reported.
        launchSpec.interruptEscalationDelay = 200ms;
        Recorder recorder;
        auto process = recorder.launch(launchSpec);
        ASSERT_TRUE(process);
        ASSERT_TRUE(recorder.waitForOutput("ready\n"));
        process->interrupt();
        ASSERT_TRUE(recorder.waitForExit());
        EXPECT_EQ(*recorder.termination, (Termination{.signal = c.endedBy}));
    }
}

TEST_F(ProcessTest, TerminateSendsSigterm)
{
    Recorder recorder;
    auto process = recorder.launch(spec("/bin/sleep", {"1000"}));
    ASSERT_TRUE(process);
    process->terminate();
    ASSERT_TRUE(recorder.waitForExit());
    EXPECT_EQ(*recorder.termination, (Termination{.signal = SIGTERM}));
}

TEST_F(ProcessTest, TimeLimitKillsTheChildAndItsDescendants)
{
    // The grandchild holds the output pipe; unless it dies too, onExit would wait for the (long)
    // grace period and the wait below would time out.
    LaunchSpec launchSpec = shell("/bin/sleep 1000 & echo $!; wait");
    launchSpec.timeLimit = 300ms;
    launchSpec.outputGracePeriod = 60s;
    Recorder recorder;
    auto process = recorder.launch(launchSpec);
    ASSERT_TRUE(process);
    ASSERT_TRUE(recorder.waitForOutput("\n"));
    // Waiting for the newline first ensures that the whole pid has arrived; stoi stops at that
    // newline.
    const pid_t grandchild = std::stoi(recorder.out);
    ASSERT_TRUE(recorder.waitForExit());
    // The signal alone would look like an ordinary kill(), so timedOut has to tell the two apart.
    EXPECT_EQ(*recorder.termination, (Termination{.signal = SIGKILL, .timedOut = true}));
    EXPECT_TRUE(runMainUntil([&] { return isGoneOrZombie(grandchild); }, kLimit));
}

TEST_F(ProcessTest, ExitIsReportedWhenADescendantKeepsTheOutputOpen)
{
    // The shell exits right after echo while the sleep in the background still holds the output
    // pipe, so end of file doesn't come. The grace period of 100 ms is what lets onExit run.
    LaunchSpec launchSpec = shell("/bin/sleep 1000 & echo $!");
    launchSpec.outputGracePeriod = 100ms;
    Recorder recorder;
    auto process = recorder.launch(launchSpec);
    ASSERT_TRUE(process);
    ASSERT_TRUE(recorder.waitForExit());
    EXPECT_EQ(*recorder.termination, (Termination{.exited = true, .exitCode = 0}));
    // The sleep is not the launched child, so the test ends it by the pid the shell printed.
    const pid_t grandchild = std::stoi(recorder.out);
    ::kill(grandchild, SIGKILL);
}

TEST_F(ProcessTest, DestroyedProcessIsKilledAndReapedWithoutFurtherCallbacks)
{
    // A stopped child takes a separate pass because it can't act on ordinary signals until it is
    // continued; SIGKILL ends it even so.
    for (bool suspended : {false, true}) {
        SCOPED_TRACE(suspended ? "suspended" : "running");
        Recorder recorder;
        auto process = recorder.launch(shell("echo ready; exec /bin/sleep 1000"));
        ASSERT_TRUE(process);
        ASSERT_TRUE(recorder.waitForOutput("ready\n"));
        // Copied now, because the handle is gone after reset() and the pid is still needed to
        // watch the child disappear.
        const pid_t pid = process->pid();
        if (suspended) {
            ASSERT_TRUE(process->suspend().has_value());
            ASSERT_TRUE(runMainUntil([&] { return processState(pid) == 'T'; }, kLimit));
        }
        process.reset();
        // While unreaped the child stays a zombie of this process; gone means reaped.
        EXPECT_TRUE(runMainUntil([&] { return !processState(pid).has_value(); }, kLimit));
        // Runs whatever was queued before or during the destruction, so an exit that was still
        // reported would show in termination.
        dispatch::drainMainQueueForTesting();
        EXPECT_FALSE(recorder.termination.has_value());
    }
}

TEST_F(ProcessTest, RunCollectsOutputAndHonoursTheTimeLimit)
{
    auto finished = run(shell("echo hi; echo oops >&2; exit 4"));
    ASSERT_TRUE(finished.has_value());
    EXPECT_EQ(finished->standardOutput, "hi\n");
    EXPECT_EQ(finished->standardError, "oops\n");
    EXPECT_EQ(finished->termination, (Termination{.exited = true, .exitCode = 4}));

    LaunchSpec endless = shell("echo started; exec /bin/sleep 1000");
    endless.timeLimit = 200ms;
    auto stopped = run(endless);
    // Reaching the time limit is not an error of run(): the result has a value, is marked timedOut
    // and keeps the output written until then.
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->termination, (Termination{.signal = SIGKILL, .timedOut = true}));
    EXPECT_EQ(stopped->standardOutput, "started\n");
}

TEST_F(ProcessTest, RunStopsCollectingAndKillsTheChildAtTheOutputLimit)
{
    // The child would write forever; the limit ends it long before the time limit would.
    LaunchSpec endless = shell("while :; do echo 0123456789abcdef; done");
    endless.timeLimit = 30s;
    auto limited = run(endless, 100000);
    ASSERT_TRUE(limited.has_value());
    EXPECT_TRUE(limited->outputLimitReached);
    // Both limits end the child with SIGKILL, so the two flags are what shows which one was
    // reached.
    EXPECT_FALSE(limited->termination.timedOut);
    EXPECT_EQ(limited->termination.signal, SIGKILL);
    // Cut at the exact byte and not at a line end. A line has 17 bytes, so 5,882 whole lines make
    // 99,994 and the last 6 bytes are "012345".
    EXPECT_EQ(limited->standardOutput.size(), 100000u);
    EXPECT_TRUE(limited->standardOutput.starts_with("0123456789abcdef\n0123"));

    auto within = run(shell("echo small"), 100000);
    ASSERT_TRUE(within.has_value());
    EXPECT_FALSE(within->outputLimitReached);
    EXPECT_EQ(within->standardOutput, "small\n");
}

// runAsync answers on the queue it was given once the child has ended, and its caller goes on at
// once; a launch that fails answers there too.
TEST_F(ProcessTest, RunAsyncAnswersOnItsQueueWhenTheChildEnds)
{
    // Filled and read on the main thread, so it needs no lock. The callbacks capture it by
    // reference, so the test must wait for both answers before it returns.
    std::vector<Expected<RunResult>> answers;
    LaunchSpec slow = shell("read line; echo \"got $line\"; exit 3");
    slow.standardInput = "it\n";
    runAsync(std::move(slow), dispatch::mainQueue(), [&](Expected<RunResult> result) {
        EXPECT_TRUE(dispatch::isMainThread());
        answers.push_back(std::move(result));
    });
    LaunchSpec missing;
    missing.program = "/nonexistent/program";
    runAsync(std::move(missing), dispatch::mainQueue(), [&](Expected<RunResult> result) {
        answers.push_back(std::move(result));
    });
    ASSERT_TRUE(runMainUntil([&] { return answers.size() == 2; }, kLimit));
    // Gives a second answer to the same call the chance to arrive, which the size check then
    // catches.
    dispatch::drainMainQueueForTesting();
    ASSERT_EQ(answers.size(), 2u);
    // Which of the two answers comes first is not fixed, so they are told apart by their outcome
    // and not by position.
    const auto failed = std::find_if(answers.begin(), answers.end(), [](const auto& answer) { return !answer; });
    const auto ran = std::find_if(answers.begin(), answers.end(), [](const auto& answer) { return answer.has_value(); });
    ASSERT_NE(failed, answers.end());
    EXPECT_EQ(failed->error().code, static_cast<std::int64_t>(LaunchErrorCode::ProgramNotFound));
    ASSERT_NE(ran, answers.end());
    EXPECT_EQ((*ran)->standardOutput, "got it\n");
    EXPECT_EQ((*ran)->termination, (Termination{.exited = true, .exitCode = 3}));
}

}  // namespace
}  // namespace ov::process
