/*
 * Feeds sequences of chunks to a LineSplitter and compares the lines it reports while feeding with
 * those it holds back until flush(). Each row keeps the two lists apart, so a rest reported too
 * early fails just as a lost one does.
 */
#include "platform/process/LineSplitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ov::process {
namespace {

using namespace std::string_literals;

// The span borrows the string's bytes, so the text must outlive it; the chunks live in the table.
std::span<const std::uint8_t> bytesOf(const std::string& text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(LineSplitterTest, SplitsChunksIntoLines)
{
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;      // reported while feeding
        std::vector<std::string> flushed;    // reported by flush()
    };
    // The NUL row needs the s suffix, as a plain literal would be cut to "a". In the non-UTF-8
    // row, \xc3 and \xa9 come in separate chunks and must be joined byte for byte.
    const std::vector<Case> cases = {
        {"line split across chunks", {"ab", "c\nde", "f\n"}, {"abc", "def"}, {}},
        {"newline alone in the next chunk", {"abc", "\n"}, {"abc"}, {}},
        {"several lines in one chunk", {"a\nb\nc\n"}, {"a", "b", "c"}, {}},
        {"no trailing newline, then flush", {"one\ntwo"}, {"one"}, {"two"}},
        {"unterminated rest over several chunks", {"pa", "rt", "ial"}, {}, {"partial"}},
        {"empty lines", {"\n\n", "a\n\n"}, {"", "", "a", ""}, {}},
        {"carriage return kept", {"x\r\n", "\r\n"}, {"x\r", "\r"}, {}},
        {"bytes that are not UTF-8", {"\xff\xfe\n\xc3", "\xa9\n"}, {"\xff\xfe", "\xc3\xa9"}, {}},
        {"NUL byte kept", {"a\0b\n"s}, {"a\0b"s}, {}},
        {"empty chunks", {"", "a", ""}, {}, {"a"}},
        {"nothing at all", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineSplitter splitter;
        std::vector<std::string> lines;
        // Copies each line, so the comparison doesn't depend on how long the view stays valid.
        const auto collect = [&](std::string_view line) { lines.emplace_back(line); };
        for (const auto& chunk : c.chunks)
            splitter.feed(bytesOf(chunk), collect);
        EXPECT_EQ(lines, c.lines);
        lines.clear();
        splitter.flush(collect);
        EXPECT_EQ(lines, c.flushed);
        lines.clear();
        splitter.flush(collect);  // a second flush has nothing left
        EXPECT_TRUE(lines.empty());
    }
}

}  // namespace
}  // namespace ov::process
