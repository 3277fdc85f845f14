// The launcher of child processes. A Process is owned by whoever launched it and may be used from
// any thread. It never runs a shell and never blocks the caller (except run(), which waits).
//
// The child gets exactly the argument vector and environment given, the working folder given,
// stdin from /dev/null (or a pipe carrying LaunchSpec::standardInput), stdout and stderr into
// pipes, the descriptors of LaunchSpec::inheritedDescriptors as 3, 4, … and no other descriptor;
// it leads a process
// group of its own (unless LaunchSpec::joinsCallersProcessGroup) with the default signal mask and
// dispositions. Every signal the Process sends (interrupt, terminate, kill, suspend, resume, the
// time limit) goes to that whole group (to the child alone when it joined the caller's group), and
// only while the child has not been reaped, so a reused pid is never signalled.
//
// One reader thread per child reads both pipes, writes the standard-input bytes (if any) as the
// child takes them, and waits for the exit (pidfd, or a waiting
// thread where pidfd_open is missing). Callbacks arrive as follows:
//   - onLaunch on outputQueue, before any output;
//   - output in chunks of at most kOutputChunkSize bytes on outputQueue, in the order read across
//     both pipes (a chunk may end inside a line or a UTF-8 sequence). The reader drains what the
//     pipes hold at each wake-up and one queued task delivers everything read until it runs; after
//     a turn that found little, the reader leaves the pipes for 10 ms. So a child that writes many
//     small pieces (a line per file) costs a few wake-ups and queue tasks, not one per write, and
//     its output arrives at most about 10 ms late;
//   - onExit on exitQueue once the child has been reaped and both pipes have reached their end.
//     It is queued through outputQueue, so with a serial outputQueue (or the main queue) every
//     output callback has returned before onExit starts. A descendant that keeps the pipes open
//     delays onExit by at most LaunchSpec::outputGracePeriod after the exit; the pipes are then
//     closed and later output is lost.
// outputQueue must be serial (or the main queue) for the output order to hold.
//
// Destroying the Process while the child runs kills the child's group with SIGKILL; the reader
// thread reaps it in the background, so no zombie stays. No callback starts after the destructor
// has returned (one already running on another thread may still be finishing).
#pragma once

#include "platform/dispatch/Dispatch.h"
#include "platform/error/Error.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace ov::process {

inline constexpr std::string_view kProcessErrorDomain = "ov.process";
inline constexpr std::size_t kOutputChunkSize = 4096;

// Codes of the kProcessErrorDomain errors returned by launch() and run().
enum class LaunchErrorCode : int {
    InvalidLaunchSpec = 1,    // relative program path, or a NUL byte in an argument or variable
    ProgramNotFound = 2,      // the program (or its interpreter) does not exist
    ProgramNotExecutable = 3, // not a regular file, no execute permission, or a format exec refuses
    WorkingDirectoryUnusable = 4,
    SpawnFailed = 5,          // pipes, descriptors or the spawn itself failed
    NotRunning = 6,           // suspend() or resume() after the child was reaped
};

struct LaunchSpec {
    std::filesystem::path program;        // absolute
    std::vector<std::string> arguments;   // argv[1..]; argv[0] is the program path
    std::vector<std::string> environment; // KEY=VALUE, exactly this
    std::filesystem::path workingDirectory = "/";
    std::optional<std::chrono::milliseconds> timeLimit;  // then SIGKILL to the group, timedOut set
    // Between interrupt()'s SIGINT and the SIGTERM that follows if the child still runs.
    std::chrono::milliseconds interruptEscalationDelay = std::chrono::seconds(10);
    // How long onExit waits after the exit for descendants to close the output pipes.
    std::chrono::milliseconds outputGracePeriod = std::chrono::seconds(2);
    // Bytes the child reads on its standard input, followed by end of file. Written by the reader
    // thread as the child reads, so a large input never blocks the caller; a child that exits or
    // closes its standard input early simply gets no more. None: stdin is /dev/null.
    std::optional<std::string> standardInput;
    // The child's standard error goes into its standard-output pipe, so both reach
    // onStandardOutput as one stream in the order the child wrote them.
    bool standardErrorToOutput = false;
    // Open descriptors of the caller that the child gets as 3, 4, 5, … in this order (the caller
    // keeps its own; they must stay open until launch() or run() has returned).
    std::vector<int> inheritedDescriptors;
    // The child stays in the caller's process group instead of leading one of its own: a program
    // that talks to the caller's terminal (a password prompt) must be in the terminal's foreground
    // group, or reading and setting up the terminal stops it. Its signals then go to it alone.
    bool joinsCallersProcessGroup = false;
};

struct Termination {
    bool exited = false;  // ended by exit(); exitCode is valid
    int exitCode = 0;
    int signal = 0;       // the signal that ended it, when not exited
    bool timedOut = false;

    friend bool operator==(const Termination&, const Termination&) = default;
};

struct ProcessCallbacks {
    std::move_only_function<void()> onLaunch;
    std::function<void(std::span<const std::uint8_t>)> onStandardOutput;
    std::function<void(std::span<const std::uint8_t>)> onStandardError;
    std::move_only_function<void(Termination)> onExit;
};

class Process {
public:
    [[nodiscard]] static Expected<std::unique_ptr<Process>> launch(LaunchSpec spec, ProcessCallbacks callbacks,
                                                                   dispatch::Queue& outputQueue,
                                                                   dispatch::Queue& exitQueue);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const;
    // SIGINT now, SIGTERM after LaunchSpec::interruptEscalationDelay if the child still runs.
    void interrupt();
    void terminate();  // SIGTERM
    void kill();       // SIGKILL
    [[nodiscard]] Expected<void> suspend();  // SIGSTOP
    [[nodiscard]] Expected<void> resume();   // SIGCONT
    // True until the child has been reaped.
    bool isRunning() const;

    struct Shared;

private:
    explicit Process(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

struct RunResult {
    Termination termination;
    std::string standardOutput;
    std::string standardError;
    // The output reached run()'s limit: what came after it was dropped and the group was killed.
    bool outputLimitReached = false;
};

// Launches, collects all output and waits for the exit. For short tools; honours the time limit.
// Uses no queue, so it may be called from any thread, including a pool thread. Once the two
// outputs together would exceed `maxOutputBytes`, the rest is dropped and the child's group is
// killed, so a child that writes without end cannot exhaust memory.
[[nodiscard]] Expected<RunResult> run(LaunchSpec spec);
[[nodiscard]] Expected<RunResult> run(LaunchSpec spec, std::size_t maxOutputBytes);
// The same for a tool whose output is not wanted: both streams are read and dropped as they
// arrive, so a talkative child costs no memory.
[[nodiscard]] Expected<Termination> runDiscardingOutput(LaunchSpec spec);

// The same without waiting: `answer` runs once on `answerQueue` with the result when the child
// has exited and its output is in (or with the launch's error), and no thread waits meanwhile. For
// a tool that may take long (one that waits for a person); the time limit still holds. The child
// is kept running until then, whatever the caller does.
using RunAnswer = std::move_only_function<void(Expected<RunResult>)>;
void runAsync(LaunchSpec spec, dispatch::Queue& answerQueue, RunAnswer answer);

// Tests: makes later launches wait for their child with a waiting thread instead of a pidfd, as on
// kernels without pidfd_open.
void setPidfdDisabledForTesting(bool disabled);

}  // namespace ov::process
