#include "platform/session/UserIdentity.h"

#include "platform/dispatch/DetachedThread.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/files/Descriptor.h"
#include "platform/session/UserDatabase.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>

namespace ov {
namespace {

Expected<UserIdentity> identityOf(const std::optional<session::UserRecord>& found, const std::string& asked)
{
    if (!found)
        return fail(std::string(kUserIdentityErrorDomain), kUnknownUserCode, "unknown user " + asked);
    UserIdentity user;
    user.name = found->name;
    user.uid = found->uid;
    user.gid = found->gid;
    user.home = found->home;
    user.groups.resize(64);
    int count = static_cast<int>(user.groups.size());
    if (::getgrouplist(user.name.c_str(), user.gid, user.groups.data(), &count) < 0) {
        user.groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(user.name.c_str(), user.gid, user.groups.data(), &count) < 0)
            count = 0;
    }
    user.groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    if (user.groups.empty())
        user.groups.push_back(user.gid);
    return user;
}

// How long a child that has answered (or been killed) is given to end before a thread of its own
// takes over the reaping.
constexpr std::chrono::milliseconds kReapGrace = std::chrono::seconds(1);

// Reaps `child` once it has ended, waiting at most kReapGrace for its pidfd `exitFd`. A child that
// still has not ended (a system call that even SIGKILL does not end at once, in a file system that
// does not answer), or any child on a kernel without pidfds, is reaped by a detached thread
// whenever it ends, so no caller waits for it and no zombie stays.
void reapChild(pid_t child, int exitFd)
{
    if (exitFd >= 0) {
        pollfd exited{exitFd, POLLIN, 0};
        while (::poll(&exited, 1, static_cast<int>(kReapGrace.count())) < 0 && errno == EINTR) {
        }
    }
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = ::waitpid(child, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (reaped != 0)
        return;  // reaped, or ECHILD: nothing is left to wait for
    dispatch::startDetachedThread("ov-reap-user", 0, [child] {
        int ended = 0;
        while (::waitpid(child, &ended, 0) < 0 && errno == EINTR) {
        }
    });
}

// Waits until `socket` has something to read (or its other end is closed), at most until
// `deadline`; false when the deadline came first.
bool readableBefore(int socket, std::chrono::steady_clock::time_point deadline)
{
    pollfd answer{socket, POLLIN, 0};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        const int ready = ::poll(&answer, 1, static_cast<int>(left.count()));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// Forks a child that takes the identity and runs `work`; a result >= 0 is a descriptor to send
// back when `passesDescriptor` (the result then holds it), else 0 for success (the result holds
// none); a negative result is minus an errno value.
// The answer is awaited until `timeLimit`; a child that has not answered by then is killed.
Expected<UniqueFd> inChild(const UserIdentity& user, const std::function<int()>& work, bool passesDescriptor,
                      const std::string& context, std::chrono::milliseconds timeLimit)
{
    assert(!dispatch::isMainThread() && "a child acting as a user is never awaited on the main queue");
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return failPosix("socketpair");
    const auto deadline = std::chrono::steady_clock::now() + timeLimit;
    const pid_t child = ::fork();
    if (child < 0) {
        const int saved = errno;
        ::close(pair[0]);
        ::close(pair[1]);
        errno = saved;
        return failPosix("fork");
    }
    if (child == 0) {
        // Only system calls from here on: the daemon has other threads.
        int code = 0;
        if (::getuid() == 0 && (::setgroups(user.groups.size(), user.groups.data()) != 0 || ::setgid(user.gid) != 0 ||
                                ::setuid(user.uid) != 0))
            code = errno;
        else if (::getuid() != user.uid || ::geteuid() != user.uid)
            code = EPERM;
        if (code == 0) {
            const int result = work();
            if (result < 0)
                code = -result;
            else if (passesDescriptor && !sendDescriptor(pair[1], result))
                code = errno ? errno : EIO;
            else if (passesDescriptor)
                ::_exit(0);
        }
        (void)sendDescriptorFailure(pair[1], code);
        ::_exit(0);
    }
    ::close(pair[1]);
    // The child is this process's own until it is reaped here, so its pid names it.
    const UniqueFd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    const UniqueFd answer(pair[0]);
    if (!readableBefore(answer.get(), deadline)) {
        ::kill(child, SIGKILL);
        reapChild(child, exitFd.get());
        errno = ETIMEDOUT;
        return failPosix(fmt::format("{} as {} (no answer within {} ms)", context, user.name, timeLimit.count()));
    }
    int error = 0;
    UniqueFd fd;
    if (passesDescriptor) {
        fd = receiveDescriptor(answer.get(), error);
    } else {
        int code = EIO;
        if (::recv(answer.get(), &code, sizeof code, MSG_WAITALL | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof code))
            code = EIO;
        error = code;
    }
    reapChild(child, exitFd.get());
    if (passesDescriptor ? !fd : error != 0) {
        errno = error;
        return failPosix(context + " as " + user.name);
    }
    return fd;
}

}  // namespace

Expected<UserIdentity> UserIdentity::forName(const std::string& name)
{
    return identityOf(session::userNamed(name), name);
}

Expected<UserIdentity> UserIdentity::forUid(uid_t uid)
{
    return identityOf(session::userWithUid(uid), "with uid " + std::to_string(uid));
}

Expected<void> runAsUser(const UserIdentity& user, const std::function<int()>& work, const std::string& context,
                         std::chrono::milliseconds timeLimit)
{
    OV_TRY(inChild(user, [&work] { return -work(); }, false, context, timeLimit));
    return {};
}

Expected<UniqueFd> openAsUser(const UserIdentity& user, const std::function<int()>& work, const std::string& context,
                         std::chrono::milliseconds timeLimit)
{
    return inChild(user, work, true, context, timeLimit);
}

Expected<UniqueFd> openRegularFileAsUser(const UserIdentity& user, const std::filesystem::path& path, int flags,
                                         mode_t mode, const std::vector<FolderToMake>& foldersFirst,
                                         std::chrono::milliseconds timeLimit)
{
    // The child may only make system calls: the texts are taken here.
    const std::string text = path.string();
    std::vector<const char*> folders;
    folders.reserve(foldersFirst.size());
    for (const FolderToMake& folder : foldersFirst)
        folders.push_back(folder.path.c_str());
    const int openFlags = flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    auto opened = openAsUser(
        user,
        [&]() -> int {
            for (std::size_t index = 0; index < folders.size(); ++index)
                (void)::mkdir(folders[index], foldersFirst[index].mode);
            const int fd = ::open(text.c_str(), openFlags, mode);
            // A named pipe without a reader, a socket or a device without its driver: not a file.
            if (fd < 0)
                return errno == ENXIO ? -EINVAL : -errno;
            struct stat info {};
            if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
                ::close(fd);
                return -EINVAL;
            }
            return fd;
        },
        "open " + text, timeLimit);
    if (!opened) {
        if (opened.error().domain == kPosixErrorDomain && opened.error().code == EINVAL)
            return failPosix(EINVAL, "open " + text + ": not a regular file");
        return std::unexpected(opened.error());
    }
    UniqueFd fd = std::move(*opened);
    // Checked again here, on the descriptor the daemon keeps.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return failPosix(EINVAL, "open " + text + ": not a regular file");
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0)
        return failPosix("open " + text);
    return fd;
}

}  // namespace ov
