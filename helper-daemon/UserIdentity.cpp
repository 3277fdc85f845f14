/*
 * Looks up a user's ids, home and groups, and runs work with that user's rights in a forked child,
 * so the daemon's own identity stays as it is. runAsUser and openAsUser both go through inChild:
 * the child takes the identity, runs the work and answers over a socket pair with an error number
 * or an open descriptor, which the parent turns into the result.
 */
#include "helper-daemon/UserIdentity.h"

#include "platform/files/Descriptor.h"
#include "platform/session/UserDatabase.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
    // When 64 places are too few, getgrouplist fails and sets count to the number needed: a user
    // in 70 groups gets a second call with 70. If that fails too, the primary group alone is kept.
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

// Forks a child that takes the identity and runs `work`; a result >= 0 is a descriptor to send
// back when `passesDescriptor`, else 0 for success; a negative result is minus an errno value.
Expected<int> inChild(const UserIdentity& user, const std::function<int()>& work, bool passesDescriptor,
                      const std::string& context)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return failPosix("socketpair");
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
        // setuid comes last, because after it the process may no longer change its groups. Without
        // root no switch is possible, so any user but the current one gives EPERM.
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
    int error = 0;
    int fd = -1;
    if (passesDescriptor) {
        fd = receiveDescriptor(pair[0], error);
    } else {
        int code = EIO;
        // A child that dies without answering closes its end, so recv comes up short and the error
        // is EIO.
        if (::recv(pair[0], &code, sizeof code, MSG_WAITALL) != static_cast<ssize_t>(sizeof code))
            code = EIO;
        error = code;
    }
    ::close(pair[0]);
    int status = 0;
    // Only reaps the child; the outcome comes from the socket, not from the exit status.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (passesDescriptor ? fd < 0 : error != 0) {
        errno = error;
        return failPosix(context + " as " + user.name);
    }
    return passesDescriptor ? fd : 0;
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

Expected<void> runAsUser(const UserIdentity& user, const std::function<int()>& work, const std::string& context)
{
    // Here work returns 0 or a positive errno value, negated to suit inChild: 13 becomes -13 and
    // is reported as error 13.
    OV_TRY(inChild(user, [&work] { return -work(); }, false, context));
    return {};
}

Expected<int> openAsUser(const UserIdentity& user, const std::function<int()>& work, const std::string& context)
{
    // The descriptor comes back as a plain int, so closing it is up to the caller.
    return inChild(user, work, true, context);
}

}  // namespace ov
