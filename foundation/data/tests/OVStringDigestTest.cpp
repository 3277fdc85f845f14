/*
 * Checks the SHA-1 and MD5 helpers against fixed digests, in hex, base64 and raw form. The first
 * test runs a table of texts through three helpers, and the second compares the raw MD5 bytes.
 */
#include "foundation/data/OVStringDigest.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using ov::OVStringDigest;

TEST(OVStringDigestTest, KnownDigests)
{
    // md5Base64 encodes the digest's 16 bytes, not its hex text: for "abc" the bytes 90 01 50
    // become "kAFQ".
    struct Case {
        const char* name;
        std::string text;
        const char* sha1;
        const char* md5;
        const char* md5Base64;
    };
    // The last text is split before its "e" because a hex escape takes in following hex digits.
    const Case cases[] = {
        {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "d41d8cd98f00b204e9800998ecf8427e",
         "1B2M2Y8AsgTpgAmY7PhCfg=="},
        {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d", "900150983cd24fb0d6963f7d28e17f72",
         "kAFQmDzST7DWlj99KOF/cg=="},
        {"non-ASCII, hashed as UTF-8", "Gr\xC3\xBC\xC3\x9F" "e", "f649751d6e1bb46f8c86a8e0300237c33df07074",
         "49c5f675b49037b6044b803ac9d1a6d7", "ScX2dbSQN7YES4A6ydGm1w=="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OVStringDigest::sha1OfString(c.text), c.sha1);
        EXPECT_EQ(OVStringDigest::md5HashOfString(c.text, false), c.md5);
        EXPECT_EQ(OVStringDigest::md5HashAsBase64OfString(c.text), c.md5Base64);
    }
}

TEST(OVStringDigestTest, RawMd5IsTheSixteenDigestBytes)
{
    // With true the result is 16 raw bytes; false gave 32 hex digits above.
    const std::string raw = OVStringDigest::md5HashOfString("abc", true);
    EXPECT_EQ(raw, std::string("\x90\x01\x50\x98\x3c\xd2\x4f\xb0\xd6\x96\x3f\x7d\x28\xe1\x7f\x72", 16));
    // The digest of "" holds a zero byte (d41d8cd98f00...): it is kept, not taken as an end.
    EXPECT_EQ(OVStringDigest::md5HashOfString("", true),
              std::string("\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8\x42\x7e", 16));
}

}  // namespace
