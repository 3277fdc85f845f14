/*
 * Tests the MD5, SHA-1 and SHA-512 digests of files against known values, and the errors for files
 * that cannot be read. Each test works in a temporary folder of its own. MD5 is also taken through
 * an open descriptor, where the path serves to name the file in an error.
 */
#include "foundation/data/OVFileDigest.h"

#include "testsupport/TempDir.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

using ov::OVFileDigest;

TEST(OVFileDigestTest, KnownDigestsOfFiles)
{
    ov::testing::TempDir dir;
    std::string pattern;  // 10000 bytes: two whole chunks and a part
    // 251 is prime, so chunks whose size is no multiple of it start at different values, and a
    // repeated or swapped chunk would change the digest.
    for (int i = 0; i < 10000; ++i)
        pattern += static_cast<char>(i % 251);
    struct Case {
        const char* name;
        std::string contents;
        const char* md5;
        const char* sha1;
        const char* sha512;
    };
    const Case cases[] = {
        {"empty", "", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
         "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"10000 bytes", pattern, "bbf1c77538f97ceeb1e03126edaa3594", "29522e73f5c67d3fff39d936ae0bb542db8b05b5",
         "1955f861bfd6ef7372f9bf29e54ebf7525114fbcc053b34973f37bd769414c95"
         "2dc018a68b2c2f0e4af6eccc9996b930cba2894209b06d059302c211a7c22c9c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = dir.writeFile("file", c.contents);
        EXPECT_EQ(OVFileDigest::md5(file), c.md5);
        // The descriptor is opened and closed by the test. Only EXPECT checks stand in between, so
        // a mismatch cannot skip the close.
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(OVFileDigest::md5(fd, file), c.md5);
        ::close(fd);
        EXPECT_EQ(OVFileDigest::sha1(file), c.sha1);
        EXPECT_EQ(OVFileDigest::sha512(file), c.sha512);
    }
}

TEST(OVFileDigestTest, UnreadableFilesFail)
{
    ov::testing::TempDir dir;
    struct Case {
        const char* name;
        std::filesystem::path path;
        int error;
    };
    // The two cases fail at different points: a missing file cannot be opened, while a folder
    // opens for reading and then refuses the read with EISDIR.
    const Case cases[] = {{"missing", dir / "missing", ENOENT}, {"folder", dir.path(), EISDIR}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // md5 also has an overload taking a descriptor; the type settled by the other entries
        // selects the one that takes a path.
        for (auto digest : {&OVFileDigest::md5, &OVFileDigest::sha1, &OVFileDigest::sha512}) {
            auto result = digest(c.path);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().domain, ov::kPosixErrorDomain);
            EXPECT_EQ(result.error().code, c.error);
            EXPECT_NE(result.error().reason.find(c.path.string()), std::string::npos);
        }
    }
    // A descriptor that cannot be read (here a folder's) names the path it was given.
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // The named path does not exist, so EISDIR proves that the descriptor was read and the path
    // not opened. The result is checked after the close, so a failed assertion leaves no
    // descriptor open.
    auto result = OVFileDigest::md5(folder, "/the/named/file");
    ::close(folder);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, EISDIR);
    EXPECT_NE(result.error().reason.find("/the/named/file"), std::string::npos);
}

}  // namespace
