/*
 * Checks the exact joined text, so a changed prefix, separator or order fails.
 */
#include "helper-daemon/VersionText.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

TEST(VersionTextTest, ProductEngineAndDefinitions)
{
    EXPECT_EQ(versionText("3.5(9317)", "1.4.1", "12.7"), "Orvanta 3.5(9317)/1.4.1 12.7");
}

}  // namespace
}  // namespace ov
