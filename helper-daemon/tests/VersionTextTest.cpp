#include "helper-daemon/VersionText.h"

#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

TEST(VersionTextTest, EngineVersionIsTheTrimmedFirstLine)
{
    const struct {
        const char* text;
        const char* version;
    } cases[] = {
        {"1.0.3\n", "1.0.3"},
        {" \t1.0.3 \t\nsecond line\n", "1.0.3"},
        {"1.0.3\r\n", "1.0.3"},
        {"1.0.3", "1.0.3"},
        {"\n1.0.3\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(engineVersionFromText(c.text), c.version);
    }
}

TEST(VersionTextTest, UnreadableVersionFileIsReportedAsSuch)
{
    ov::testing::TempDir root;
    const Paths paths(root.path());
    EXPECT_EQ(quickEngineVersionString(paths), kEngineVersionUnknown);
    root.writeFile("usr/local/Orvanta3/version.txt", "\xff\xfe not text\n");
    EXPECT_EQ(quickEngineVersionString(paths), kEngineVersionUnknown);
    root.writeFile("usr/local/Orvanta3/version.txt", "1.4.1\n");
    EXPECT_EQ(quickEngineVersionString(paths), "1.4.1");
    EXPECT_EQ(versionText("3.5(9317)", "1.4.1", "12.7"), "Orvanta 3.5(9317)/1.4.1 12.7");
}

}  // namespace
}  // namespace ov
