// Looking accounts and groups up in the system's user and group databases (getpwuid_r /
// getpwnam_r / getgrgid_r, so every name service the system is configured for counts, not only
// /etc/passwd and /etc/group). Any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace ov::session {

struct UserRecord {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    // As the database lists it; empty when that is not an absolute path.
    std::filesystem::path home;
};

// The account with this uid or name; nullopt when there is none (or the lookup fails). An entry
// larger than 1 MiB counts as none.
std::optional<UserRecord> userWithUid(uid_t uid);
std::optional<UserRecord> userNamed(const std::string& name);

// The name of the group with this gid; nullopt when there is none (or the lookup fails). An entry
// larger than 1 MiB counts as none.
std::optional<std::string> groupNameOfGid(gid_t gid);

}  // namespace ov::session
