/*
 * Checks the text helpers behind the command line without starting a program or a daemon:
 * lower-casing and finding words, reading a day count, taking the program out of a desktop entry,
 * and writing a value on one line. Three of the tests walk a table and name the running case with
 * SCOPED_TRACE, so a failure tells which row broke.
 */
#include "cli/ArgumentWords.h"
#include "cli/DesktopEntry.h"
#include "cli/ValueText.h"

#include <gtest/gtest.h>

#include <limits>

namespace ov::cli {
namespace {

TEST(ArgumentWordsTest, WordsAreLowerCasedByUnicodesMappingAndValuesKeptAsTyped)
{
    struct Case {
        const char* typed;
        const char* lowered;
    };
    const Case cases[] = {
        {"--VERSION", "--version"},
        {"-QS", "-qs"},
        {"Remove-Existing", "remove-existing"},
        {"ÜBER", "über"},
        // The full mapping, not byte by byte: capital I with a dot becomes "i" and a combining dot.
        {"İ", "i\xcc\x87"},
        {"/Tmp/Upper.QRNZ", "/tmp/upper.qrnz"},
        // A byte that is not UTF-8 reads as U+FFFD.
        {"--VER\xffSION", "--ver\xef\xbf\xbdsion"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(lowercased(c.typed), c.lowered);
    }
    const std::vector<std::string> words = {"Quarn", "--UPDATE", "--file", "--FILE"};
    // Once lowered, indexes 2 and 3 hold the same word, and the lower index is returned.
    EXPECT_EQ(firstIndex(lowercased(words), "--file"), 2u);
    // The lookup compares exactly: this list still holds --UPDATE as typed, so a caller has to
    // lower the words first.
    EXPECT_EQ(firstIndex(words, "--update"), std::nullopt);
}

TEST(ArgumentWordsTest, DayCountsAreTheLeadingWholeNumber)
{
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* text;
        std::int64_t value;
    };
    // Reading stops at the first non-digit, so 30days gives 30. A sign parted from its digits
    // makes no number: "- 3" gives 0, as do abc and empty text, so the result cannot tell these
    // from a typed 0. Twenty nines do not fit 64 bits and stop at the limit instead of wrapping.
    const Case cases[] = {
        {"30", 30},           {"  7", 7},   {"+12", 12},     {"-5", -5},
        {"30days", 30},       {"abc", 0},   {"", 0},         {"- 3", 0},
        {"0", 0},             {"9223372036854775807", kMax}, {"99999999999999999999", kMax},
        {"-9223372036854775808", kMin},     {"-99999999999999999999", kMin},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(integerValue(c.text), c.value);
    }
}

TEST(DesktopEntryTest, TheProgramIsTheFirstArgumentOfTheEntrysExec)
{
    struct Case {
        const char* name;
        const char* text;
        // Holds nothing when the entry group has no plain Exec key or the key has no value.
        std::optional<std::string> program;
    };
    const Case cases[] = {
        {"plain", "[Desktop Entry]\nType=Application\nExec=/usr/bin/orvanta --tray %U\n", "/usr/bin/orvanta"},
        {"blanks around the key", "[Desktop Entry]\n  Exec = /opt/a/b \n", "/opt/a/b"},
        // A blank from an escape still separates arguments unless it is quoted.
        {"string escapes", "[Desktop Entry]\nExec=/opt/Orvanta\\sUI\\sHelper -x\n", "/opt/Orvanta"},
        {"quoted string escapes", "[Desktop Entry]\nExec=\"/opt/Orvanta\\sUI\\sHelper\" -x\n", "/opt/Orvanta UI Helper"},
        {"quoted with escapes", "[Desktop Entry]\nExec=\"/opt/My \\\"Orvanta\\\"/run\" --x\n",
         "/opt/My \"Orvanta\"/run"},
        {"only the entry group counts", "[Desktop Action x]\nExec=/opt/orvanta\n[Desktop Entry]\nExec=/bin/true\n",
         "/bin/true"},
        {"another group after it", "[Desktop Entry]\nName=x\n[Desktop Action y]\nExec=/opt/orvanta\n", std::nullopt},
        {"comments and a localized key", "# Exec=/opt/orvanta\n[Desktop Entry]\nExec[de]=/opt/orvanta\n", std::nullopt},
        {"no group", "Exec=/opt/orvanta\n", std::nullopt},
        {"empty Exec", "[Desktop Entry]\nExec=\n", std::nullopt},
        {"CRLF lines", "[Desktop Entry]\r\nExec=/usr/bin/Orvanta\r\n", "/usr/bin/Orvanta"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(desktopEntryProgram(c.text), c.program);
    }
}

TEST(ValueTextTest, ResultsReadOnOneLine)
{
    Dictionary infection;
    infection.set("MalwareName", Value("OSX.Test"));
    infection.set("InfectedPaths", Value(Array{Value("/home/a/b c"), Value("/tmp/x")}));
    infection.set("Requires Restart", Value(false));
    Dictionary found;
    found.set("12", Value(infection));
    Dictionary results;
    results.set("LoggerScanEventID", Value(5));
    results.set("FoundInfections", Value(found));
    // Keys come out in the order they were set, not sorted. Quotes appear where a text holds a
    // blank, in keys as in values, so /tmp/x stays bare. A false prints as 0, and each dictionary
    // pair ends with a semicolon, the last one too, while array items are parted by commas.
    EXPECT_EQ(valueText(Value(results)),
              "{LoggerScanEventID = 5; FoundInfections = {12 = {MalwareName = OSX.Test; InfectedPaths = "
              "(\"/home/a/b c\", /tmp/x); \"Requires Restart\" = 0;};};}");
    EXPECT_EQ(valueText(Value(Dictionary{})), "{}");
}

}  // namespace
}  // namespace ov::cli
