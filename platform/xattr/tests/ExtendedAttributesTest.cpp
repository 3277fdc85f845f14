/*
 * Exercises the attribute functions on real files in a temporary directory, so it needs a file
 * system there that keeps user attributes. One test follows values through both the path and the
 * descriptor forms, the other pins the domain and code of each failure.
 */
#include "platform/xattr/ExtendedAttributes.h"

#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace ov::xattr {
namespace {

// Takes exactly the characters of the view, with no NUL at the end; \xC3 becomes the byte 0xC3
// even where char is signed.
std::vector<std::uint8_t> bytes(std::string_view text)
{
    return {text.begin(), text.end()};
}

TEST(ExtendedAttributesTest, SetGetListRemoveOnARealFileByPathAndByDescriptor)
{
    testing::TempDir dir;
    const auto file = dir.writeFile("f", "x");
    // The leading zero byte would cut the value short if it were handled as text.
    const std::vector<std::uint8_t> binary = {0x00, 0xFF, 0x10};

    ASSERT_TRUE(set(file, "com.orvanta.a", bytes("v\xC3\xA9")));
    ASSERT_TRUE(set(file, "b", binary));
    ASSERT_TRUE(set(file, "empty", {}));
    EXPECT_EQ(get(file, "com.orvanta.a").value(), bytes("v\xC3\xA9"));
    EXPECT_EQ(get(file, "b").value(), binary);
    EXPECT_TRUE(get(file, "empty").value().empty());
    // The comparison includes the order, since list does not sort what the kernel reports.
    EXPECT_EQ(list(file).value(), (std::vector<std::string>{"com.orvanta.a", "b", "empty"}));

    // Read-only access is enough for the set and remove through this descriptor.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(get(fd, "b").value(), binary);
    ASSERT_TRUE(set(fd, "b", bytes("new")));
    ASSERT_TRUE(remove(fd, "empty"));
    EXPECT_EQ(list(fd).value(), (std::vector<std::string>{"com.orvanta.a", "b"}));
    ::close(fd);

    EXPECT_EQ(get(file, "b").value(), bytes("new"));
    ASSERT_TRUE(remove(file, "b"));
    EXPECT_EQ(get(file, "b").error().code, kNoSuchAttribute);
}

TEST(ExtendedAttributesTest, FailuresNameTheirCause)
{
    testing::TempDir dir;
    const auto file = dir.writeFile("f", "x");
    ASSERT_TRUE(set(file, "big", std::vector<std::uint8_t>(100, 'a')));
    ASSERT_EQ(::symlink(file.c_str(), (dir / "link").c_str()), 0);

    const std::string xattrDomain(kXattrErrorDomain);
    const std::string posixDomain(kPosixErrorDomain);
    // The domain is compared too because the numbers overlap: kNoSuchAttribute and ENOENT are both
    // 2 on Linux, kNotSupported and EPERM both 1.
    struct Case {
        std::string name;
        Error error;
        std::string domain;
        std::int64_t code;
    };
    const std::vector<Case> cases = {
        {"absent", get(file, "absent").error(), xattrDomain, kNoSuchAttribute},
        {"too large", get(file, "big", 99).error(), xattrDomain, kTooLarge},
        {"empty name", set(file, "", bytes("v")).error(), xattrDomain, kInvalidName},
        {"proc file set", set("/proc/self/status", "a", bytes("v")).error(), xattrDomain, kNotSupported},
        {"proc file get", get("/proc/self/status", "a").error(), xattrDomain, kNotSupported},
        {"missing file", get(dir / "missing", "a").error(), posixDomain, ENOENT},
        // The link itself is addressed, never its target: Linux keeps no user attributes on links.
        {"symbolic link", set(dir / "link", "a", bytes("v")).error(), posixDomain, EPERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.domain, c.domain);
        EXPECT_EQ(c.error.code, c.code);
    }
    EXPECT_FALSE(get(dir / "link", "a").has_value());
    // The refused set through the link must not have reached its target.
    EXPECT_TRUE(list(file).value() == std::vector<std::string>{"big"});
}

}  // namespace
}  // namespace ov::xattr
