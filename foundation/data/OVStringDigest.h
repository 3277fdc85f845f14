// Digests of a text's UTF-8 bytes: the machine identifier is a SHA-1 of one, signed download URLs
// carry a Base64 MD5 of one. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace ov {

class OVStringDigest {
public:
    OVStringDigest() = delete;

    // 40 lowercase hexadecimal digits.
    static std::string sha1OfString(std::string_view text);
    // 32 lowercase hexadecimal digits; with `rawDigest`, the 16 digest bytes themselves, one char
    // each, exactly as they are (so the result may hold NUL and bytes that are not UTF-8).
    static std::string md5HashOfString(std::string_view text, bool rawDigest);
    // The 16-byte digest in standard Base64 with padding and no line breaks: 24 characters.
    static std::string md5HashAsBase64OfString(std::string_view text);
};

}  // namespace ov
