// Checks detached signatures: the Base64 text of a DER-encoded DSA signature made with SHA-1 over
// the 20-byte SHA-1 digest of the signed bytes (what `openssl dgst -sha1 -binary FILE |
// openssl dgst -sha1 -sign key.pem | base64` makes). White space anywhere in the text is ignored.
// A signature made over the bytes themselves rather than over their digest does not verify.
//
// Every signed file of the product is checked against one DSA public key built in at compile time
// (builtInPublicKey); callers that must check against another key, tests among them, pass it.
// Stateless; any thread. Never logs.
#pragma once

#include "platform/error/Error.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace ov {

inline constexpr std::string_view kSignatureErrorDomain = "Orvanta.Signature";

// Error codes of kSignatureErrorDomain.
enum class SignatureErrorKind : std::int64_t {
    MissingSignature = 1,    // the signature text is empty or only white space
    NotBase64 = 2,           // the text is not Base64
    MalformedSignature = 3,  // the decoded bytes are not a DER DSA signature
    Mismatch = 4,            // a well-formed signature that the key does not verify
    UnreadableKey = 5,       // the key text is not a PEM DSA public key
    UnreadableFile = 6,      // the signed file cannot be read
};

class OVSignatureVerifier {
public:
    // The PEM text of the DSA public key built into the product (a build setting).
    static std::string_view builtInPublicKey();

    // Succeeds when `signatureText` holds a signature that `publicKeyPEM` verifies over the file.
    [[nodiscard]] static Expected<void> validateFile(const std::filesystem::path& file, std::string_view signatureText,
                                                     std::string_view publicKeyPEM);
    // The same over bytes in memory, for a caller that must check and then use the very same bytes.
    [[nodiscard]] static Expected<void> validateData(std::span<const std::uint8_t> bytes,
                                                     std::string_view signatureText, std::string_view publicKeyPEM);
};

}  // namespace ov
