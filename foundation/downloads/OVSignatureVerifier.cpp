/*
 * Takes the SHA-1 digest of a file or of bytes in memory and checks a Base64 DSA signature over
 * those 20 digest bytes. Both entry points make the digest first and then share one path: checks
 * on the text's length and blankness, Base64 decoding, reading the PEM key, and the OpenSSL check.
 * The first step that fails decides the error kind. OpenSSL objects sit in unique_ptrs with
 * matching deleters, so the early returns free them.
 */
#include "foundation/downloads/OVSignatureVerifier.h"

#include "OrvantaBuildKeys.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace ov {
namespace {

// A DSA signature's Base64 text is about a hundred characters; anything far larger is not one.
constexpr std::size_t kMaxSignatureTextBytes = 16 * 1024;
constexpr std::size_t kSha1Bytes = 20;

using Digest = std::array<std::uint8_t, kSha1Bytes>;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

std::unexpected<Error> signatureError(SignatureErrorKind kind, std::string reason)
{
    return fail(std::string(kSignatureErrorDomain), static_cast<std::int64_t>(kind), std::move(reason));
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Strict standard Base64 (padding required, '=' only at the end), white space skipped anywhere.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text)
{
    std::string compact;
    compact.reserve(text.size());
    for (char c : text) {
        if (!isSpace(c))
            compact.push_back(c);
    }
    // Four characters carry three bytes, so any other length is refused. This check also keeps
    // back() and the index size() - 2 below within the text.
    if (compact.empty() || compact.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    // The last two characters decide the padding: "QQ==" gives 2 and yields one byte, "QUI=" gives
    // 1 and yields two.
    if (compact.back() == '=')
        padding = compact[compact.size() - 2] == '=' ? 2 : 1;

    std::vector<std::uint8_t> bytes;
    bytes.reserve(compact.size() / 4 * 3);
    for (std::size_t i = 0; i < compact.size(); i += 4) {
        const bool last = i + 4 == compact.size();
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = compact[i + j];
            int value = 0;
            if (c == '=') {
                // '=' may stand just in the padding places of the last group. "Q=Q=" has padding
                // 1, so its '=' at index 1 lies before index 3 and the text is refused.
                if (!last || j < 4 - padding)
                    return std::nullopt;
            } else {
                value = base64Value(c);
                if (value < 0 || (last && j >= 4 - padding))
                    return std::nullopt;
            }
            group = (group << 6) | static_cast<std::uint32_t>(value);
        }
        const std::size_t produced = last ? 3 - padding : 3;
        // The 24 bits of a group leave high byte first, by shifts of 16, 8 and 0. "QUI=" has the
        // values 16, 20, 8 and 0, which make 0x414200; two bytes, 0x41 and 0x42, are kept.
        for (std::size_t k = 0; k < produced; ++k)
            bytes.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * k)));
    }
    return bytes;
}

Expected<std::unique_ptr<EVP_PKEY, KeyFree>> readPublicKey(std::string_view pem)
{
    // The BIO reads from the caller's text without copying it, so the text must outlive the BIO.
    // The length is passed, so no terminating zero is needed.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return signatureError(SignatureErrorKind::UnreadableKey, "The public key cannot be read");
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key)
        return signatureError(SignatureErrorKind::UnreadableKey, "The public key is not a PEM public key");
    // PEM_read_bio_PUBKEY reads other key types too, RSA for one, so the algorithm is checked
    // before the key is handed on.
    if (!EVP_PKEY_is_a(key.get(), "DSA"))
        return signatureError(SignatureErrorKind::UnreadableKey, "The public key is not a DSA key");
    return key;
}

Expected<Digest> finishDigest(EVP_MD_CTX* context)
{
    Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1 || length != kSha1Bytes)
        return signatureError(SignatureErrorKind::UnreadableFile, "The SHA-1 digest could not be taken");
    return digest;
}

Expected<DigestContext> startSha1()
{
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1)
        return signatureError(SignatureErrorKind::UnreadableFile, "The SHA-1 digest could not be started");
    return context;
}

Expected<Digest> sha1OfData(std::span<const std::uint8_t> bytes)
{
    OV_TRY_ASSIGN(context, startSha1());
    if (EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1)
        return signatureError(SignatureErrorKind::UnreadableFile, "The SHA-1 digest could not be taken");
    return finishDigest(context.get());
}

