// What a caller of the privileged side may act on: a command that names a file or a user acts
// only within what the caller itself may do, unless the caller is an administrator. The caller
// is the subject of its connection (pid, start time, uid from the kernel's peer credentials).
// An administrator is root, a member of the administrators' group (from the group database), or
// a caller to whom polkit grants the administration action (authenticating when polkit asks).
// Files are judged by the object an open descriptor refers to, never by path text. Any thread;
// blocks while polkit runs.
#pragma once

#include "platform/error/Error.h"
#include "platform/fd/UniqueFd.h"
#include "platform/security/authorization/ExternalForm.h"
#include "platform/security/authorization/Polkit.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace ov::authorization {

// Whether the user `uid` belongs to the group `groupName` (its primary group or a supplementary one
// in the group database).
bool isMemberOfGroup(uid_t uid, const std::string& groupName);

struct AdministratorPolicy {
    std::string adminGroup = "sudo";
    // The polkit action that makes its holder an administrator, with the rule
    // "authenticate-admin"; the program names its own.
    std::string administerAction;
};

class CallerPermissions {
public:
    CallerPermissions(const PolkitAuthority& authority, AdministratorPolicy policy)
        : authority_(authority), policy_(std::move(policy))
    {
    }

    // Root, a member of the administrators' group, or granted the administration action.
    bool isAdministrator(const AuthorizationSubject& caller) const;

    // The file open at `fd` is the caller's (it owns it), or the caller is an administrator.
    // Otherwise kAuthorizationDenied.
    [[nodiscard]] Expected<void> mayActOnOpenedFile(const AuthorizationSubject& caller, int fd) const;

    // The user `user` is the caller's own, or the caller is an administrator. Otherwise
    // kAuthorizationDenied.
    [[nodiscard]] Expected<void> mayActForUser(const AuthorizationSubject& caller, uid_t user) const;

    // Opens `path` for the ownership check: O_PATH | O_NOFOLLOW, so a symbolic link at the path is
    // judged itself and never followed.
    [[nodiscard]] static Expected<UniqueFd> openForCheck(const std::filesystem::path& path);

private:
    const PolkitAuthority& authority_;
    AdministratorPolicy policy_;
};

}  // namespace ov::authorization
