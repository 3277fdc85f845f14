#include "cli/PolkitTextAgent.h"

#include "platform/dispatch/Dispatch.h"
#include "platform/fd/UniqueFd.h"
#include "platform/log/Log.h"
#include "platform/xpc/PeerIdentity.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <span>

extern char** environ;

namespace ov::cli {
namespace {

void forward(int fd, std::span<const std::uint8_t> bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
}

// Waits for the end of the pipe (the agent closed its end, or ended) or the time limit. Runs on
// a global queue.
void waitForNotification(const UniqueFd& readEnd, std::chrono::milliseconds timeLimit)
{
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        pollfd watched{readEnd.get(), POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return;
        char byte = 0;
        const ssize_t count = ::read(readEnd.get(), &byte, 1);
        if (count < 0 && errno == EINTR)
            continue;
        // A byte (none is expected) is read past; an end of file or an error ends the wait.
        if (count <= 0)
            return;
    }
}

}  // namespace

bool PolkitTextAgent::canPrompt()
{
    if (!::isatty(STDIN_FILENO))
        return false;
    UniqueFd terminal(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    return terminal.valid();
}

std::unique_ptr<PolkitTextAgent> PolkitTextAgent::start(std::move_only_function<void()> ready,
                                                        std::filesystem::path program,
                                                        std::chrono::milliseconds timeLimit)
{
    const auto goOn = [&ready] { dispatch::mainQueue().async(std::move(ready)); };
    const pid_t self = ::getpid();
    const auto startTime = xpc::processStartTime(self);
    int ends[2];
    if (!startTime || ::pipe2(ends, O_CLOEXEC) != 0) {
        goOn();
        return nullptr;
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);

    process::LaunchSpec spec;
    spec.program = std::move(program);
    spec.arguments = {"--process", fmt::format("{},{}", self, *startTime), "--notify-fd", "3"};
    // The agent needs this process's environment as it is (the bus, the language of its prompts).
    for (char** entry = environ; *entry; ++entry)
        spec.environment.emplace_back(*entry);
    spec.inheritedDescriptors = {writeEnd.get()};
    spec.joinsCallersProcessGroup = true;
    process::ProcessCallbacks callbacks;
    callbacks.onStandardOutput = [](std::span<const std::uint8_t> bytes) { forward(STDOUT_FILENO, bytes); };
    callbacks.onStandardError = [](std::span<const std::uint8_t> bytes) { forward(STDERR_FILENO, bytes); };
    auto launched = process::Process::launch(std::move(spec), std::move(callbacks), dispatch::mainQueue(),
                                             dispatch::mainQueue());
    // Only the agent keeps the write end now, so the end of the pipe comes from it alone.
    writeEnd.reset();
    if (!launched) {
        log::log("Cannot start the authentication agent: {}", launched.error().reason);
        goOn();
        return nullptr;
    }
    dispatch::globalQueue().async(
        [readEnd = std::move(readEnd), timeLimit, ready = std::move(ready)]() mutable {
            waitForNotification(readEnd, timeLimit);
            dispatch::mainQueue().async(std::move(ready));
        });
    return std::unique_ptr<PolkitTextAgent>(new PolkitTextAgent(std::move(*launched)));
}

PolkitTextAgent::PolkitTextAgent(std::unique_ptr<process::Process> process) : process_(std::move(process)) {}

PolkitTextAgent::~PolkitTextAgent() = default;

void PolkitTextAgent::stop()
{
    if (process_ && process_->isRunning())
        process_->terminate();
}

}  // namespace ov::cli
