/*
 * Starts a program in its own session and identifies it by pid plus start time. launchDetached
 * opens the output file, lists the child's descriptor and signal setup for posix_spawn, spawns,
 * reads the start time and leaves the reaping to a detached thread. processStartTime serves both
 * this launch and later lookups, and treats a zombie as ended.
 */
#include "platform/process/DetachedProcess.h"

#include "platform/fd/UniqueFd.h"
#include "platform/process/ProcessStartTime.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace ov::process {
namespace {

// The pointers borrow the strings' buffers, so texts must outlive the result unchanged; the final
// null ends the list for argv and envp.
std::vector<char*> pointersTo(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

Expected<DetachedChild> launchDetached(const LaunchSpec& spec, const std::filesystem::path& outputFile)
{
    if (!spec.program.is_absolute())
        return fail(std::string(kProcessErrorDomain), static_cast<int>(LaunchErrorCode::InvalidLaunchSpec),
                    "the program path is not absolute: " + spec.program.string());
    const UniqueFd output(::open(outputFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (!output)
        return failPosix(errno, "cannot open " + outputFile.string());

    std::vector<std::string> arguments;
    arguments.push_back(spec.program.string());
    arguments.insert(arguments.end(), spec.arguments.begin(), spec.arguments.end());
    std::vector<std::string> environment = spec.environment;
    std::vector<char*> argv = pointersTo(arguments);
    std::vector<char*> envp = pointersTo(environment);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // From here rc keeps the first error and later steps are skipped, so both objects are
    // destroyed on one path.
    int rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0)
        rc = posix_spawn_file_actions_adddup2(&actions, output.get(), STDOUT_FILENO);
    if (rc == 0)
        rc = posix_spawn_file_actions_adddup2(&actions, output.get(), STDERR_FILENO);
    if (rc == 0)
        rc = posix_spawn_file_actions_addchdir_np(&actions, spec.workingDirectory.c_str());
    // Must follow the duplications: it closes everything from 3 up, which can include output's own
    // number.
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t noSignals;
    sigset_t allSignals;
    sigemptyset(&noSignals);
    sigfillset(&allSignals);
    // A blocked mask and ignored signals would otherwise be inherited across exec.
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&attributes, &noSignals);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attributes, &allSignals);
    pid_t pid = -1;
    if (rc == 0)
        rc = ::posix_spawn(&pid, spec.program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0)
        return failPosix(rc, "cannot start " + spec.program.string());

    // The start time is set when the child is made and kept across its exec.
    const auto startTime = processStartTime(pid);
    // Started only after the start time was read: until the child is reaped its pid cannot pass to
    // another process.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    if (!startTime)
        return failPosix(ESRCH, spec.program.string() + " ended at once");
    return DetachedChild{pid, *startTime};
}

std::optional<std::uint64_t> processStartTime(pid_t pid, const std::filesystem::path& procRoot)
{
    if (pid <= 0)
        return std::nullopt;
    std::ifstream file(procRoot / std::to_string(pid) / "stat");
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // The command name may itself hold parentheses or spaces, so the last ')' ends it: in "42 (a)
    // b) S 1" close is 8 and the state is at 10. An unreadable file gives empty text and so
    // nullopt.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size())
        return std::nullopt;
    // Field 3, the state: "Z" (a zombie) and "X" (dead) have ended.
    const char state = text[close + 2];
    if (state == 'Z' || state == 'X')
        return std::nullopt;
    return parseStartTime(text);
}

}  // namespace ov::process
