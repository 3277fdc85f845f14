/*
 * Checks parseStartTime() first on made-up stat texts, then on the real stat files of forked
 * children that give themselves misleading names. For the real ones the exact value isn't known,
 * so it is bracketed by clock readings taken around the fork. Two pipes keep each child named and
 * alive while its file is read.
 */
#include "platform/process/ProcessStartTime.h"

#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace ov::process {
namespace {

// A stat line of `command` with field 22 = 98765 and every other field its own number.
std::string statLine(const std::string& command)
{
    std::string text = "4242 (" + command + ")";
    text += " S";
    // Each field holds its own position, so a parser that is off by one returns 21 or 23 instead
    // of 98765.
    for (int field = 4; field <= 52; ++field)
        text += " " + std::to_string(field == 22 ? 98765 : field);
    return text + "\n";
}

TEST(ProcessStartTimeTest, IsReadAfterTheCommandNameWhateverTheNameHolds)
{
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::uint64_t> expected;
    };
    // For the name "x) R 1 2 3 4 5", counting from the first parenthesis would put 16 in field 22;
    // only the last one leads to 98765. "5x" fails because digits must fill the field, "-5"
    // because the unsigned parse takes no sign.
    const std::vector<Case> cases = {
        {"a plain name", statLine("bash"), 98765},
        {"blanks", statLine("a b c"), 98765},
        {"a closing parenthesis and fields of its own", statLine("x) R 1 2 3 4 5"), 98765},
        {"parentheses in both directions", statLine("(a) b (c) d)"), 98765},
        {"a line break and digits", statLine("1\n2 3\n4"), 98765},
        {"a name that is only a line break", statLine("\n"), 98765},
        {"an empty name", statLine(""), 98765},
        {"two blanks between fields", "1 (n) S  4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 77 23\n", 77},
        {"field 22 ending the text", "1 (n) S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 55", 55},
        {"field 22 ending the line", "1 (n) S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 55\n", 55},
        {"too few fields", "42 (short) S 1 2", std::nullopt},
        {"no parenthesis", "no parenthesis", std::nullopt},
        {"field 22 not a number", "1 (n) S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 5x 23\n", std::nullopt},
        {"field 22 negative", "1 (n) S 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 -5 23\n", std::nullopt},
        {"nothing after the name", "1 (n)", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(parseStartTime(entry.text), entry.expected);
    }
}

// Boot time in the unit of field 22. At 100 ticks a second, 12.345 s gives 1200 + 34 = 1234; the
// nanoseconds are multiplied before the division, which would otherwise leave 0.
std::uint64_t bootTicksNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const auto ticks = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    return static_cast<std::uint64_t>(now.tv_sec) * ticks +
           static_cast<std::uint64_t>(now.tv_nsec) * ticks / 1'000'000'000u;
}

TEST(ProcessStartTimeTest, AProcessThatNamesItselfHostilelyHasItsTrueStartTime)
{
    for (const std::string name : {"a) R 1 2 3", "x\ny) 7 8", "( ( (", "sp ace"}) {
        SCOPED_TRACE(name);
        // The child blocks on gate until the parent has read its stat file, and reports through
        // ready that its name is set.
        int gate[2];
        int ready[2];
        ASSERT_EQ(::pipe(gate), 0);
        ASSERT_EQ(::pipe(ready), 0);
        const std::uint64_t before = bootTicksNow();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::prctl(PR_SET_NAME, name.c_str());
            ::close(gate[1]);
            (void)!::write(ready[1], "r", 1);
            // This read returns at end of file once the parent closes its write end. The child had
            // to close its own copy first, or it would wait on itself forever.
            char byte = 0;
            (void)!::read(gate[0], &byte, 1);
            ::_exit(0);
        }
        ::close(gate[0]);
        ::close(ready[1]);
        // The fork has returned, so the child's start lies between before and after.
        const std::uint64_t after = bootTicksNow();
        char byte = 0;
        // The child has named itself once it writes; a child that died ends the pipe instead.
        (void)!::read(ready[0], &byte, 1);
        ::close(ready[0]);
        const std::string text = ov::testing::readFile("/proc/" + std::to_string(child) + "/stat");
        ::close(gate[1]);
        int status = 0;
        ::waitpid(child, &status, 0);
        // The kernel keeps at most 15 bytes of a name. Finding it here shows that the parser
        // really faces the misleading text.
        ASSERT_NE(text.find(name.substr(0, 15)), std::string::npos) << text;
        const auto started = parseStartTime(text);
        ASSERT_TRUE(started) << text;
        // One tick of slack on either side absorbs rounding. It is added rather than subtracted,
        // as an unsigned 0 minus 1 would wrap around.
        EXPECT_GE(*started + 1, before) << text;
        EXPECT_LE(*started, after + 1) << text;
    }
}

}  // namespace
}  // namespace ov::process
