/*
 * Tests AES-128 encryption and decryption of byte buffers, and the reading of property list bytes
 * into a dictionary. Published vectors pin the cipher, round trips pin the padding, and tables of
 * cases pin how key texts, an IV and bad input are treated. The last test chains the steps:
 * serialize, encrypt, decrypt, read. Failure is expected as std::nullopt throughout, which is
 * distinct from an empty Data.
 */
#include "foundation/data/OVDataAES.h"

#include "platform/plist/PropertyList.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using ov::Data;

// Turns each pair of digits into one byte, so "2b7e" gives 0x2B and 0x7E. An odd last digit is
// dropped, and a pair that does not start with a hexadecimal digit makes std::stoi throw.
Data fromHex(std::string_view hex)
{
    Data bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return bytes;
}

Data bytesOf(std::string_view text)
{
    return Data(text.begin(), text.end());
}

// ECB-AES128 example of NIST SP 800-38A, F.1.1 and F.1.2.
const std::string kNistKey(reinterpret_cast<const char*>(fromHex("2b7e151628aed2a6abf7158809cf4f3c").data()), 16);
// Four blocks of 16 bytes, written as 128 digits; kNistCipher holds the same blocks encrypted
// under kNistKey.
const Data kNistPlain = fromHex("6bc1bee22e409f96e93d7e117393172a" "ae2d8a571e03ac9c9eb76fac45af8e51"
                                "30c81c46a35ce411e5fbc1191a0a52ef" "f69f2445df4f9b17ad2b417be66c3710");
const Data kNistCipher = fromHex("3ad77bb40d7a3660a89ecaf32466ef97" "f5d3d58503b9699de785895a96fdbaaf"
                                 "43b1cd7f598ece23881b00e3ed030688" "7b0c785e27e8ad3f8223207104725dd4");

TEST(OVDataAESTest, MatchesThePublishedEcbVectors)
{
    auto encrypted = ov::AES128EncryptedDataWithKey(kNistPlain, kNistKey);
    ASSERT_TRUE(encrypted);
    // Four whole blocks gain a fifth of padding; the first four are the published ones.
    ASSERT_EQ(encrypted->size(), 80u);
    // The padding block is left out of the comparison because the published example has none.
    EXPECT_EQ(Data(encrypted->begin(), encrypted->begin() + 64), kNistCipher);
    EXPECT_EQ(ov::AES128DecryptedDataWithKey(*encrypted, kNistKey), kNistPlain);
    // The published cipher text alone ends in a block whose padding does not check out.
    EXPECT_EQ(ov::AES128DecryptedDataWithKey(kNistCipher, kNistKey), std::nullopt);
}

TEST(OVDataAESTest, LengthsGrowToTheNextWholeBlock)
{
    // The lengths sit on both sides of a block boundary, where an error in the padding would show.
    for (std::size_t length : {0, 1, 15, 16, 17, 31, 32, 1000}) {
        SCOPED_TRACE(length);
        const Data plain(length, 0x5A);
        auto encrypted = ov::AES128EncryptedDataWithKey(plain, "key");
        ASSERT_TRUE(encrypted);
        // Padding is added even to whole blocks: 15 bytes give 16, 16 give 32, and 1000 give (62 +
        // 1) * 16 = 1008.
        EXPECT_EQ(encrypted->size(), (length / 16 + 1) * 16);
        EXPECT_EQ(ov::AES128DecryptedDataWithKey(*encrypted, "key"), plain);
    }
}