Expected<Digest> sha1OfFile(const std::filesystem::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return signatureError(SignatureErrorKind::UnreadableFile, "Cannot open " + file.string());
    // Closes the descriptor on the early returns below as well as at the normal end.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    OV_TRY_ASSIGN(context, startSha1());
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        // A signal that interrupts the read is no failure; the read is tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return signatureError(SignatureErrorKind::UnreadableFile, "Cannot read " + file.string());
        // Zero bytes mean the end of the file, while a short read is hashed and the loop goes on.
        // An empty file stops here at once and yields the digest of no bytes.
        if (got == 0)
            break;
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1)
            return signatureError(SignatureErrorKind::UnreadableFile, "The SHA-1 digest could not be taken");
    }
    return finishDigest(context.get());
}

// The signature covers the digest: DSA with SHA-1 over the 20 digest bytes.
Expected<void> verifyDigestWithKey(const Digest& digest, std::string_view signatureText,
                                   std::string_view publicKeyPEM)
{
    if (signatureText.size() > kMaxSignatureTextBytes)
        return signatureError(SignatureErrorKind::NotBase64, "The signature text is too long to be a signature");
    // Starts as true, so an empty text counts as blank. Blank text is told apart here because
    // decodeBase64 would refuse it too, and it would then be reported as NotBase64.
    bool onlySpace = true;
    for (char c : signatureText)
        onlySpace = onlySpace && isSpace(c);
    if (onlySpace)
        return signatureError(SignatureErrorKind::MissingSignature, "The signature text is empty");
    const auto signature = decodeBase64(signatureText);
    if (!signature)
        return signatureError(SignatureErrorKind::NotBase64, "The signature text is not Base64");
    OV_TRY_ASSIGN(key, readPublicKey(publicKeyPEM));

    // EVP_DigestVerify hashes its input with SHA-1 once more. That input is already a digest, so
    // DSA checks the SHA-1 of a SHA-1; passing the file's own bytes here would change which
    // signatures hold.
    DigestContext context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha1(), nullptr, key.get()) != 1)
        return signatureError(SignatureErrorKind::UnreadableKey, "The public key cannot verify signatures");
    const int verdict =
        EVP_DigestVerify(context.get(), signature->data(), signature->size(), digest.data(), digest.size());
    // OpenSSL answers 1 for a match, 0 for a mismatch and other values for an error, such as bytes
    // that do not parse. The verdict must not be tested as a plain true or false, because a
    // negative value would count as success.
    if (verdict == 1)
        return {};
    if (verdict == 0)
        return signatureError(SignatureErrorKind::Mismatch, "The signature does not match");
    return signatureError(SignatureErrorKind::MalformedSignature, "The signature is not a DSA signature");
}

// OpenSSL keeps the reasons of a failed parse or check on its per-thread error queue; they are
// turned into an Error here, so the queue is emptied for whatever uses OpenSSL next.
Expected<void> verifyDigest(const Digest& digest, std::string_view signatureText, std::string_view publicKeyPEM)
{
    // Held in a local so that the queue is emptied after the check, on success and failure alike,
    // before the result is returned.
    auto verdict = verifyDigestWithKey(digest, signatureText, publicKeyPEM);
    ERR_clear_error();
    return verdict;
}

}  // namespace

std::string_view OVSignatureVerifier::builtInPublicKey()
{
    // sizeof counts the terminating zero of the text, so one is taken off.
    return {buildkeys::kDSAPublicKeyPEM, sizeof(buildkeys::kDSAPublicKeyPEM) - 1};
}

Expected<void> OVSignatureVerifier::validateFile(const std::filesystem::path& file, std::string_view signatureText,
                                                 std::string_view publicKeyPEM)
{
    // A file that cannot be read returns from here, before the signature text or the key is looked
    // at.
    OV_TRY_ASSIGN(digest, sha1OfFile(file));
    return verifyDigest(digest, signatureText, publicKeyPEM);
}

Expected<void> OVSignatureVerifier::validateData(std::span<const std::uint8_t> bytes, std::string_view signatureText,
                                                 std::string_view publicKeyPEM)
{
    OV_TRY_ASSIGN(digest, sha1OfData(bytes));
    return verifyDigest(digest, signatureText, publicKeyPEM);
}

}  // namespace ov
