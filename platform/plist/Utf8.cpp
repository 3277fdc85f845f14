/*
 * Walks a byte string one UTF-8 sequence at a time. One shared step judges the sequence at an
 * offset, and both public functions advance by the length it returns: the check gives up at the
 * first 0, while the display form escapes one byte and tries again at the next.
 */
#include "platform/plist/Utf8.h"

#include <cstdint>

namespace ov {
namespace {

// The length of the well-formed sequence starting at `at`, or 0 when the byte there starts none.
std::size_t sequenceLength(std::string_view bytes, std::size_t at)
{
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byte(at);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    // The third and fourth bytes have one fixed range; the extra limits sit on the second byte
    // alone. E0 9F BF fails because 9F is below A0.
    std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;  // overlong below U+0800
        if (lead == 0xED)
            high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;  // overlong below U+10000
        if (lead == 0xF4)
            high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    // Must come before the later bytes are read. The subtraction cannot wrap, as both callers pass
    // an offset below the size.
    if (bytes.size() - at < length)
        return 0;
    if (byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    }
    return length;
}

}  // namespace

bool isValidUtf8(std::string_view bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        std::size_t length = sequenceLength(bytes, at);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

std::string displayableUtf8(std::string_view bytes)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string result;
    result.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        if (std::size_t length = sequenceLength(bytes, at)) {
            result.append(bytes.substr(at, length));
            at += length;
            continue;
        }
        // Consumes a single byte, so text after a cut sequence survives: E2 9C 41 gives \xE2\x9CA.
        const auto byte = static_cast<std::uint8_t>(bytes[at++]);
        result += "\\x";
        result += kHex[byte >> 4];
        result += kHex[byte & 0xF];
    }
    return result;
}

}  // namespace ov
