// The command table's rights as the polkit actions the build generates and the installed polkit
// holds.
#include "foundation/commands/Common.h"

#include "platform/security/authorization/Polkit.h"
#include "testsupport/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

// Returns the text of the first .policy file the directory iteration meets. That order is
// unspecified, so the result is definite only while the directory holds a single such file.
std::string generatedPolicy()
{
    for (const auto& entry : std::filesystem::directory_iterator(ORVANTA_TEST_BINARY_DIR "/polkit")) {
        if (entry.path().extension() == ".policy")
            return ov::testing::readFile(entry.path());
    }
    // No policy file gives an empty string, which the callers assert against before searching.
    return {};
}

TEST(CommonPolkitTest, TheBuildGeneratesTheProductsActions)
{
    // Includes the Administer action, which is not in the command table and so is not covered by
    // the enumeration in the next test.
    std::string policy = generatedPolicy();
    ASSERT_FALSE(policy.empty());
    for (const char* expected : {
             "<action id=\"OrvantaHelperTool.CountFiles\">", "<action id=\"OrvantaHelperTool.Uninstall\">",
             "<action id=\"OrvantaHelperTool.Administer\">"}) {
        SCOPED_TRACE(expected);
        EXPECT_NE(policy.find(expected), std::string::npos);
    }
}

TEST(CommonPolkitTest, EveryRightOfTheTableIsAGeneratedActionWithItsRule)
{
    const std::string policy = generatedPolicy();
    ASSERT_FALSE(policy.empty());
    ov::Common::enumerateRightsUsingBlock([&](std::string_view name, std::string_view rule, std::string_view) {
        SCOPED_TRACE(std::string(name));
        auto at = policy.find("<action id=\"" + std::string(name) + "\">");
        // A fatal assertion inside the lambda leaves only the lambda, so the rows after a missing
        // action are still checked.
        ASSERT_NE(at, std::string::npos);
        auto implicit = rule == ov::authorization::kRuleAllow ? "yes" : "auth_admin";
        // The search starts at the action found above, so it meets that action's own setting and
        // not one of an earlier action.
        auto defaults = policy.find("<allow_any>", at);
        ASSERT_NE(defaults, std::string::npos);
        const std::size_t valueAt = defaults + std::string_view("<allow_any>").size();
        EXPECT_EQ(policy.substr(valueAt, std::string_view(implicit).size()), implicit);
    });
}

TEST(CommonPolkitTest, SettingUpTheRightsAgainstTheInstalledActionsReportsNothingMissing)
{
    ov::authorization::PolkitAuthority authority;
    ov::authorization::PolkitRightsDatabase database;
    auto probe = database.getRight("OrvantaHelperTool.CountFiles");
    // Skips when the authority is unreachable, the lookup failed or the right is missing; under CI
    // the same state is a failure, so the test cannot drop out unnoticed.
    if (!authority.isAvailable() || !probe || !*probe) {
        if (std::getenv("CI"))
            FAIL() << "polkit with the product's actions is not running (scripts/start-test-services)";
        GTEST_SKIP() << "polkit with the product's actions is not running; run scripts/start-test-services";
    }
    ::testing::internal::CaptureStderr();
    ov::Common::setupAuthorizationRights(database);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
