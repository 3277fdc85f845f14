/*
 * Collects the objects of a property list in one flat vector, then turns them into bytes in a
 * single pass. Every typed adder goes through add(), which gives the object the next index and
 * links it into its parent's chain of items. write() walks the vector in that same order, so an
 * object's index doubles as its reference number in the output. An array must therefore be added
 * before its items. Writing leaves the writer unchanged.
 */
#include "platform/xpc/BinaryPlistWriter.h"

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <limits>

namespace ov::xpc {
namespace {

constexpr std::uint8_t kHeader[] = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};

// The bytes a big-endian unsigned field needs for `value`: 1, 2, 4 or 8.
std::uint8_t widthFor(std::uint64_t value)
{
    if (value <= 0xFF)
        return 1;
    if (value <= 0xFFFF)
        return 2;
    if (value <= 0xFFFFFFFF)
        return 4;
    return 8;
}

void putBigEndian(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width)
{
    // Most significant byte first: 0x1234 with width 2 gives 0x12, 0x34. Bits above `width` bytes
    // are dropped unchecked, so callers take the width from widthFor() or pass 8.
    for (std::size_t i = width; i > 0; --i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * (i - 1))));
}

// An integer object: 1, 2, 4 or 8 bytes, and 16 (the high half zero) above INT64_MAX, where the
// format's 8-byte integers are signed.
void putInteger(std::vector<std::uint8_t>& out, std::uint64_t value)
{
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out.push_back(0x14);
        putBigEndian(out, 0, 8);
        putBigEndian(out, value, 8);
        return;
    }
    const std::uint8_t width = widthFor(value);
    // The low nibble holds the width's base-two logarithm, which countr_zero yields because widths
    // are powers of two: 300 takes 2 bytes and becomes 0x11 0x01 0x2C.
    out.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(width)));
    putBigEndian(out, value, width);
}

// A marker with its count: in the low nibble below 15, else as an integer object after it.
void putMarker(std::vector<std::uint8_t>& out, std::uint8_t high, std::size_t count)
{
    if (count < 15) {
        out.push_back(static_cast<std::uint8_t>(high | count));
        return;
    }
    // A nibble of 15 announces the separate count, so 15 itself needs the long form: an ASCII
    // string of 15 bytes starts 0x5F 0x10 0x0F.
    out.push_back(static_cast<std::uint8_t>(high | 0x0F));
    putInteger(out, count);
}

}  // namespace

BinaryPlistWriter::Index BinaryPlistWriter::add(Index parent, Object object)
{
    const auto index = static_cast<Index>(objects_.size());
    objects_.push_back(object);
    if (parent == kNoParent)
        return index;
    assert(parent < objects_.size() && objects_[parent].kind == Kind::Array && "items go into an array");
    // Taken only after the push_back above, which may reallocate objects_ and would leave an
    // earlier reference dangling.
    Object& array = objects_[parent];
    const auto slot = static_cast<std::uint32_t>(items_.size());
    items_.push_back({index, kNoItem});
    // Items added in turn to arrays A, B and A take slots 0, 1 and 2, and A's chain runs 0, 2.
    // Keeping lastItem makes appending constant time.
    if (array.lastItem == kNoItem)
        array.firstItem = slot;
    else
        items_[array.lastItem].next = slot;
    array.lastItem = slot;
    ++array.length;
    return index;
}

BinaryPlistWriter::Index BinaryPlistWriter::addArray(Index parent)
{
    return add(parent, Object{Kind::Array});
}

BinaryPlistWriter::Index BinaryPlistWriter::addAscii(Index parent, std::string_view text)
{
    return add(parent, Object{Kind::Ascii, 0, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

BinaryPlistWriter::Index BinaryPlistWriter::addData(Index parent, std::span<const std::uint8_t> bytes)
{
    return add(parent, Object{Kind::Data, 0, bytes.data(), bytes.size()});
}

BinaryPlistWriter::Index BinaryPlistWriter::addInteger(Index parent, std::uint64_t value)
{
    return add(parent, Object{Kind::Integer, value});
}

BinaryPlistWriter::Index BinaryPlistWriter::addReal(Index parent, double value)
{
    return add(parent, Object{Kind::Real, std::bit_cast<std::uint64_t>(value)});
}

BinaryPlistWriter::Index BinaryPlistWriter::addBoolean(Index parent, bool value)
{
    return add(parent, Object{Kind::Boolean, value ? 1u : 0u});
}

std::vector<std::uint8_t> BinaryPlistWriter::write(std::size_t prefix) const
{
    assert(!objects_.empty() && "a property list has a top object");
    // Sized by the highest index, not the count: 256 objects still fit 1-byte references.
    const std::uint8_t refSize = widthFor(objects_.size() - 1);
    std::size_t estimate = prefix + sizeof kHeader + 32;
    // Ten bytes cover a marker plus a count of up to 9 bytes. This only sizes the reservation; if
    // it falls short, the vector grows.
    for (const Object& object : objects_)
        estimate += 10 + (object.kind == Kind::Array ? object.length * refSize : object.length);
    std::vector<std::uint8_t> out;
    out.reserve(estimate + objects_.size() * 8);
    out.resize(prefix);
    out.insert(out.end(), std::begin(kHeader), std::end(kHeader));
    std::vector<std::uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (const Object& object : objects_) {
        // Offsets count from the header, not from the caller's prefix, so the first object is at 8
        // whatever the prefix.
        offsets.push_back(out.size() - prefix);
        switch (object.kind) {
        case Kind::Boolean: out.push_back(object.number ? 0x09 : 0x08); break;
        case Kind::Integer: putInteger(out, object.number); break;
        case Kind::Real:
            out.push_back(0x23);
            putBigEndian(out, object.number, 8);
            break;
        case Kind::Ascii:
        case Kind::Data:
            putMarker(out, object.kind == Kind::Ascii ? 0x50 : 0x40, object.length);
            out.insert(out.end(), object.bytes, object.bytes + object.length);
            break;
        case Kind::Array:
            putMarker(out, 0xA0, object.length);
            for (std::uint32_t slot = object.firstItem; slot != kNoItem; slot = items_[slot].next)
                putBigEndian(out, items_[slot].object, refSize);
            break;
        }
    }
    // An array holding just `true` puts its objects at 8 and 10, and the table at 11.
    const std::uint64_t tableOffset = out.size() - prefix;
    // Offsets only ascend, so the last one decides the width for all.
    const std::uint8_t offsetSize = widthFor(offsets.empty() ? 0 : offsets.back());
    for (const std::uint64_t offset : offsets)
        putBigEndian(out, offset, offsetSize);
    // Trailer: six unused bytes, the two sizes, then the object count, the top object and the
    // offset table's place, 8 bytes each.
    out.insert(out.end(), 6, 0);
    out.push_back(offsetSize);
    out.push_back(refSize);
    putBigEndian(out, objects_.size(), 8);
    putBigEndian(out, 0, 8);
    putBigEndian(out, tableOffset, 8);
    return out;
}

}  // namespace ov::xpc