// Checks the key rule by comparing each key with its 16-byte equivalent. The output depends on
// nothing but data and key, so equal effective keys must give equal bytes.
TEST(OVDataAESTest, KeyTextIsCutOrPaddedToSixteenBytes)
{
    const Data plain = bytesOf("the definitions");
    struct Case {
        const char* name;
        std::string key;
        std::string sameAs;
    };
    const Case cases[] = {
        {"20 characters", "abcdefghijklmnopqrst", "abcdefghijklmnop"},
        {"5 characters", "abcde", std::string("abcde") + std::string(11, '\0')},
        {"empty", "", std::string(16, '\0')},
        // "a" and eight two-byte characters: the 16th byte is the first byte of the eighth one.
        {"cut inside a character", "a\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
         "a\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto encrypted = ov::AES128EncryptedDataWithKey(plain, c.key);
        ASSERT_TRUE(encrypted);
        EXPECT_EQ(encrypted, ov::AES128EncryptedDataWithKey(plain, c.sameAs));
        // Decrypting with the equivalent key shows that both directions shape the key alike.
        EXPECT_EQ(ov::AES128DecryptedDataWithKey(*encrypted, c.sameAs), plain);
    }
    // Keys that differ within the first 16 bytes must still differ in effect; without this line,
    // code that ignored the key would pass the table.
    EXPECT_NE(ov::AES128EncryptedDataWithKey(plain, "abcde"), ov::AES128EncryptedDataWithKey(plain, "abcdf"));
}

TEST(OVDataAESTest, AnIvChangesNothing)
{
    const Data plain = bytesOf("same bytes with or without an IV");
    const auto withoutIv = ov::AES128EncryptedDataWithKey(plain, "key text");
    ASSERT_TRUE(withoutIv);
    // No IV, an empty one and one of 20 characters, longer than a block: neither its presence nor
    // its length may alter the result or cause a failure.
    for (std::optional<std::string_view> iv : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                                               std::optional<std::string_view>("0123456789abcdef0123")}) {
        SCOPED_TRACE(iv ? std::string(*iv) : "nil");
        EXPECT_EQ(ov::AES128EncryptedDataWithKey(plain, "key text", iv), withoutIv);
        EXPECT_EQ(ov::AES128DecryptedDataWithKey(*withoutIv, "key text", iv), plain);
        // The general entry point must agree with the encrypting function.
        EXPECT_EQ(ov::AES128Operation(ov::kAES128Encrypt, plain, "key text", iv), withoutIv);
    }
}

// Each case must give std::nullopt: input that is not a whole number of blocks, no block at all, a
// failed padding check, or an operation that is neither encrypt nor decrypt.
TEST(OVDataAESTest, FailuresGiveNothing)
{
    const auto encrypted = ov::AES128EncryptedDataWithKey(bytesOf("secret"), "right key");
    ASSERT_TRUE(encrypted);
    struct Case {
        const char* name;
        int operation;
        Data data;
        std::string key;
    };
    // A wrong key is noticed only through the padding, which garbage can satisfy by chance,
    // roughly once in 256 keys. The pair here is fixed, so the result is repeatable, but other
    // texts might happen to decrypt.
    const Case cases[] = {
        {"15 bytes to decrypt", ov::kAES128Decrypt, Data(15, 1), "key"},
        {"17 bytes to decrypt", ov::kAES128Decrypt, Data(17, 1), "key"},
        {"nothing to decrypt", ov::kAES128Decrypt, Data(), "key"},
        {"wrong key", ov::kAES128Decrypt, *encrypted, "wrong key"},
        {"unknown operation", 2, bytesOf("x"), "key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ov::AES128Operation(c.operation, c.data, c.key, std::nullopt), std::nullopt);
    }
    // Empty input is no failure: it becomes one block of padding and comes back as an empty Data,
    // not std::nullopt.
    auto empty = ov::AES128EncryptedDataWithKey(Data(), "key");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 16u);
    EXPECT_EQ(ov::AES128DecryptedDataWithKey(*empty, "key"), Data());
}

TEST(OVDataAESTest, DictionaryRepresentationOfPropertyListBytes)
{
    const ov::Dictionary dictionary{{"Version", 42}, {"Rules", ov::Array{"a", "b"}}};
    for (auto format : {ov::PropertyListFormat::Xml, ov::PropertyListFormat::Binary}) {
        auto bytes = ov::serializePropertyList(dictionary, format);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(ov::dictionaryRepresentation(*bytes), dictionary);
        // The definitions road: encrypt, decrypt, read.
        auto encrypted = ov::AES128EncryptedDataWithKey(*bytes, "a key text, with blanks");
        ASSERT_TRUE(encrypted);
        auto decrypted = ov::AES128DecryptedDataWithKey(*encrypted, "a key text, with blanks");
        ASSERT_TRUE(decrypted);
        EXPECT_EQ(ov::dictionaryRepresentation(*decrypted), dictionary);
    }
    // A valid property list whose root is an array is refused just like bytes that are no property
    // list.
    auto array = ov::serializePropertyList(ov::Array{1}, ov::PropertyListFormat::Xml);
    ASSERT_TRUE(array);
    EXPECT_EQ(ov::dictionaryRepresentation(*array), std::nullopt);
    EXPECT_EQ(ov::dictionaryRepresentation(bytesOf("no property list")), std::nullopt);
    EXPECT_EQ(ov::dictionaryRepresentation(Data()), std::nullopt);
}

}  // namespace
