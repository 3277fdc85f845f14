/*
 * Decides whether a binary property list can be read as a tree within the given limits. run()
 * checks the trailer and records the layout, then walk() follows references from the top object
 * and calls parse() on each object it reaches before using it. Objects that nothing refers to are
 * not examined. The order matters: the later steps index the table and the bytes without bounds
 * checks of their own, relying on what earlier steps established.
 */
#include "platform/xpc/BinaryPlistValidator.h"

#include "platform/xpc/XpcError.h"

#include <fmt/format.h>

#include <cstring>
#include <vector>

namespace ov::xpc {
namespace {

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kTrailerSize = 32;

// Does no bounds check, so callers must have shown that width bytes exist. Widths above 8 would
// push the first bytes out of the result.
std::uint64_t readBigEndian(const std::uint8_t* bytes, std::size_t width)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

std::unexpected<ov::Error> bad(std::string reason)
{
    return failXpc(XpcErrorCode::BadFrame, "malformed binary property list: " + reason);
}

// What the walk needs of one object once its marker and extent are checked.
struct ObjectInfo {
    // Lets an object that is referred to many times be checked once.
    bool parsed = false;
    bool isString = false;
    // True while the object has a frame on the path in walk().
    bool onPath = false;
    std::size_t refsAt = 0;    // offset of the first reference (containers)
    std::size_t refCount = 0;  // references that follow (2n for a dictionary)
    bool isDictionary = false;
};

class Validator {
public:
    Validator(std::span<const std::uint8_t> bytes, const BinaryPlistLimits& limits) : bytes_(bytes), limits_(limits) {}

    Expected<void> run()
    {
        if (bytes_.size() < kHeaderSize + kTrailerSize)
            return bad("shorter than header and trailer");
        if (std::memcmp(bytes_.data(), "bplist00", kHeaderSize) != 0)
            return bad("no bplist00 header");
        const std::uint8_t* trailer = bytes_.data() + bytes_.size() - kTrailerSize;
        offsetSize_ = trailer[6];
        refSize_ = trailer[7];
        const std::uint64_t objectCount = readBigEndian(trailer + 8, 8);
        const std::uint64_t topObject = readBigEndian(trailer + 16, 8);
        const std::uint64_t tableOffset = readBigEndian(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
            return bad("offset or reference size out of range");
        // The layout is header, objects, offset table, trailer. The size check above keeps this
        // subtraction from wrapping.
        const std::size_t tableLimit = bytes_.size() - kTrailerSize;
        if (tableOffset < kHeaderSize || tableOffset > tableLimit)
            return bad("offset table outside the data");
        // An empty list is refused because there must be a top object. The division keeps a huge
        // count from overflowing, and it also bounds the allocation below to one ObjectInfo per
        // byte of the table at most.
        if (objectCount == 0 || objectCount > (tableLimit - tableOffset) / offsetSize_)
            return bad("object count does not fit the offset table");
        if (topObject >= objectCount)
            return bad("top object out of range");
        // The table starts where the objects end, so no object may reach into it.
        objectsEnd_ = static_cast<std::size_t>(tableOffset);
        objectCount_ = static_cast<std::size_t>(objectCount);
        table_ = bytes_.data() + tableOffset;
        objects_.assign(objectCount_, ObjectInfo{});
        return walk(static_cast<std::size_t>(topObject));
    }

private:
    // The index must be below objectCount_. The returned offset is raw: parse() is what checks
    // that it lies among the objects.
    std::size_t offsetOf(std::size_t index) const
    {
        return static_cast<std::size_t>(readBigEndian(table_ + index * offsetSize_, offsetSize_));
    }

    // Reads the element count of a data, string or container object whose marker is at
    // `position`; `position` moves past the marker and the count.
    Expected<std::uint64_t> readCount(std::size_t& position, std::uint8_t low)
    {
        ++position;
        if (low != 0x0F)
            return low;
        if (position >= objectsEnd_)
            return bad("count runs past the objects");
        const std::uint8_t marker = bytes_[position];
        if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3)
            return bad("count is not an integer of 1 to 8 bytes");
        // For 5F 11 01 00 the width is 2 and the count 256, and position ends 4 bytes after the
        // first marker.
        const std::size_t width = std::size_t{1} << (marker & 0x0F);
        ++position;
        if (objectsEnd_ - position < width)
            return bad("count runs past the objects");
        const std::uint64_t count = readBigEndian(bytes_.data() + position, width);
        position += width;
        return count;
    }

    // Compares by division because count times unit could overflow: with 10 bytes left and a unit
    // of 2, a count of 6 exceeds 5 and fails. Position must not lie past objectsEnd_, or the
    // subtraction would wrap.
    Expected<void> need(std::size_t position, std::uint64_t count, std::uint64_t unit)
    {
        const std::uint64_t available = objectsEnd_ - position;
        if (count > available / unit)
            return bad("object runs past the objects");
        return {};
    }

