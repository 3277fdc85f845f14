/*
 * Removes folders and kills process groups when a benchmark ends, even if it crashes or is killed.
 * start() forks a guardian process joined to the program by a socket; the registering functions
 * send it one record per folder or process, with a pidfd attached for processes. The guardian only
 * collects until the program's end of the socket closes, which the kernel does however the program
 * dies. Then it kills the groups and removes the folders. start() must come first, while the
 * program has one thread; registrations before it are ignored.
 */
#include "testsupport/BenchCleanup.h"

#include "testsupport/ProcessTree.h"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ov::testing {
namespace {

// The program's end of the socket, or -1 before start() and after finish(), which turns
// registration off.
std::atomic<int> gSocket{-1};
pid_t gGuardian = -1;

// Returns 0 if the folder cannot be read, which start() refuses just like a second thread.
std::size_t threadCount()
{
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks)
        return 0;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(tasks);
    return count;
}

// Takes a number and the blank after it off the front of the text: "12 34 /x" yields 12 and leaves
// "34 /x". A number that ends the text is refused, because a further field must follow.
template <class T>
bool parseNumber(std::string_view& text, T& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data() + text.size() || *end != ' ')
        return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
    return true;
}

// Device and inode identify the folder itself, so another one that later takes the same path is
// not removed.
struct Folder {
    dev_t device;
    ino_t inode;
    std::string path;
};

// The guardian owns the pidfd and keeps it open until it exits.
struct Group {
    pid_t leader;
    int pidfd;
};

// glibc 2.36's <sys/pidfd.h> lacks C linkage for C++; the system calls are called directly.
int openPidfd(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// The descriptor stays tied to one process, so this cannot hit a stranger that was given the same
// pid.
void killThroughPidfd(int pidfd)
{
    (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

// A pidfd becomes readable when its process ends, even before it is reaped. A wait of 0 only
// looks.
bool hasExited(int pidfd, int waitMilliseconds)
{
    pollfd watched{pidfd, POLLIN, 0};
    return ::poll(&watched, 1, waitMilliseconds) != 0;
}

// The guardian: collects registrations until the program's end of the socket closes, then does
// the work. Single-threaded (a fork of a process that had one thread), so the library calls are
// safe here.
[[noreturn]] void guard(int socket)
{
    // The guardian must outlive the signals that end the program, and a failed write to standard
    // error must not kill it. The terminal signals would stop it once it is in a background group.
    for (int ignored : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
        ::signal(ignored, SIG_IGN);
    // Out of the program's group, so a signal to that whole group (Ctrl-C) leaves the guardian.
    (void)::setpgid(0, 0);
    (void)::prctl(PR_SET_NAME, "bench-cleanup");
    std::vector<Folder> folders;
    std::vector<Group> groups;
    for (;;) {
        char buffer[8192];
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        iovec vector{buffer, sizeof buffer};
        msghdr header{};
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        // The socket keeps record boundaries, so one call returns one whole registration. A result
        // of 0 means that the program's end is closed.
        const ssize_t got = ::recvmsg(socket, &header, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        int passed = -1;
        for (cmsghdr* message = CMSG_FIRSTHDR(&header); message; message = CMSG_NXTHDR(&header, message)) {
            if (message->cmsg_level == SOL_SOCKET && message->cmsg_type == SCM_RIGHTS)
                std::memcpy(&passed, CMSG_DATA(message), sizeof passed);
        }
        std::string_view text(buffer, static_cast<std::size_t>(got));
        if (text.starts_with("F ")) {
            text.remove_prefix(2);
            Folder folder{};
            // The path is the rest of the record, so it may contain blanks.
            if (parseNumber(text, folder.device) && parseNumber(text, folder.inode) && !text.empty()) {
                folder.path = std::string(text);
                folders.push_back(std::move(folder));
            }
        } else if (text.starts_with("P ") && passed >= 0) {
            text.remove_prefix(2);
            pid_t leader = 0;
            std::from_chars(text.data(), text.data() + text.size(), leader);
            // Negated below, 1 would become -1, which signals every process the guardian may
            // signal, and 0 would mean its own group.
            if (leader > 1) {
                groups.push_back({leader, passed});
                // The descriptor now belongs to the list; without this reset it would be closed
                // just below.
                passed = -1;
            }
        }
        if (passed >= 0)
            ::close(passed);
    }
    // Groups first (newest first), so nothing writes into a folder while it is removed. A leader
    // that is still alive keeps its pid, and with it the group's id, from being reused.
    for (auto group = groups.rbegin(); group != groups.rend(); ++group) {
        // Once the leader is gone its number may name another group, so it is not signalled.
        if (hasExited(group->pidfd, 0))
            continue;
        (void)::kill(-group->leader, SIGKILL);
        // Reaches the process even if it does not lead a group of that number.
        killThroughPidfd(group->pidfd);
        if (!hasExited(group->pidfd, 5000))
            std::fprintf(stderr, "bench clean-up: process %d did not end\n", group->leader);
    }
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
        struct stat status {};
        if (::lstat(folder->path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
            status.st_dev != folder->device || status.st_ino != folder->inode)
            continue;  // already removed by the program (or something else now has the name)
        // With an error code nothing is thrown, so one failure does not stop the remaining
        // removals.
        std::error_code error;
        std::filesystem::remove_all(folder->path, error);  // never follows links
        if (error)
            std::fprintf(stderr, "bench clean-up: cannot remove %s: %s\n", folder->path.c_str(), error.message().c_str());
    }
    ::_exit(0);
}

// Sends one record, with a descriptor attached if given. The kernel gives the guardian its own
// duplicate, so the caller still closes its copy.
void send(std::string_view text, int descriptor = -1)
{
    const int socket = gSocket.load();
    if (socket < 0)
        return;
    iovec vector{const_cast<char*>(text.data()), text.size()};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (descriptor >= 0) {
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        cmsghdr* message = CMSG_FIRSTHDR(&header);
        message->cmsg_level = SOL_SOCKET;
        message->cmsg_type = SCM_RIGHTS;
        message->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(message), &descriptor, sizeof descriptor);
    }
    // MSG_NOSIGNAL turns a vanished guardian into an error here instead of a SIGPIPE that would
    // end the benchmark.
    while (::sendmsg(socket, &header, MSG_NOSIGNAL) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "bench clean-up: cannot register (%s)\n", std::strerror(errno));
            return;
        }
    }
}

}  // namespace

void BenchCleanup::start()
{
    if (gSocket.load() >= 0)
        return;
    // fork() copies only the calling thread; a lock held by another would stay locked forever in
    // the guardian.
    if (threadCount() != 1) {
        std::fprintf(stderr, "bench clean-up: start() must run before any thread is started\n");
        std::abort();
    }
    int pair[2];
    // Close-on-exec matters: a program launched by the benchmark would otherwise inherit this end
    // and keep the guardian waiting after the benchmark has gone.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        std::perror("bench clean-up: socketpair");
        std::abort();
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("bench clean-up: fork");
        std::abort();
    }
    // The guardian must give up its copy of the program's end, or it would never see the socket
    // close.
    if (pid == 0) {
        ::close(pair[0]);
        // Holds no pipe of the program's caller open but its standard error.
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
        }
        // Does not return: guard() leaves by _exit, so the child runs neither the rest of the
        // benchmark nor its exit handlers.
        guard(pair[1]);
    }
    ::close(pair[1]);
    // Set before the socket is published, because finish() waits for this pid once it finds a
    // socket.
    gGuardian = pid;
    gSocket.store(pair[0]);
    std::atexit(finish);
}

