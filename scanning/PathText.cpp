/*
 * Turns path bytes into text and back. pathToText picks the form and percentEscaped does the byte
 * work; pathFromText undoes both, telling the forms apart by the prefix alone. hexValue answers -1
 * for anything but a hexadecimal digit, which makes the decoder keep that "%" as it stands.
 */
#include "scanning/PathText.h"

#include "platform/plist/Utf8.h"

namespace ov {

namespace {

bool isUnreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string percentEscaped(std::string_view bytes)
{
    constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size());
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        if (isUnreserved(c)) {
            text.push_back(byte);
            continue;
        }
        text.push_back('%');
        text.push_back(kHex[c >> 4]);
        text.push_back(kHex[c & 0xF]);
    }
    return text;
}

std::string pathToText(std::string_view pathBytes)
{
    if (isValidUtf8(pathBytes) && !pathBytes.starts_with(kFileURLPrefix))
        return std::string(pathBytes);
    return std::string(kFileURLPrefix) + percentEscaped(pathBytes);
}

std::string pathFromText(std::string_view text)
{
    if (!text.starts_with(kFileURLPrefix))
        return std::string(text);
    const std::string_view encoded = text.substr(kFileURLPrefix.size());
    std::string path;
    path.reserve(encoded.size());
    for (std::size_t at = 0; at < encoded.size(); ++at) {
        // Two characters must follow the "%". For "%C3" high is 12 and low is 3, giving the byte
        // 12 * 16 + 3 = 195.
        if (encoded[at] == '%' && at + 2 < encoded.size()) {
            const int high = hexValue(encoded[at + 1]);
            const int low = hexValue(encoded[at + 2]);
            if (high >= 0 && low >= 0) {
                path.push_back(static_cast<char>(high * 16 + low));
                at += 2;
                continue;
            }
        }
        path.push_back(encoded[at]);
    }
    return path;
}

}  // namespace ov
