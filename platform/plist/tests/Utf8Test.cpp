/*
 * Runs one table of byte strings through the validity check and the display conversion, so both
 * are held to the same idea of well-formed text. Valid input must come back unchanged, while in
 * malformed input the offending bytes become visible escapes such as \xC3.
 */
#include "platform/plist/Utf8.h"

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(Utf8Test, ValidityAndDisplayForm)
{
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
        std::string displayed;
    };
    // The NUL case passes a length of 3 because a plain literal would end at the NUL; the last
    // case splits its literal because \x9F would otherwise take the e as another hex digit.
    const Case cases[] = {
        {"empty", "", true, ""},
        {"ascii with backslash", "a\\b", true, "a\\b"},
        {"nul", std::string("a\0b", 3), true, std::string("a\0b", 3)},
        {"two to four bytes", "\xC3\xA9\xE2\x9C\x93\xF0\x9D\x84\x9E", true, "\xC3\xA9\xE2\x9C\x93\xF0\x9D\x84\x9E"},
        {"largest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
        {"stray continuation", "a\x80z", false, "a\\x80z"},
        {"lone lead byte at end", "ok\xC3", false, "ok\\xC3"},
        {"cut three-byte sequence", "\xE2\x9C!", false, "\\xE2\\x9C!"},
        {"overlong slash", "\xC0\xAF", false, "\\xC0\\xAF"},
        {"overlong three-byte", "\xE0\x80\xAF", false, "\\xE0\\x80\\xAF"},
        {"surrogate", "\xED\xA0\x80", false, "\\xED\\xA0\\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, "\\xF4\\x90\\x80\\x80"},
        {"latin-1 byte between valid text", "Gr\xFC\xC3\x9F" "e", false, "Gr\\xFC\xC3\x9F" "e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ov::isValidUtf8(c.bytes), c.valid);
        EXPECT_EQ(ov::displayableUtf8(c.bytes), c.displayed);
        // Escapes are plain ASCII, so the result must be valid even when the input was not.
        EXPECT_TRUE(ov::isValidUtf8(ov::displayableUtf8(c.bytes)));
    }
}

}  // namespace
