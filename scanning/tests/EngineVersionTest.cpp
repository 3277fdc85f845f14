/*
 * Table-driven checks of the text handling behind engine version decisions: taking a version out
 * of a version file, turning it into numbers that can be compared, and reading a scanner's version
 * line. Expectations are non-fatal and traced by input, so one failing row does not hide the later
 * ones.
 */
#include "scanning/EngineVersion.h"

#include <gtest/gtest.h>

namespace ov {
namespace {

TEST(EngineVersionTest, VersionFileTextIsTheTrimmedFirstLine)
{
    // The first line counts even when it is blank: a leading newline gives an empty version, not
    // the text of the second line.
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

TEST(EngineVersionTest, VersionsCompareByMajorAndAFloatingMinor)
{
    // What follows the first dot is read as one decimal, so 0.102.4 is major 0 and minor 102.4. A
    // missing or unreadable minor is 0.
    const struct {
        const char* installed;
        const char* carried;
        int major;
        double minor;
        bool older;
    } cases[] = {
        {"0.102.4", "0.103.0", 0, 102.4, true},
        // The minor reads as one number: 103.10 is 103.1, below 103.2.
        {"0.103.10", "0.103.2", 0, 103.1, true},
        {"1.4.6", "1.4", 1, 4.6, false},
        {"1.4", "1.4", 1, 4, false},
        {"2", "1.4", 2, 0, false},
        {"1", "1.4", 1, 0, true},
        {"1.0.7", "1.4", 1, 0.7, true},
        {"", "0.0", 0, 0, false},
        {"12abc.x", "12", 12, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.installed);
        const auto installed = engineVersionNumber(c.installed);
        EXPECT_EQ(installed.major, c.major);
        EXPECT_DOUBLE_EQ(installed.minor, c.minor);
        EXPECT_EQ(isOlderEngineVersion(installed, engineVersionNumber(c.carried)), c.older);
    }
}

TEST(EngineVersionTest, VersionLinesTellTheVersionAndWhetherADatabaseWasFound)
{
    // Parsing does not depend on the line being a version line: seven leading characters are
    // dropped whatever they are, so "LibClamAV Warning" leaves "AV Warning". The version ends at
    // the first slash.
    const struct {
        const char* line;
        bool isVersionLine;
        const char* version;
        bool hasDatabase;
    } cases[] = {
        {"ClamAV 1.4.6", true, "1.4.6", false},
        {"ClamAV 1.4.6/27512/Tue Jan 14 09:37:48 2025", true, "1.4.6", true},
        {"ClamAV 1.4.6_update_2/1111/", true, "1.4.6_update_2", true},
        {"ClamAV 1", false, "1", false},
        {"clamav 1.4.6", false, "1.4.6", false},
        {"LibClamAV Warning: **************************************************", false,
         "AV Warning: **************************************************", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(isEngineVersionLine(c.line), c.isVersionLine);
        const auto parsed = parseEngineVersionLine(c.line);
        EXPECT_EQ(parsed.version, c.version);
        EXPECT_EQ(parsed.hasDatabase, c.hasDatabase);
    }
}

}  // namespace
}  // namespace ov
