/*
 * Spawns a tool, drains its standard output through a pipe until end of file, then reaps it and
 * judges the exit status. Standard error goes to an unlinked temporary file that is read back
 * afterwards and becomes part of the exception text on failure.
 */
#include "testsupport/Command.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ov::testing {

std::string runCommand(const std::vector<std::string>& argv)
{
    if (argv.empty())
        throw std::runtime_error("runCommand: empty argument vector");
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("runCommand: pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // dup2 clears close-on-exec on the copy, so the child keeps descriptor 1 while both pipe ends
    // close at exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // A file rather than a second pipe: the parent reads only stdout, and a tool filling an
    // undrained stderr pipe would block forever. If the file cannot be made, the tool inherits
    // this process's stderr.
    char errorsName[] = "/tmp/ovcmd-stderr.XXXXXX";
    const int errors = ::mkostemp(errorsName, O_CLOEXEC);
    if (errors >= 0) {
        ::unlink(errorsName);
        posix_spawn_file_actions_adddup2(&actions, errors, 2);
    }

    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    // The parent must also close its write end, or the read loop below would never see end of
    // file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        if (errors >= 0)
            ::close(errors);
        throw std::runtime_error("runCommand: cannot start " + argv[0]);
    }

    std::string output;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);

    int status = 0;
    // Waiting comes after the draining, since a tool blocked on a full pipe would never exit.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string errorText;
    // The child wrote through a shared file offset, which now stands at the end, hence the rewind.
    if (errors >= 0) {
        ::lseek(errors, 0, SEEK_SET);
        for (ssize_t got; (got = ::read(errors, buffer, sizeof buffer)) > 0;)
            errorText.append(buffer, static_cast<std::size_t>(got));
        ::close(errors);
    }
    // Death by a signal counts as a failure too, because WIFEXITED is then false.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const auto& a : argv)
            line += a + " ";
        throw std::runtime_error("runCommand: failed: " + line + "\n" + errorText);
    }
    return output;
}

}  // namespace ov::testing
