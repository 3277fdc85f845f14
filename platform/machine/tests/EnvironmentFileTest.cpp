/*
 * Checks how shell-style NAME=value text is read, from strings held in memory, so no file is
 * touched. One table looks up the single name X through quoting, escapes and malformed lines; a
 * second test settles which names are accepted at all; the last runs whole os-release texts
 * through parseOsRelease. In the lookups, nullopt means the name has no usable assignment, which
 * is different from an assigned empty string.
 */
#include "platform/machine/EnvironmentFile.h"

#include <gtest/gtest.h>

namespace {

using ov::machine::environmentFileValue;
using ov::machine::parseOsRelease;

TEST(EnvironmentFileTest, ValuesFollowShellQuoting)
{
    struct Case {
        const char* name;
        const char* text;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"unquoted", "X=12\n", "12"},
        {"double quoted with blanks", "X=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
        {"single quoted keeps backslashes", "X='a\\\"b $c'\n", "a\\\"b $c"},
        {"double quoted escapes", "X=\"say \\\"hi\\\" \\$HOME \\\\ \\` \\n\"", "say \"hi\" $HOME \\ ` \\n"},
        {"unquoted escape", "X=a\\ b\n", "a b"},
        {"pieces join", "X=\"a b\"'c'd\n", "a bcd"},
        {"empty value", "X=\n", ""},
        {"empty quotes", "X=\"\"\n", ""},
        {"trailing blanks and comment", "X=\"v\"   # note\n", "v"},
        {"leading blanks on the line", "   X=v\n", "v"},
        {"no final newline", "X=v", "v"},
        {"crlf line end", "X=\"v\"\r\n", "v"},
        {"last assignment wins", "X=1\nX=2\n", "2"},
        {"invalid later line keeps earlier", "X=1\nX=\"open\n", "1"},
        {"unterminated double quote", "X=\"open\n", std::nullopt},
        {"unterminated single quote", "X='open\n", std::nullopt},
        {"blank then more text", "X=a b\n", std::nullopt},
        {"blank before equals", "X =v\n", std::nullopt},
        {"commented out", "#X=v\n", std::nullopt},
        {"other name only", "XY=v\nY=w\n", std::nullopt},
        {"name prefix is not the name", "X_ID=v\n", std::nullopt},
        {"no equals", "X\n", std::nullopt},
        {"empty text", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(environmentFileValue(c.text, "X"), c.expected);
    }
}

TEST(EnvironmentFileTest, InvalidNamesAreSkipped)
{
    // 1X starts with a digit, A-B holds a hyphen and the third line has no name, so only _ok9 is
    // left.
    auto all = ov::machine::parseEnvironmentFile("1X=a\nA-B=b\n=c\n_ok9=d\n");
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], (std::pair<std::string, std::string>{"_ok9", "d"}));
}

TEST(EnvironmentFileTest, OsReleaseTakesVersionAndPrettyName)
{
    struct Case {
        const char* name;
        const char* text;
        ov::machine::OsRelease expected;
    };
    // NAME and VERSION must not be taken for PRETTY_NAME and VERSION_ID, and either wanted value
    // may be missing without losing the other.
    const Case cases[] = {
        {"debian",
         "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
         "VERSION=\"12 (bookworm)\"\nID=debian\n",
         {"12", "Debian GNU/Linux 12 (bookworm)"}},
        {"ubuntu point release", "NAME=Ubuntu\nVERSION_ID=\"22.04\"\nPRETTY_NAME='Ubuntu 22.04.4 LTS'\n",
         {"22.04", "Ubuntu 22.04.4 LTS"}},
        {"rolling release without a version", "PRETTY_NAME=\"Arch Linux\"\nBUILD_ID=rolling\n",
         {std::nullopt, "Arch Linux"}},
        {"comments and blank lines", "# written by the vendor\n\nVERSION_ID=3.19.1\n", {"3.19.1", std::nullopt}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseOsRelease(c.text), c.expected);
    }
}

}  // namespace
