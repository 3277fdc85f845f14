/*
 * Checks lookups by uid, name and gid against the database of the machine running the tests, so
 * the fixed expectations name only root.
 */
#include "platform/session/UserDatabase.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace ov::session {
namespace {

TEST(UserDatabaseTest, LooksAccountsUpByUidAndByName)
{
    const auto root = userWithUid(0);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->name, "root");
    EXPECT_EQ(root->gid, 0u);
    EXPECT_TRUE(root->home.is_absolute()) << root->home;

    const auto byName = userNamed("root");
    ASSERT_TRUE(byName);
    EXPECT_EQ(byName->uid, 0u);

    // The test's own uid needs an entry too; the name found must lead back to the same uid.
    const auto self = userWithUid(::getuid());
    ASSERT_TRUE(self);
    EXPECT_EQ(userNamed(self->name)->uid, ::getuid());
}

TEST(UserDatabaseTest, UnknownAccountsAreNone)
{
    EXPECT_FALSE(userNamed(""));
    EXPECT_FALSE(userNamed("no-such-user-of-orvanta"));
    // 4000000000 fits an unsigned 32-bit id, so the cast keeps the value.
    EXPECT_FALSE(userWithUid(static_cast<uid_t>(4'000'000'000u)));
}

TEST(UserDatabaseTest, GroupsAreNamedByTheirGid)
{
    EXPECT_EQ(groupNameOfGid(0), "root");
    EXPECT_FALSE(groupNameOfGid(static_cast<gid_t>(4'000'000'000u)));
}

}  // namespace
}  // namespace ov::session
