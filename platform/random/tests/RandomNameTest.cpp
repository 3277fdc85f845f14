/*
 * Draws 200 identifiers from randomUuidString and checks the length, hyphens, digits, version and
 * variant of each, and that none repeats.
 */
#include "platform/random/Random.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

namespace {

TEST(RandomNameTest, UuidsAreVersionFourInUpperCaseCanonicalForm)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string uuid = ov::randomUuidString();
        ASSERT_EQ(uuid.size(), 36u) << uuid;
        for (std::size_t at = 0; at < uuid.size(); ++at) {
            if (at == 8 || at == 13 || at == 18 || at == 23)
                EXPECT_EQ(uuid[at], '-') << uuid;
            else
                EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(uuid[at])) || (uuid[at] >= 'A' && uuid[at] <= 'F'))
                    << uuid;
        }
        EXPECT_EQ(uuid[14], '4') << uuid;
        // The top two bits of this digit are the variant, binary 10, which leaves the values 8 to
        // B.
        EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
