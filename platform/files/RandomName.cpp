/*
 * Draws bytes from the kernel's random source and spells them as hex, two digits to a byte. The
 * UUID is built from 32 such digits: the version and variant digits are overwritten in place, then
 * the text is upper-cased and hyphenated.
 */
#include "platform/files/RandomName.h"

#include <sys/random.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace ov {

std::string randomHex(std::size_t bytes)
{
    std::vector<std::uint8_t> random(bytes);
    std::size_t got = 0;
    // getrandom may give fewer bytes than asked, so each pass fills on from `got`. Zero bytes skip
    // the loop and give an empty string.
    while (got < random.size()) {
        const ssize_t n = ::getrandom(random.data() + got, random.size() - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        // Without GRND_NONBLOCK the only failure is EINTR: try again.
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes * 2);
    for (const std::uint8_t byte : random) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0xf];
    }
    return text;
}

std::string randomUuidString()
{
    std::string hex = randomHex(16);
    hex[12] = '4';  // version 4
    // Variant 10xx: the top two bits of the 17th digit are 1 and 0.
    constexpr std::string_view kVariants = "89ab";
    const char digit = hex[16];
    const int nibble = digit <= '9' ? digit - '0' : digit - 'a' + 10;
    // Two random bits of the digit survive: 'e' is 14, 14 & 3 is 2, which picks 'a'.
    hex[16] = kVariants[static_cast<std::size_t>(nibble & 3)];
    std::string uuid;
    uuid.reserve(36);
    for (std::size_t i = 0; i < hex.size(); ++i) {
        // `i` counts hex digits, not characters written, so the groups come out as 8-4-4-4-12.
        if (i == 8 || i == 12 || i == 16 || i == 20)
            uuid.push_back('-');
        const char c = hex[i];
        uuid.push_back(c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return uuid;
}

}  // namespace ov
