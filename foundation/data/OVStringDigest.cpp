/*
 * Hashes a text with OpenSSL and returns the digest as hexadecimal, Base64 or raw bytes. Each
 * public method sends its text through digest() and encodes what comes back, so a failed digest
 * reaches the caller as an empty string.
 */
#include "foundation/data/OVStringDigest.h"

#include <openssl/evp.h>

namespace ov {
namespace {

// One-shot digest of `text`; the algorithms used here are always present in OpenSSL's default
// provider, so a failure is a broken installation and yields an empty digest.
std::string digest(const EVP_MD* algorithm, std::string_view text)
{
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), bytes, &length, algorithm, nullptr) != 1)
        return {};
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

std::string lowercaseHex(std::string_view bytes)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // A plain char may be signed, and a byte such as 0xAF would then shift to a negative
        // index; as unsigned it gives 10 and 15, hence "af".
        const auto byte = static_cast<unsigned char>(c);
        hex += kHex[byte >> 4];
        hex += kHex[byte & 0xF];
    }
    return hex;
}

}  // namespace

std::string OVStringDigest::sha1OfString(std::string_view text)
{
    return lowercaseHex(digest(EVP_sha1(), text));
}

std::string OVStringDigest::md5HashOfString(std::string_view text, bool rawDigest)
{
    std::string bytes = digest(EVP_md5(), text);
    return rawDigest ? bytes : lowercaseHex(bytes);
}

std::string OVStringDigest::md5HashAsBase64OfString(std::string_view text)
{
    const std::string bytes = digest(EVP_md5(), text);
    // Room for the largest digest and the NUL that EVP_EncodeBlock appends; the 16 bytes of an MD5
    // take 4 * 6 = 24 characters, and the returned length leaves the NUL out.
    unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(base64, reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    return std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(length));
}

}  // namespace ov