// The folder must already exist, since its identity is recorded now. A relative path would be
// resolved against the guardian's working directory, which stays as it was at the fork.
void BenchCleanup::removeAtEnd(const std::filesystem::path& folder)
{
    struct stat status {};
    if (gSocket.load() < 0 || ::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return;
    send(fmt::format("F {} {} {}", status.st_dev, status.st_ino, folder.string()));
}

void BenchCleanup::killAtEnd(pid_t pid)
{
    if (gSocket.load() < 0 || pid <= 1)
        return;
    // The child is not reaped yet, so `pid` still names it.
    const int pidfd = openPidfd(pid);
    if (pidfd < 0) {
        std::fprintf(stderr, "bench clean-up: cannot watch process %d (%s)\n", pid, std::strerror(errno));
        return;
    }
    send(fmt::format("P {}", pid), pidfd);
    ::close(pidfd);
}

std::size_t BenchCleanup::killDescendantGroupsAtEnd(pid_t ancestor)
{
    if (gSocket.load() < 0 || ancestor <= 1)
        return 0;
    std::size_t registered = 0;
    // Only group leaders are registered, since killing the group takes its members along: with 500
    // and 501 both in group 500, one record is sent.
    for (const auto& [pid, stat] : processesBelow(ancestor)) {
        if (stat.group != pid)
            continue;
        const int pidfd = openPidfd(pid);
        if (pidfd < 0)
            continue;
        // Seen again once the descriptor holds it: the same parent, so the pid was not reused.
        const auto again = readProcessStat(pid);
        if (again && again->parent == stat.parent && again->group == pid) {
            send(fmt::format("P {}", pid), pidfd);
            ++registered;
        }
        ::close(pidfd);
    }
    return registered;
}

void BenchCleanup::finish()
{
    // The exchange lets only one call do the work, so an explicit finish() followed by the one at
    // exit is harmless.
    const int socket = gSocket.exchange(-1);
    if (socket < 0)
        return;
    ::close(socket);
    // Waits until the clean-up is done, so the folders have been dealt with when this returns.
    while (::waitpid(gGuardian, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace ov::testing
