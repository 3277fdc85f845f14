/*
 * Finds an object by its index in two steps: the offset table gives the position of its marker
 * byte, and the marker gives its type and size. The constructor takes the table's place and entry
 * widths from the trailer; extent() does the lookup for the public accessors, which then read the
 * contents. An objectCount_ of 0 makes every lookup fail, which is how an unusable trailer is
 * represented.
 */
#include "platform/xpc/BinaryPlistReader.h"

#include <bit>
#include <cstring>

namespace ov::xpc {
namespace {

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kTrailerSize = 32;

}  // namespace

// The early returns leave objectCount_ at 0. The widths are checked before offsetSize_ is used as
// a divisor below.
BinaryPlistReader::BinaryPlistReader(std::span<const std::uint8_t> bytes) : bytes_(bytes)
{
    if (bytes_.size() < kHeaderSize + kTrailerSize)
        return;
    const std::size_t trailer = bytes_.size() - kTrailerSize;
    offsetSize_ = bytes_[trailer + 6];
    refSize_ = bytes_[trailer + 7];
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
        return;
    objectCount_ = static_cast<std::size_t>(read(trailer + 8, 8));
    top_ = static_cast<std::size_t>(read(trailer + 16, 8));
    table_ = static_cast<std::size_t>(read(trailer + 24, 8));
    // Dividing avoids the overflow that multiplying a huge count could cause. With the table at
    // 50, the trailer at 60 and 2-byte offsets, at most 5 objects fit.
    if (table_ > trailer || objectCount_ > (trailer - table_) / offsetSize_)
        objectCount_ = 0;
}

// Big-endian: the bytes 01 02 give 258. Out of range gives 0, which looks the same as a stored
// zero. Position is tested first so that the subtraction cannot wrap.
std::uint64_t BinaryPlistReader::read(std::size_t position, std::size_t width) const
{
    if (position > bytes_.size() || bytes_.size() - position < width)
        return 0;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value = (value << 8) | bytes_[position + i];
    return value;
}

// A marker of 0 means no such object; it cannot be a real position, because the first 8 bytes are
// the header.
BinaryPlistReader::Extent BinaryPlistReader::extent(std::size_t object) const
{
    Extent result;
    if (object >= objectCount_)
        return result;
    result.marker = static_cast<std::size_t>(read(table_ + object * offsetSize_, offsetSize_));
    if (result.marker < kHeaderSize || result.marker >= table_) {
        result.marker = 0;
        return result;
    }
    const std::uint8_t marker = bytes_[result.marker];
    result.content = result.marker + 1;
    const std::uint8_t high = marker >> 4;
    // Just these types keep a count in the low half of the marker; for the others count stays 0.
    if (high != 0x4 && high != 0x5 && high != 0x6 && high != 0xA && high != 0xD)
        return result;
    result.count = marker & 0x0F;
    if (result.count != 0x0F)
        return result;
    // The count follows as an integer object.
    if (result.content >= table_) {
        result.count = 0;
        return result;
    }
    // The mask limits the width to 1, 2, 4 or 8 bytes. For 5F 10 14 the width is 1, the count 20,
    // and content ends up 3 bytes after the marker.
    const std::size_t width = std::size_t{1} << (bytes_[result.content] & 0x03);
    result.count = read(result.content + 1, width);
    result.content += 1 + width;
    return result;
}

BinaryPlistReader::Kind BinaryPlistReader::kind(std::size_t object) const
{
    const Extent at = extent(object);
    if (at.marker == 0)
        return Kind::Other;
    const std::uint8_t marker = bytes_[at.marker];
    switch (marker >> 4) {
    case 0x0: return marker == 0x08 || marker == 0x09 ? Kind::Boolean : Kind::Other;
    case 0x1: return Kind::Integer;
    case 0x2: return Kind::Real;
    case 0x3: return Kind::Date;
    case 0x4: return Kind::Data;
    case 0x5: return Kind::Ascii;
    case 0x6: return Kind::Utf16;
    case 0xA: return Kind::Array;
    case 0xD: return Kind::Dictionary;
    default: return Kind::Other;
    }
}

// For a dictionary this is the number of pairs, although twice as many references follow.
std::size_t BinaryPlistReader::count(std::size_t object) const
{
    return static_cast<std::size_t>(extent(object).count);
}

// Returns objectCount_ when there is no such item; passed on to kind() or count(), that index
// fails the lookup and gives Other or 0. Check for an array first, as strings and data have counts
// too.
std::size_t BinaryPlistReader::item(std::size_t array, std::size_t position) const
{
    const Extent at = extent(array);
    if (at.marker == 0 || position >= at.count)
        return objectCount_;  // no object
    const std::uint64_t ref = read(at.content + position * refSize_, refSize_);
    return ref < objectCount_ ? static_cast<std::size_t>(ref) : objectCount_;
}

std::span<const std::uint8_t> BinaryPlistReader::bytes(std::size_t object) const
{
    const Extent at = extent(object);
    if (at.marker == 0)
        return {};
    const std::uint8_t high = bytes_[at.marker] >> 4;
    if (high != 0x4 && high != 0x5 && high != 0x6)
        return {};
    // UTF-16 counts code units, so 5 units are 10 bytes.
    const std::uint64_t length = high == 0x6 ? at.count * 2 : at.count;
    if (at.content > table_ || length > table_ - at.content)
        return {};
    return bytes_.subspan(at.content, static_cast<std::size_t>(length));
}

std::uint64_t BinaryPlistReader::integer(std::size_t object) const
{
    const Extent at = extent(object);
    if (at.marker == 0 || bytes_[at.marker] >> 4 != 0x1)
        return 0;
    const std::size_t width = std::size_t{1} << (bytes_[at.marker] & 0x0F);
    // The high 8 bytes are skipped: 1 for the marker plus 8 makes 9.
    if (width == 16)
        return read(at.marker + 9, 8);
    return width <= 8 ? read(at.marker + 1, width) : 0;
}

double BinaryPlistReader::real(std::size_t object) const
{
    const Extent at = extent(object);
    if (at.marker == 0 || bytes_[at.marker] >> 4 != 0x2)
        return 0;
    const std::uint8_t size = bytes_[at.marker] & 0x0F;
    // The low half is the power of two of the size: 2 means a 4-byte float, 3 an 8-byte double.
    if (size == 2)
        return std::bit_cast<float>(static_cast<std::uint32_t>(read(at.marker + 1, 4)));
    if (size == 3)
        return std::bit_cast<double>(read(at.marker + 1, 8));
    return 0;
}

// False, another type and a missing object all answer false; kind() tells them apart.
bool BinaryPlistReader::boolean(std::size_t object) const
{
    const Extent at = extent(object);
    return at.marker != 0 && bytes_[at.marker] == 0x09;
}

}  // namespace ov::xpc
