// The user accounts of this machine: the entries of <etc>/passwd whose uid lies in the range that
// <etc>/login.defs gives to people (UID_MIN..UID_MAX), in file order. The /etc folder is a
// parameter so tests read fixtures. Any thread (the passwd file is read with fgetpwent_r).
#pragma once

#include "platform/error/Error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ov::session {

struct UserAccount {
    std::string name;
    uid_t uid = 0;
    std::filesystem::path home;

    friend bool operator==(const UserAccount&, const UserAccount&) = default;
};

struct UidRange {
    uid_t min = 1000;   // login.defs' defaults when a value is absent
    uid_t max = 60000;

    friend bool operator==(const UidRange&, const UidRange&) = default;
};

// UID_MIN and UID_MAX of a login.defs text; a missing or unreadable value keeps its default. Numbers
// are read as the shadow tools read them (decimal, 0x hexadecimal, leading-0 octal). Pure.
UidRange parseUidRange(std::string_view loginDefsText);

// Every entry of a passwd file, in file order; malformed lines are skipped.
[[nodiscard]] Expected<std::vector<UserAccount>> readPasswdFile(const std::filesystem::path& passwdFile);

// The accounts of <etc>/passwd in the uid range of <etc>/login.defs (defaults when that file is
// missing), in file order; empty when the passwd file cannot be read.
std::vector<UserAccount> usersOfMachine(const std::filesystem::path& etcRoot);

// The accounts whose home folders machine-wide rules cover: those of usersOfMachine and root (from
// its uid-0 entry, unless the range already holds it), each with an absolute home folder, in file
// order with root last. So a machine without any human account still has root's home. Empty when
// the passwd file cannot be read.
std::vector<UserAccount> usersAndRoot(const std::filesystem::path& etcRoot);

// The home folder of the first entry of <etc>/passwd with this uid; nullopt when there is none or its
// home is not an absolute path. (Homes by name: Paths::homeFolderOfUser.)
std::optional<std::filesystem::path> homeFolderOfUid(const std::filesystem::path& etcRoot, uid_t uid);

}  // namespace ov::session
