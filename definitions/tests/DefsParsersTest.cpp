/*
 * Table-driven checks of the text functions behind an update: reading the mirror's version file,
 * reading and rebuilding the header of a database container, and signing download addresses. Rows
 * pair one input with its exact result, and unusable input is expected to give an empty optional
 * or 0. Nothing is downloaded.
 */
#include "definitions/DatabaseHeader.h"
#include "definitions/DefsVersionFile.h"
#include "definitions/SignedURL.h"

#include "testsupport/DefinitionsFixture.h"
#include "testsupport/DsaSigner.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace ov {
namespace {

TEST(DefsVersionFileTest, ReadsFiveFieldsOfAtLeastTen)
{
    struct Case {
        const char* name;
        std::string text;
        std::optional<AvailableVersions> expected;
    };
    // Fields 1, 2, 4, 5 and 10 are the ones read; in the first row they hold 3, 7, 61, 27000 and
    // 334. A value ends at its first character that is no digit, so "0x9" and "-4" both give 0 and
    // "7 8" gives 7.
    const Case cases[] = {
        {"exactly ten fields", "3:7:x:61:27000:a:b:c:d:334\n", AvailableVersions{3, 7, 61, 27000, 334}},
        {"fields not read hold anything", "1:2:?? :3:4:\xff:::: 5:extra:more", AvailableVersions{1, 2, 3, 4, 5}},
        {"leading spaces, digits up to the first other character", "  12abc:0x9:x:-4:7 8:x:x:x:x:9\n",
         AvailableVersions{12, 0, 0, 7, 9}},
        {"a field that is no number is 0", "a:b:c:d:e:f:g:h:i:j", AvailableVersions{}},
        {"nine fields", "1:2:3:4:5:6:7:8:9", std::nullopt},
        {"empty", "", std::nullopt},
        {"an error page", "<html>503 Service Unavailable</html>", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseVersionFile(c.text), c.expected);
    }
    // Too many digits for 64 bits: the value stops at the maximum and does not wrap.
    EXPECT_EQ(decimalFieldValue("99999999999999999999999"), std::numeric_limits<std::int64_t>::max());
}

TEST(DatabaseHeaderTest, HeaderLineFromTheFirstBytes)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> expected;
    };
    const std::string header = "ClamAV-VDB:21 Dec 2026 07-18 +0000:7:2:216:4d53:X:builder:1797837489";
    // The text ends at the first newline or zero byte, then trailing spaces and CR go. The
    // explicit length 5 keeps the leading zero byte in the test string, which would otherwise be
    // empty.
    const Case cases[] = {
        {"padded with spaces", header + std::string(512 - header.size(), ' ') + "\x1f\x8b payload", header},
        {"first line of an info member", header + "\nOrvanta.ndb:37:c564\n", header},
        {"ends at a zero byte", header + std::string("\0tail", 5), header},
        {"trailing CR LF", header + "\r\n", header},
        {"a tab ends the trimming and stays", header + "\t  ", header + "\t"},
        {"only blanks", std::string(40, ' '), std::nullopt},
        {"not UTF-8", "ClamAV-VDB:\xff\xfe:7", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        EXPECT_EQ(headerLineFromBytes({data, c.bytes.size()}), c.expected);
    }
}

TEST(DatabaseHeaderTest, VersionOnlyFromNineFields)
{
    struct Case {
        const char* line;
        std::int64_t version;
    };
    // The third field counts only when there are exactly nine: eight or ten fields give 0, as does
    // a third field that starts with a letter.
    const Case cases[] = {
        {"ClamAV-VDB:date:103:2:216:md5:X:builder:1797837489", 103},
        {"ClamAV-VDB:date:103:2:216:md5:X:builder", 0},
        {"ClamAV-VDB:date:103:2:216:md5:X:builder:1797837489:extra", 0},
        {"ClamAV-VDB:date:v7:2:216:md5:X:builder:1797837489", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(databaseVersionOfHeader(c.line), c.version);
    }
}

TEST(DatabaseHeaderTest, RebuiltHeaderCarriesTheDigestAndIs512Bytes)
{
    const std::string md5 = "9d717fa6e889aab98618283306199d52";
    // Of the two X fields the sixth takes the digest and the seventh stays X; spaces fill the rest
    // up to 512 bytes.
    const auto rebuilt = rebuiltDatabaseHeader("ClamAV-VDB:date:8:7:216:X:X:builder:1797837497", md5);
    ASSERT_EQ(rebuilt.size(), kDatabaseHeaderSize);
    EXPECT_TRUE(rebuilt.starts_with("ClamAV-VDB:date:8:7:216:" + md5 + ":X:builder:1797837497   "));

    const std::string noUnsignedFields = "ClamAV-VDB:date:8:7:216:abc:def:builder:1";
    EXPECT_EQ(rebuiltDatabaseHeader(noUnsignedFields, md5).substr(0, noUnsignedFields.size() + 1),
              noUnsignedFields + " ");
    EXPECT_EQ(rebuiltDatabaseHeader(std::string(600, 'a'), md5), std::string(512, 'a'));
}

TEST(SignedURLTest, TokenIsTheUrlSafeDigestTheMirrorComputes)
{
    ov::testing::TempDir keys("ovkeys");
    ov::testing::DsaSigner signer(keys.path());
    ov::testing::DefinitionsFiles files(signer, "key");
    struct Case {
        const char* secret;
        const char* path;
        std::int64_t expiry;
    };
    const Case cases[] = {
        {"s3cr3tK9", "/Orvanta2/Scripted/Orvanta-db-version.txt", 1797837549},
        {"abcdefgh", "/daily-101.cdiff", 1700000000},
        {"12345678", "/Orvanta2/Orvanta.database.signature", 1797000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto token = signedURLToken(c.secret, c.path, c.expiry);
        // Sixteen bytes in base64 take 24 characters, two of them padding; without the padding 22
        // are left.
        EXPECT_EQ(token.size(), 22u);
        EXPECT_EQ(token.find_first_of("+/= \n"), std::string::npos);
        // The time passed is 60 seconds before the expiry plus 0.9. The fraction must be dropped,
        // not rounded up, or the signed path would carry the next second and differ.
        EXPECT_EQ(signedDownloadURL("dl2.example.test", true, c.path, static_cast<double>(c.expiry - 60) + 0.9,
                                    c.secret),
                  "https://dl2.example.test" + files.signedPath(c.path, c.secret, c.expiry));
    }
    // A mirror that does not sign gets the bare path; neither the time nor the secret shows in it.
    EXPECT_EQ(signedDownloadURL("dl1.example.test", false, "/main.cvd", 5.0, "s3cr3tK9"),
              "https://dl1.example.test/main.cvd");
}

}  // namespace
}  // namespace ov
