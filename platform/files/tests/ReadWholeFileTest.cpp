/*
 * Exercises the two readers of whole files against real files in a temporary folder. Both return
 * the bytes or an error whose code is an errno value, and both treat the limit as inclusive: a
 * file of exactly that size is read, one byte more gives EFBIG. The first two tests cover
 * readWholeFile, which also opens devices; the last covers readRegularFileNoFollow, which refuses
 * links and whatever is not a regular file.
 */
#include "platform/files/ReadWholeFile.h"

#include "testsupport/TempDir.h"

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <string>

namespace {

TEST(ReadWholeFileTest, ReadsEveryByteUpToTheLimit)
{
    ov::testing::TempDir dir;
    // The length is explicit because the literal begins with a NUL, where a plain C string would
    // end: 3 escaped bytes and the 5 of "plain" make 8.
    std::string contents("\0\x01\xffplain", 8);
    auto file = dir.writeFile("data", contents);
    auto read = ov::readWholeFile(file, contents.size());
    ASSERT_TRUE(read) << read.error().reason;
    EXPECT_EQ(std::string(read->begin(), read->end()), contents);

    // A limit of 0 is valid, and an empty file then yields an empty result, not an error.
    auto empty = ov::readWholeFile(dir.writeFile("empty", ""), 0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(ReadWholeFileTest, Failures)
{
    ov::testing::TempDir dir;
    auto file = dir.writeFile("data", "12345");
    struct Case {
        const char* name;
        std::filesystem::path path;
        std::size_t limit;
        int error;
    };
    const Case cases[] = {
        {"one byte over the limit", file, 4, EFBIG},
        {"endless device", "/dev/zero", 100000, EFBIG},  // the limit holds while reading, not only by st_size
        {"missing", dir / "missing", 10, ENOENT},
        {"folder", dir.path(), 10, EISDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = ov::readWholeFile(c.path, c.limit);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().domain, ov::kPosixErrorDomain);
        EXPECT_EQ(read.error().code, c.error);
        // The reason has to name the path, so that a logged error can be traced to its file.
        EXPECT_NE(read.error().reason.find(c.path.string()), std::string::npos) << read.error().reason;
    }
}

TEST(ReadWholeFileTest, ARegularFileOnlyWithoutFollowingALink)
{
    ov::testing::TempDir dir;
    const auto file = dir.writeFile("data", "12345");
    std::filesystem::create_symlink(file, dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

    auto read = ov::readRegularFileNoFollow(file, 5);
    ASSERT_TRUE(read) << read.error().reason;
    EXPECT_EQ(std::string(read->begin(), read->end()), "12345");

    struct Case {
        const char* name;
        std::filesystem::path path;
        int error;
    };
    const Case cases[] = {
        {"a link to a readable file", dir / "link", ELOOP},
        {"a FIFO nobody writes to (must not hang)", dir / "fifo", EINVAL},
        {"a device", "/dev/null", EINVAL},
        {"a folder", dir.path(), EISDIR},
        {"too large", file, EFBIG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit of 4 matters only to the "too large" case: the same 5-byte file was read above
        // with a limit of 5. The other paths have to fail for what they are, whatever their size.
        auto refused = ov::readRegularFileNoFollow(c.path, 4);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, c.error) << refused.error().reason;
    }
}

}  // namespace
