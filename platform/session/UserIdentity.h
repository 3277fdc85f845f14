// Acting on the file system as a user. The daemon runs as root; wherever it opens, creates or
// moves a file on a client's behalf (a scan log, a definitions container, the user's Trash) it
// does so in a short-lived child process that has taken that user's uid, gid and supplementary
// groups, so the kernel applies that user's rights. (A per-thread file-system identity is not
// enough: glibc changes the groups of every thread of the process at once.)
//
// Any thread but the main queue: each call waits for its child, at most its time limit, after
// which the child is killed (and reaped in the background should it not end at once) and the call
// fails with ETIMEDOUT. The work given to runAsUser and openAsUser runs in the child between fork
// and exit of a process that has other threads: it may make system calls only (no allocation, no
// locks, no logging), on data prepared before the call.
#pragma once

#include "platform/error/Error.h"
#include "platform/fd/UniqueFd.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ov {

inline constexpr std::string_view kUserIdentityErrorDomain = "OrvantaHelperTool.UserIdentity";
inline constexpr std::int64_t kUnknownUserCode = 1;

struct UserIdentity {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    // The home folder as the user database lists it; empty when it is not absolute.
    std::filesystem::path home;

    // The user of that name or uid from the system's user database; kUnknownUserCode when none.
    [[nodiscard]] static Expected<UserIdentity> forName(const std::string& name);
    [[nodiscard]] static Expected<UserIdentity> forUid(uid_t uid);
};

// How long a child acting as a user may take. Its work is a few system calls, so only a file
// system that does not answer (a hung network or FUSE mount) comes near it.
inline constexpr std::chrono::milliseconds kAsUserTimeLimit = std::chrono::seconds(10);

// Runs `work` as `user` in a child process. `work` returns 0 or an errno value, which becomes the
// result (failPosix with `context`).
[[nodiscard]] Expected<void> runAsUser(const UserIdentity& user, const std::function<int()>& work,
                                       const std::string& context,
                                       std::chrono::milliseconds timeLimit = kAsUserTimeLimit);

// Runs `work` as `user` in a child process; `work` returns an open descriptor, which is handed
// back to the daemon (close-on-exec), or minus an errno value, which becomes the result's error.
[[nodiscard]] Expected<UniqueFd> openAsUser(const UserIdentity& user, const std::function<int()>& work,
                                       const std::string& context,
                                       std::chrono::milliseconds timeLimit = kAsUserTimeLimit);

// A folder made (as the user, with `mode`) before a file is opened in it; one that exists is kept.
struct FolderToMake {
    std::string path;
    mode_t mode = 0755;
};

// Opens `path` as `user` with `flags` (and `mode` when they create), regular files only: the
// file is opened with O_NONBLOCK, so a named pipe, a device or a socket at the path never holds
// the daemon, and kept only when fstat shows a regular file; O_NONBLOCK is then cleared. O_CLOEXEC
// and O_NOCTTY are always added; whether a symbolic link is followed (as the user) is up to
// `flags`. Anything but a regular file fails with EINVAL, "<path>: not a regular file".
[[nodiscard]] Expected<UniqueFd> openRegularFileAsUser(const UserIdentity& user, const std::filesystem::path& path,
                                                      int flags, mode_t mode = 0,
                                                      const std::vector<FolderToMake>& foldersFirst = {},
                                                      std::chrono::milliseconds timeLimit = kAsUserTimeLimit);

}  // namespace ov