    Expected<void> parse(std::size_t index)
    {
        ObjectInfo& info = objects_[index];
        if (info.parsed)
            return {};
        std::size_t position = offsetOf(index);
        if (position < kHeaderSize || position >= objectsEnd_)
            return bad(fmt::format("object {} offset out of range", index));
        const std::uint8_t marker = bytes_[position];
        const std::uint8_t high = marker >> 4;
        const std::uint8_t low = marker & 0x0F;
        switch (high) {
        case 0x0:
            if (low != 0x8 && low != 0x9)
                return bad(fmt::format("unsupported marker {:#04x}", marker));
            break;
        case 0x1:
            if (low > 4)
                return bad("integer wider than 16 bytes");
            // The low half is a power of two: marker 0x13 needs 8 bytes after it.
            OV_TRY(need(position + 1, std::uint64_t{1} << low, 1));
            break;
        case 0x2:
            if (low != 2 && low != 3)
                return bad("real that is neither 4 nor 8 bytes");
            OV_TRY(need(position + 1, std::uint64_t{1} << low, 1));
            break;
        case 0x3:
            if (low != 3)
                return bad("date that is not 8 bytes");
            OV_TRY(need(position + 1, 8, 1));
            break;
        case 0x4:
        case 0x5:
        case 0x6: {
            OV_TRY_ASSIGN(count, readCount(position, low));
            OV_TRY(need(position, count, high == 0x6 ? 2 : 1));
            // Both ASCII and UTF-16 text may serve as dictionary keys; data may not.
            info.isString = high != 0x4;
            break;
        }
        case 0xA:
        case 0xD: {
            OV_TRY_ASSIGN(count, readCount(position, low));
            const std::uint64_t refs = high == 0xD ? count * 2 : count;
            // Without this test a count of 2^63 would double to 0 and pass the size check as an
            // empty dictionary. The largest count let through, 2^62, doubles to 2^63, which still
            // fits.
            if (high == 0xD && count > (std::uint64_t{1} << 62))
                return bad("dictionary count out of range");
            OV_TRY(need(position, refs, refSize_));
            info.refsAt = position;
            info.refCount = static_cast<std::size_t>(refs);
            info.isDictionary = high == 0xD;
            break;
        }
        default:
            return bad(fmt::format("unsupported marker {:#04x}", marker));
        }
        info.parsed = true;
        return {};
    }

    // The position is in bounds because parse() checked room for all refCount references. The
    // value is compared in 64 bits before it is narrowed.
    Expected<std::size_t> reference(const ObjectInfo& container, std::size_t i) const
    {
        const std::uint64_t ref = readBigEndian(bytes_.data() + container.refsAt + i * refSize_, refSize_);
        if (ref >= objectCount_)
            return bad("reference out of range");
        return static_cast<std::size_t>(ref);
    }

    // Depth-first over the tree a parser would build, without recursion. A reference to an
    // object on the current path is a cycle.
    Expected<void> walk(std::size_t top)
    {
        struct Frame {
            std::size_t index;
            std::size_t next;
        };
        std::vector<Frame> path;
        std::size_t nodes = 1;
        OV_TRY(parse(top));
        if (!isContainer(top))
            return {};
        objects_[top].onPath = true;
        path.push_back({top, 0});
        while (!path.empty()) {
            // This reference into path dies at the push_back below, so it must not be used after
            // that. References into objects_ stay valid, as that vector is not resized during the
            // walk.
            Frame& frame = path.back();
            const ObjectInfo& container = objects_[frame.index];
            if (frame.next == container.refCount) {
                // Once left, the object may appear again under a sibling without counting as a
                // cycle.
                objects_[frame.index].onPath = false;
                path.pop_back();
                continue;
            }
            // Advanced before any child is pushed, so the container resumes at its next reference.
            const std::size_t position = frame.next++;
            OV_TRY_ASSIGN(child, reference(container, position));
            // Counts visits, not distinct objects, since a shared container is walked again at
            // each reference. Arrays nested 20 deep, each naming the next twice, reach the
            // innermost one 2^19 times; this limit stops such growth.
            if (++nodes > limits_.maxNodes)
                return bad(fmt::format("more than {} nodes", limits_.maxNodes));
            OV_TRY(parse(child));
            ObjectInfo& info = objects_[child];
            // Keys come first, then values: with 2 pairs there are 4 references, and positions 0
            // and 1 are keys.
            const bool isKey = container.isDictionary && position < container.refCount / 2;
            if (isKey && !info.isString)
                return bad("dictionary key that is not a string");
            if (!isContainer(child))
                continue;
            if (info.onPath)
                return bad("reference cycle");
            // The path holds the open containers. With a limit of 2, an array inside the top array
            // passes and a third level fails.
            if (path.size() + 1 > limits_.maxDepth)
                return bad(fmt::format("nested deeper than {}", limits_.maxDepth));
            info.onPath = true;
            path.push_back({child, 0});
        }
        return {};
    }

    // Reads the marker unchecked, so parse() must have succeeded for this index first.
    bool isContainer(std::size_t index) const
    {
        const std::uint8_t high = bytes_[offsetOf(index)] >> 4;
        return high == 0xA || high == 0xD;
    }

    std::span<const std::uint8_t> bytes_;
    BinaryPlistLimits limits_;
    std::size_t offsetSize_ = 0;
    std::size_t refSize_ = 0;
    std::size_t objectsEnd_ = 0;
    std::size_t objectCount_ = 0;
    const std::uint8_t* table_ = nullptr;
    std::vector<ObjectInfo> objects_;
};

}  // namespace

// The bytes are read just during the call and no result is kept, so the caller must leave them
// unchanged between this check and their use.
Expected<void> validateBinaryPlist(std::span<const std::uint8_t> bytes, const BinaryPlistLimits& limits)
{
    return Validator(bytes, limits).run();
}

}  // namespace ov::xpc
