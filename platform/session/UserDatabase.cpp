/*
 * Wraps the reentrant passwd and group calls, which write their strings into a buffer supplied by
 * the caller. Both kinds of lookup retry with a larger buffer on ERANGE and copy the result out
 * before the buffer goes away.
 */
#include "platform/session/UserDatabase.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <vector>

namespace ov::session {
namespace {

// The caller's lambda picks the key, uid or name; the retrying and copying are shared.
template <class Lookup>
std::optional<UserRecord> lookUp(const Lookup& lookup)
{
    std::vector<char> buffer(16 * 1024);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = lookup(entry, buffer, found);
        // Grows from 16 KiB to 64 KiB, 256 KiB and 1 MiB. ERANGE at 1 MiB falls through to the
        // failure below.
        if (rc == ERANGE && buffer.size() < 1024 * 1024) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        // An unknown account gives rc 0 with found null, so both need checking.
        if (rc != 0 || !found || !entry.pw_name)
            return std::nullopt;
        UserRecord record;
        // pw_name points into buffer, so it must be copied before returning.
        record.name = entry.pw_name;
        record.uid = entry.pw_uid;
        record.gid = entry.pw_gid;
        if (entry.pw_dir && entry.pw_dir[0] == '/')
            record.home = entry.pw_dir;
        return record;
    }
}

}  // namespace

std::optional<UserRecord> userWithUid(uid_t uid)
{
    return lookUp([uid](passwd& entry, std::vector<char>& buffer, passwd*& found) {
        return ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    });
}

std::optional<UserRecord> userNamed(const std::string& name)
{
    if (name.empty())
        return std::nullopt;
    return lookUp([&name](passwd& entry, std::vector<char>& buffer, passwd*& found) {
        return ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    });
}

std::optional<std::string> groupNameOfGid(gid_t gid)
{
    std::vector<char> buffer(16 * 1024);
    for (;;) {
        group entry{};
        group* found = nullptr;
        const int rc = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
        // Groups with many members need the room, since the member list shares the buffer with the
        // name.
        if (rc == ERANGE && buffer.size() < 1024 * 1024) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (rc != 0 || !found || !entry.gr_name)
            return std::nullopt;
        return std::string(entry.gr_name);
    }
}

}  // namespace ov::session
