/*
 * Checks what a caller may act on by comparing uids first and asking for administrator rights only
 * when they differ. A caller working on its own file or for its own user therefore starts no
 * polkit check. Refusals carry kAuthorizationDenied, while a failed system call on a file is
 * reported as its own error.
 */
#include "platform/security/authorization/CallerPermissions.h"

#include "platform/security/authorization/AuthorizationStatus.h"
#include "platform/session/UserDatabase.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ov::authorization {

// An unknown user, an unknown group and a failed lookup all give false, so callers cannot tell
// them from plain non-membership.
bool isMemberOfGroup(uid_t uid, const std::string& groupName)
{
    const auto account = session::userWithUid(uid);
    if (!account)
        return false;
    group adminGroup{};
    group* groupFound = nullptr;
    // Holds the strings of the group entry; an entry too large for it makes the lookup fail and
    // counts as no membership.
    std::vector<char> groupBuffer(65536);
    if (::getgrnam_r(groupName.c_str(), &adminGroup, groupBuffer.data(), groupBuffer.size(), &groupFound) != 0 ||
        !groupFound)
        return false;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // When the array is too small, the call fails and puts the needed size in count: for 70
    // groups, the first try with 64 fails and the second runs with 70.
    if (::getgrouplist(account->name.c_str(), account->gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(account->name.c_str(), account->gid, groups.data(), &count) < 0)
            return false;
    }
    // Drops the unused zero-filled slots, which would otherwise match a group whose gid is 0.
    groups.resize(static_cast<std::size_t>(count));
    for (gid_t gid : groups) {
        if (gid == adminGroup.gr_gid)
            return true;
    }
    return false;
}

bool CallerPermissions::isAdministrator(const AuthorizationSubject& caller) const
{
    if (caller.uid == 0 || isMemberOfGroup(caller.uid, policy_.adminGroup))
        return true;
    // Any error counts as not being an administrator, including a dismissed prompt or a timeout.
    return authority_.checkRight(caller, policy_.administerAction).has_value();
}

Expected<void> CallerPermissions::mayActOnOpenedFile(const AuthorizationSubject& caller, int fd) const
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return failPosix("examining the file");
    if (status.st_uid == caller.uid || isAdministrator(caller))
        return {};
    return fail(std::string(kAuthorizationErrorDomain), kAuthorizationDenied,
                fmt::format("The caller (uid {}) may not act on a file of uid {}.", caller.uid, status.st_uid));
}

Expected<void> CallerPermissions::mayActForUser(const AuthorizationSubject& caller, uid_t user) const
{
    if (user == caller.uid || isAdministrator(caller))
        return {};
    return fail(std::string(kAuthorizationErrorDomain), kAuthorizationDenied,
                fmt::format("The caller (uid {}) may not act for uid {}.", caller.uid, user));
}

Expected<UniqueFd> CallerPermissions::openForCheck(const std::filesystem::path& path)
{
    // O_PATH needs no read permission on the file itself and still gives a descriptor that fstat
    // accepts.
    UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return failPosix(fmt::format("opening {}", path.string()));
    return fd;
}

}  // namespace ov::authorization
