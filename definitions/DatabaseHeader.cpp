/*
 * Converts between the raw bytes at the head of a database container and its colon-separated text
 * line. Bytes are reduced to a line, the line is split into fields, and the version is read from
 * one of them; the rebuild goes the other way, from an info line to a full-size block. Malformed
 * input gives nullopt or version 0.
 */
#include "definitions/DatabaseHeader.h"

#include "definitions/DefsVersionFile.h"
#include "platform/plist/Utf8.h"

#include <algorithm>

namespace ov {

std::optional<std::string> headerLineFromBytes(std::span<const std::uint8_t> bytes)
{
    bytes = bytes.first(std::min(bytes.size(), kDatabaseHeaderSize));
    std::size_t length = bytes.size();
    // Trimming comes before the cut at a zero byte, so spaces in front of zero padding are kept.
    while (length > 0 && (bytes[length - 1] == '\n' || bytes[length - 1] == '\r' || bytes[length - 1] == ' '))
        --length;
    if (length == 0)
        return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), length);
    if (const auto zero = text.find('\0'); zero != std::string_view::npos)
        text = text.substr(0, zero);
    if (!isValidUtf8(text))
        return std::nullopt;
    return std::string(text.substr(0, text.find('\n')));
}

std::optional<std::vector<std::string>> splitDatabaseHeader(std::string_view line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const auto colon = line.find(':', start);
        // Empty fields count: "a::b" gives three, and an empty line gives one.
        fields.emplace_back(line.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        // Stops at the tenth field, so a line full of colons does not build a long vector.
        if (fields.size() > kDatabaseHeaderFieldCount)
            return std::nullopt;
        if (colon == std::string_view::npos)
            break;
        start = colon + 1;
    }
    if (fields.size() != kDatabaseHeaderFieldCount)
        return std::nullopt;
    return fields;
}

std::int64_t databaseVersionOfHeader(std::string_view line)
{
    const auto fields = splitDatabaseHeader(line);
    return fields ? decimalFieldValue((*fields)[kDatabaseHeaderVersionField]) : 0;
}

std::string rebuiltDatabaseHeader(std::string_view infoLine, std::string_view md5Field)
{
    constexpr std::string_view kUnsignedFields = ":X:X:";
    const std::string replacement = ":" + std::string(md5Field) + ":X:";
    std::string header;
    std::size_t start = 0;
    for (auto found = infoLine.find(kUnsignedFields); found != std::string_view::npos;
         found = infoLine.find(kUnsignedFields, start)) {
        // With md5Field "M", "a:X:X:b" becomes "a:M:X:b". The search resumes behind the match, so
        // inserted text is not searched again.
        header.append(infoLine.substr(start, found - start));
        header.append(replacement);
        start = found + kUnsignedFields.size();
    }
    header.append(infoLine.substr(start));
    header.resize(kDatabaseHeaderSize, ' ');
    return header;
}

}  // namespace ov
