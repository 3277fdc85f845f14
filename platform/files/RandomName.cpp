#include "platform/files/RandomName.h"

#include <sys/random.h>

#include <cstdint>
#include <vector>

namespace ov {

std::string randomHex(std::size_t bytes)
{
    std::vector<std::uint8_t> random(bytes);
    std::size_t got = 0;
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

}  // namespace ov
