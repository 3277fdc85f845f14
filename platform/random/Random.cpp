/*
 * Fills buffers from the kernel's random source and writes such bytes out as hexadecimal text or a
 * UUID. Both text functions draw through randomBytes, which returns only once its span is full, so
 * they have no failure to handle.
 */
#include "platform/random/Random.h"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace ov {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

[[noreturn]] void stopWithoutRandomness(int error)
{
    // Nothing else is safe to call here: the message goes straight to standard error.
    constexpr std::string_view prefix = "Assertion failed: the kernel gives no random bytes: ";
    const char* reason = std::strerror(error);
    (void)!::write(STDERR_FILENO, prefix.data(), prefix.size());
    (void)!::write(STDERR_FILENO, reason, std::strlen(reason));
    (void)!::write(STDERR_FILENO, "\n", 1);
    std::abort();
}

}  // namespace

void randomBytes(std::span<std::uint8_t> bytes)
{
    std::size_t got = 0;
    // getrandom may give less than asked: if 256 of 300 bytes come, the next call asks for 44 at
    // offset 256. An empty span makes no call.
    while (got < bytes.size()) {
        const ssize_t count = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (count > 0) {
            got += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        // A count of 0 sets no errno, so EIO stands in.
        stopWithoutRandomness(count < 0 ? errno : EIO);
    }
}

std::string randomHex(std::size_t bytes)
{
    std::string random(bytes, '\0');
    randomBytes(std::span(reinterpret_cast<std::uint8_t*>(random.data()), random.size()));
    std::string text;
    text.reserve(bytes * 2);
    for (const char byte : random) {
        // char may be signed, so the cast comes before the shift: 0xAF gives "af".
        const auto value = static_cast<std::uint8_t>(byte);
        text += kLowerHex[value >> 4];
        text += kLowerHex[value & 0xf];
    }
    return text;
}

std::string randomUuidString()
{
    std::array<std::uint8_t, 16> bytes{};
    randomBytes(bytes);
    // For example, 0xB7 becomes 0x47 here and 0xFF becomes 0xBF below.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text += kUpperHex[bytes[i] >> 4];
        text += kUpperHex[bytes[i] & 0xf];
    }
    return text;
}

}  // namespace ov
