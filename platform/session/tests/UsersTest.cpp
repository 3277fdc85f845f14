/*
 * Checks login.defs parsing and the account lookups against passwd files written to a temporary
 * folder, so the accounts of the machine running the tests play no part. Some tests rewrite
 * etc/passwd or add etc/login.defs between calls, which works because each call reads the files
 * afresh.
 */
#include "platform/session/Users.h"

#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

namespace {

using ov::session::UidRange;

TEST(UsersTest, UidRangeOfLoginDefs)
{
    struct Case {
        const char* name;
        const char* text;
        UidRange expected;
    };
    // 0x3e8 is 3*256 + 14*16 + 8 = 1000 and octal 0200 is 2*64 = 128; that case also shows that a
    // maximum below the minimum is kept as written. SYS_UID_MAX 999 must not be taken for UID_MAX.
    const Case cases[] = {
        {"debian", "# comment\nUID_MIN\t\t\t 1000\nUID_MAX\t\t\t60000\nSYS_UID_MAX 999\n", {1000, 60000}},
        {"custom", "UID_MIN 500\nUID_MAX 1999 # trailing\n", {500, 1999}},
        {"hexadecimal and octal", "UID_MIN 0x3e8\nUID_MAX 0200\n", {1000, 128}},
        {"absent", "MAIL_DIR /var/mail\n", {1000, 60000}},
        {"commented out", "#UID_MIN 5\n", {1000, 60000}},
        {"unreadable number keeps default", "UID_MIN many\nUID_MAX -1\n", {1000, 60000}},
        {"last value counts", "UID_MIN 2000\nUID_MIN 3000\n", {3000, 60000}},
        {"name without value", "UID_MIN\n", {1000, 60000}},
        {"empty", "", {1000, 60000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ov::session::parseUidRange(c.text), c.expected);
    }
}

// zoe stands before alice although her uid is higher, so file order and uid order differ. nobody
// lies above the default maximum of 60000, and nohome has an empty home field.
constexpr const char* kPasswd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "zoe:x:1002:1002:Zoe:/home/zoe:/bin/bash\n"
    "this line is not an entry\n"
    "alice:x:1000:1000:Alice,,,:/home/alice:/bin/bash\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
    "nohome:x:1003:1003::::\n";

TEST(UsersTest, UsersInTheRangeInFileOrder)
{
    ov::testing::TempDir root;
    root.writeFile("etc/passwd", kPasswd);

    // Without login.defs the range is 1000 to 60000. nohome stays in, since usersOfMachine does
    // not look at homes.
    auto users = ov::session::usersOfMachine(root / "etc");
    std::vector<std::pair<std::string, uid_t>> found;
    for (const auto& user : users)
        found.emplace_back(user.name, user.uid);
    EXPECT_EQ(found, (std::vector<std::pair<std::string, uid_t>>{{"zoe", 1002}, {"alice", 1000}, {"nohome", 1003}}));

    // Both ends count: nobody's 65534 equals the maximum and is in, alice's 1000 is one below the
    // minimum and out.
    root.writeFile("etc/login.defs", "UID_MIN 1001\nUID_MAX 65534\n");
    found.clear();
    for (const auto& user : ov::session::usersOfMachine(root / "etc"))
        found.emplace_back(user.name, user.uid);
    EXPECT_EQ(found, (std::vector<std::pair<std::string, uid_t>>{{"zoe", 1002}, {"nobody", 65534}, {"nohome", 1003}}));
}

TEST(UsersTest, UsersAndRootHaveAbsoluteHomes)
{
    ov::testing::TempDir root;
    root.writeFile("etc/passwd", std::string(kPasswd) + "toor:x:0:0::/other-root:/bin/sh\n"
                                                       "relative:x:1004:1004::home/relative:/bin/sh\n");
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& user : ov::session::usersAndRoot(root / "etc"))
        found.emplace_back(user.name, user.home.string());
    // The first uid-0 entry is root; homes that are not absolute paths are left out.
    EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{
                         {"zoe", "/home/zoe"}, {"alice", "/home/alice"}, {"root", "/root"}}));

    // daemon's uid 1 is outside the range and there is no uid-0 entry, so nothing is left.
    root.writeFile("etc/passwd", "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n");
    EXPECT_TRUE(ov::session::usersAndRoot(root / "etc").empty());
}

TEST(UsersTest, LongEntriesAreReadWhole)
{
    ov::testing::TempDir root;
    // Longer than the first buffer of 4096 bytes, so the entry is retried with 8192, 16384 and
    // 32768 bytes. The entry after it shows that reading goes on at the right place.
    std::string gecos(20000, 'g');
    root.writeFile("etc/passwd", "big:x:1000:1000:" + gecos + ":/home/big:/bin/sh\nafter:x:1001:1001::/home/after:/bin/sh\n");
    auto users = ov::session::usersOfMachine(root / "etc");
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0], (ov::session::UserAccount{"big", 1000, "/home/big"}));
    EXPECT_EQ(users[1].name, "after");
}

TEST(UsersTest, HomeFolderOfUid)
{
    ov::testing::TempDir root;
    // second shares uid 1002 with zoe and comes later, so zoe's home is the answer.
    root.writeFile("etc/passwd", std::string(kPasswd) + "relative:x:1004:1004::home/relative:/bin/sh\n"
                                                       "second:x:1002:1002::/home/second:/bin/sh\n");
    struct Case {
        uid_t uid;
        std::optional<std::filesystem::path> expected;
    };
    const Case cases[] = {
        {0, "/root"}, {1002, "/home/zoe"}, {1003, std::nullopt}, {1004, std::nullopt}, {4242, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid);
        EXPECT_EQ(ov::session::homeFolderOfUid(root / "etc", c.uid), c.expected);
    }
    EXPECT_EQ(ov::session::homeFolderOfUid(root / "missing", 0), std::nullopt);
    EXPECT_TRUE(ov::session::usersOfMachine(root / "missing").empty());
}

}  // namespace
