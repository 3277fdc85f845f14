/*
 * Checks signature verification from both sides: genuine signatures must pass in whatever way
 * their text is wrapped, and bad signatures, keys or files must fail with the error kind that
 * names the cause. The suite signs one payload file with a generated DSA key, and each test then
 * varies a single input while the others stay good. That way the reported kind can only come from
 * the varied input. The signers and the payload are shared by the tests, so a test that needs
 * other contents writes a file of its own.
 */
#include "foundation/downloads/OVSignatureVerifier.h"

#include "testsupport/Command.h"
#include "testsupport/DsaSigner.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ov {
namespace {

// One key pair and one signed file for the whole program: making DSA keys takes a moment.
class SignatureVerifierTest : public ::testing::Test {
protected:
    // The folder comes first because both signers keep their keys inside it.
    static void SetUpTestSuite()
    {
        folder_ = new testing::TempDir("ovsig");
        signer_ = new testing::DsaSigner(folder_->path() / "keys");
        otherSigner_ = new testing::DsaSigner(folder_->path() / "other-keys");
        // The length is explicit because the zero byte at offset 12 would otherwise end the string
        // there. The 25 counts the 24 characters written plus the literal's own terminating zero,
        // so a change to the text needs a new count.
        file_ = folder_->writeFile("payload.bin", std::string("definitions \x00\x01\x02 payload\n", 25));
    }
    // Runs in the reverse order of the setup, so the folder outlives the signers whose keys lie in
    // it.
    static void TearDownTestSuite()
    {
        delete otherSigner_;
        delete signer_;
        delete folder_;
    }

