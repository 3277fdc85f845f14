#include "platform/random/Random.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace ov {
namespace {

// Whether `text` has the form of `pattern`, where 'x' stands for any digit of `digits` and every
// other character for itself.
bool hasForm(std::string_view text, std::string_view pattern, std::string_view digits)
{
    if (text.size() != pattern.size())
        return false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const bool matches = pattern[at] == 'x' ? digits.find(text[at]) != std::string_view::npos : text[at] == pattern[at];
        if (!matches)
            return false;
    }
    return true;
}

// The identifiers' form is RandomNameTest's.
TEST(RandomTest, NamesHaveTheirFormAndDoNotRepeat)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string name = randomHex(6);
        EXPECT_TRUE(hasForm(name, "xxxxxxxxxxxx", "0123456789abcdef")) << name;
        EXPECT_TRUE(seen.insert(name).second) << name;
    }
    EXPECT_EQ(randomHex(0), "");
}

}  // namespace
}  // namespace ov
