/*
 * Lists the numeric entries of procRoot, pins each process with a pidfd, and compares its argv[0]
 * and its executable link with the folder. The matches are sent SIGKILL and their pidfds kept,
 * then a second pass polls those pidfds to count the ends. Both steps work on the same
 * descriptors, so a process is checked, signalled and awaited under one identity. A process that
 * can't be opened, read or signalled is passed over without an error.
 */
#include "platform/process/ProcessSweep.h"

#include "platform/fd/UniqueFd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace ov::process {
namespace {

bool liesBelow(const std::string& path, const std::string& folder)
{
    // With folder /opt/app, /opt/app/bin/x matches, while /opt/apple/x fails on the slash and
    // /opt/app itself on the length. The length test also keeps the index in range.
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// The process's argv[0]. Read with read(2): reading the file of a process that is ending fails,
// which a stream would throw.
std::string firstArgument(const std::filesystem::path& processFolder)
{
    const UniqueFd file(::open((processFolder / "cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        return {};
    std::string text(4096, '\0');
    const ssize_t got = ::read(file.get(), text.data(), text.size());
    // An empty command line, as kernel threads have, ends up like a failed read: an empty string,
    // which liesBelow() rejects.
    if (got <= 0)
        return {};
    text.resize(static_cast<std::size_t>(got));
    return text.substr(0, text.find('\0'));
}

std::string executable(const std::filesystem::path& processFolder)
{
    std::error_code error;
    const auto target = std::filesystem::read_symlink(processFolder / "exe", error);
    return error ? std::string() : target.string();
}

}  // namespace

SweepResult killProcessesRunningFrom(const std::filesystem::path& folder, std::chrono::milliseconds waitLimit,
                                     const std::filesystem::path& procRoot)
{
    SweepResult result;
    const std::string below = folder.lexically_normal().string();
    if (below.empty() || below == "/" || !folder.is_absolute())
        return result;
    const pid_t self = ::getpid();
    std::vector<UniqueFd> killed;
    std::error_code error;
    // Incremented without exceptions: a listing of /proc may fail as processes come and go.
    for (std::filesystem::directory_iterator it(procRoot, error), end; !error && it != end; it.increment(error)) {
        const std::filesystem::directory_entry& entry = *it;
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        // The number must fill the whole name, so entries such as "self" or "12ab" are skipped.
        const auto [last, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parsed != std::errc() || last != name.data() + name.size() || pid <= 0)
            continue;
        if (pid == self)
            continue;
        // Held first: what is read next is the held process's, or the pidfd names an ended one.
        UniqueFd held(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        if (!held)
            continue;
        // Either match is enough: argv[0] is whatever the launcher passed, so a program started by
        // a relative name is found through its executable link alone.
        if (!liesBelow(firstArgument(entry.path()), below) && !liesBelow(executable(entry.path()), below))
            continue;
        if (::syscall(SYS_pidfd_send_signal, held.get(), SIGKILL, nullptr, 0) != 0)
            continue;
        ++result.signalled;
        killed.push_back(std::move(held));
    }
    // A pidfd becomes readable when its process ends.
    const auto deadline = std::chrono::steady_clock::now() + waitLimit;
    for (const UniqueFd& process : killed) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd watch{process.get(), POLLIN, 0};
            // The deadline is shared: if the first process takes 3 of 5 seconds, the next gets 2.
            // Past it the value is clamped to 0, since a negative timeout would make poll() wait
            // forever; ends that already happened are still counted.
            const int ready = ::poll(&watch, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready > 0)
                ++result.ended;
            break;
        }
    }
    return result;
}

}  // namespace ov::process
