#include "platform/security/authorization/InMemoryRightsDatabase.h"

#include <gtest/gtest.h>

namespace {

using ov::authorization::InMemoryRightsDatabase;
using ov::authorization::RightDefinition;

const RightDefinition kAllow{"allow", "Prompt A", "Strings"};
const RightDefinition kAdmin{"authenticate-admin", "Prompt B", "Strings"};

TEST(InMemoryRightsDatabaseTest, HoldsWhatItIsGiven)
{
    InMemoryRightsDatabase database;
    EXPECT_EQ(database.getRight("Tool.A").value(), std::nullopt);

    ASSERT_TRUE(database.setRight("Tool.A", kAllow));
    EXPECT_EQ(database.getRight("Tool.A").value(), kAllow);

    // Setting a held right replaces it, so rights() below shows one entry, not two.
    ASSERT_TRUE(database.setRight("Tool.A", kAdmin));
    EXPECT_EQ(database.getRight("Tool.A").value(), kAdmin);
    EXPECT_EQ(database.rights(), (InMemoryRightsDatabase::Rights{{"Tool.A", kAdmin}}));
}

TEST(InMemoryRightsDatabaseTest, InjectedFailuresCarryTheirStatusAndChangeNothing)
{
    InMemoryRightsDatabase database({{"Tool.A", kAllow}});
    database.failGetRightForTesting("Tool.A", -60008);
    database.failSetRightForTesting("Tool.A", ov::authorization::kAuthorizationDenied);

    auto lookup = database.getRight("Tool.A");
    ASSERT_FALSE(lookup);
    EXPECT_EQ(lookup.error().domain, "NSOSStatusErrorDomain");
    EXPECT_EQ(lookup.error().code, -60008);

    auto change = database.setRight("Tool.A", kAdmin);
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error().domain, "NSOSStatusErrorDomain");
    EXPECT_EQ(change.error().code, -60005);
    // Read through rights(), because getRight for this name still fails; the refused change has
    // left kAllow in place.
    EXPECT_EQ(database.rights(), (InMemoryRightsDatabase::Rights{{"Tool.A", kAllow}}));

    // Other rights are not affected.
    EXPECT_EQ(database.getRight("Tool.B").value(), std::nullopt);
    // Failures are keyed by name, so the same write succeeds for another right.
    EXPECT_TRUE(database.setRight("Tool.B", kAdmin));
}

}  // namespace
