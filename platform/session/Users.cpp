/*
 * Reads accounts from a passwd file and selects them by uid. readPasswdFile does the parsing;
 * accountsOf joins its list with the login.defs range, and the two list functions build on that,
 * while homeFolderOfUid searches the raw list. Nothing is cached, so each call reads the files
 * again. Only readPasswdFile reports why a file could not be opened; its callers here turn that
 * into an empty list or nullopt.
 */
#include "platform/session/Users.h"

#include "platform/files/ReadWholeFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace ov::session {
namespace {

constexpr std::size_t kMaxLoginDefsSize = 1024 * 1024;

std::optional<std::string> readText(const std::filesystem::path& file)
{
    auto bytes = readWholeFile(file, kMaxLoginDefsSize);
    if (!bytes)
        return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace

Expected<std::vector<UserAccount>> readPasswdFile(const std::filesystem::path& passwdFile)
{
    std::FILE* file = std::fopen(passwdFile.c_str(), "re");
    if (!file)
        return failPosix("open " + passwdFile.string());

    std::vector<UserAccount> accounts;
    std::vector<char> buffer(4096);
    for (;;) {
        passwd entry{};
        passwd* result = nullptr;
        int rc = ::fgetpwent_r(file, &entry, buffer.data(), buffer.size(), &result);
        // The buffer doubles from 4096 bytes up to 1 MiB and keeps its size for later entries: a
        // 20000-byte entry is read at the third retry, with 32768 bytes.
        if (rc == ERANGE && buffer.size() < 1024 * 1024) {
            // The line did not fit; fgetpwent_r has put it back, so it is read again with more room.
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !result)
            break;  // ENOENT: end of file
        // The strings of entry point into buffer, which the next read overwrites, so they are
        // copied into the account here.
        accounts.push_back(UserAccount{entry.pw_name ? entry.pw_name : "", entry.pw_uid,
                                       entry.pw_dir ? entry.pw_dir : ""});
    }
    std::fclose(file);
    return accounts;
}

namespace {

// The accounts of the passwd file in login.defs' range and, with `withRoot`, the first uid-0 entry.
std::vector<UserAccount> accountsOf(const std::filesystem::path& etcRoot, bool withRoot)
{
    UidRange range;
    if (auto defs = readText(etcRoot / "login.defs"))
        range = parseUidRange(*defs);
    auto all = readPasswdFile(etcRoot / "passwd");
    if (!all)
        return {};
    std::vector<UserAccount> users;
    std::optional<UserAccount> root;
    // The range is tested first, so a uid-0 entry inside it is not added a second time as root.
    for (auto& account : *all) {
        if (account.uid >= range.min && account.uid <= range.max)
            users.push_back(std::move(account));
        else if (withRoot && account.uid == 0 && !root)
            root = std::move(account);
    }
    if (root)
        users.push_back(std::move(*root));
    return users;
}

}  // namespace

std::vector<UserAccount> usersOfMachine(const std::filesystem::path& etcRoot)
{
    return accountsOf(etcRoot, false);
}

std::vector<UserAccount> usersAndRoot(const std::filesystem::path& etcRoot)
{
    auto users = accountsOf(etcRoot, true);
    // Root was picked before this filter, so a relative home on that entry leaves root out, even
    // if a later uid-0 entry has an absolute one.
    std::erase_if(users, [](const UserAccount& user) { return !user.home.is_absolute(); });
    return users;
}

std::optional<std::filesystem::path> homeFolderOfUid(const std::filesystem::path& etcRoot, uid_t uid)
{
    auto all = readPasswdFile(etcRoot / "passwd");
    if (!all)
        return std::nullopt;
    for (const auto& account : *all) {
        if (account.uid == uid)
            return account.home.is_absolute() ? std::optional(account.home) : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace ov::session