    // Static because GoogleTest builds a new fixture object for each test, while these must last
    // for the whole suite.
    static inline testing::TempDir* folder_ = nullptr;
    static inline testing::DsaSigner* signer_ = nullptr;
    static inline testing::DsaSigner* otherSigner_ = nullptr;
    static inline std::filesystem::path file_;
};

// Gives the one-line form of a signature. The tests that index, cut or rewrap the text need it,
// since a line break would shift the character positions.
std::string withoutWhiteSpace(std::string text)
{
    std::erase_if(text, [](char c) { return c == '\n' || c == ' ' || c == '\t' || c == '\r'; });
    return text;
}

TEST_F(SignatureVerifierTest, AcceptsTheOpensslSignatureOverTheDigestInAnyWhiteSpaceLayout)
{
    const std::string made = signer_->sign(file_);
    const std::string compact = withoutWhiteSpace(made);
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"as openssl wrote it", made},
        {"one line", compact},
        {"trailing line break", compact + "\n"},
        {"surrounded by blanks and CRLF", "  \r\n" + compact + "\r\n\t "},
        {"wrapped every 10 characters", [&] {
             // Cuts the text into lines of 10; substr stops at the end, so 64 characters give six
             // full lines and one of 4.
             std::string wrapped;
             for (std::size_t i = 0; i < compact.size(); i += 10)
                 wrapped += compact.substr(i, 10) + "\n";
             return wrapped;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(OVSignatureVerifier::validateFile(file_, c.text, signer_->publicKeyPEM()));
        // The same bytes go through the in-memory entry point, which must agree with the file one.
        const std::string bytes = testing::readFile(file_);
        const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
        EXPECT_TRUE(OVSignatureVerifier::validateData(data, c.text, signer_->publicKeyPEM()));
    }
}

TEST_F(SignatureVerifierTest, RefusesEachBadSignatureWithItsReason)
{
    const std::string good = withoutWhiteSpace(signer_->sign(file_));
    // Character 12 encodes the ninth byte of the DER text: inside the signature's r value.
    std::string flipped = good;
    // Picks a letter that surely differs from the present one. Four characters carry three bytes,
    // so character 12 starts at byte offset 9, past the DER headers at offsets 0 to 3. The text
    // therefore still parses and fails as a mismatch, not as malformed.
    flipped[12] = flipped[12] == 'A' ? 'B' : 'A';
    const auto otherFile = folder_->writeFile("other.bin", "other contents");
    // The expected kinds separate the stages: no text at all, text that is not Base64, Base64 that
    // holds no DER signature, and a well-formed signature that does not match. "AA==AAAA" has a
    // length divisible by four, so its misplaced padding is the only thing wrong with it.
    const struct {
        const char* name;
        std::string text;
        SignatureErrorKind kind;
    } cases[] = {
        {"empty", "", SignatureErrorKind::MissingSignature},
        {"only white space", " \n\t", SignatureErrorKind::MissingSignature},
        {"over the bytes, not their digest", signer_->signBytesDirectly(file_), SignatureErrorKind::Mismatch},
        {"of another file", signer_->sign(otherFile), SignatureErrorKind::Mismatch},
        {"made by another key", otherSigner_->sign(file_), SignatureErrorKind::Mismatch},
        {"one character changed", flipped, SignatureErrorKind::Mismatch},
        {"not Base64", "this is not a signature!", SignatureErrorKind::NotBase64},
        {"Base64 with a missing character", good.substr(1), SignatureErrorKind::NotBase64},
        {"padding inside", "AA==AAAA", SignatureErrorKind::NotBase64},
        {"Base64 of text, not DER", "aGVsbG8gd29ybGQ=", SignatureErrorKind::MalformedSignature},
        {"truncated DER", "MCwCFA==", SignatureErrorKind::MalformedSignature},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto verdict = OVSignatureVerifier::validateFile(file_, c.text, signer_->publicKeyPEM());
        // The error can be read only from a failed verdict, so an unexpected success ends the test
        // here.
        ASSERT_FALSE(verdict);
        EXPECT_EQ(verdict.error().domain, kSignatureErrorDomain);
        EXPECT_EQ(verdict.error().code, static_cast<std::int64_t>(c.kind)) << verdict.error().reason;
    }
}

TEST_F(SignatureVerifierTest, RefusesKeysThatAreNotDsaPublicKeys)
{
    const auto rsaKey = folder_->path() / "rsa.pem";
    // The first command writes the private RSA key to a file, the second prints its public half.
    // The result is proper public key PEM of the wrong algorithm, so the refusal must come from
    // the key's type and not from its layout.
    testing::runCommand({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
                         rsaKey.string()});
    const std::string rsaPublic = testing::runCommand({"openssl", "pkey", "-in", rsaKey.string(), "-pubout"});
    const std::string signature = signer_->sign(file_);
    const struct {
        const char* name;
        std::string key;
    } cases[] = {
        {"empty", ""},
        {"not PEM", "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n"},
        {"an RSA key", rsaPublic},
        {"the private key file's text", testing::readFile(signer_->privateKeyFile())},
    };
    // The signature is genuine in every case, which leaves the key as the only cause of failure.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto verdict = OVSignatureVerifier::validateFile(file_, signature, c.key);
        ASSERT_FALSE(verdict);
        EXPECT_EQ(verdict.error().code, static_cast<std::int64_t>(SignatureErrorKind::UnreadableKey));
    }
}

// Signature and key are both good here, so only the absent path can cause the error.
TEST_F(SignatureVerifierTest, AMissingFileIsUnreadable)
{
    const auto verdict =
        OVSignatureVerifier::validateFile(folder_->path() / "absent", signer_->sign(file_), signer_->publicKeyPEM());
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().code, static_cast<std::int64_t>(SignatureErrorKind::UnreadableFile));
}

TEST_F(SignatureVerifierTest, TheBuiltInKeyIsADsaPublicKey)
{
    const auto key = OVSignatureVerifier::builtInPublicKey();
    ASSERT_TRUE(key.starts_with("-----BEGIN PUBLIC KEY-----\n"));
    // A signature by some other key is a mismatch, not an unreadable key.
    const auto verdict = OVSignatureVerifier::validateFile(file_, signer_->sign(file_), key);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().code, static_cast<std::int64_t>(SignatureErrorKind::Mismatch));
}

}  // namespace
}  // namespace ov
