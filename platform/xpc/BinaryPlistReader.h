// Reads the objects of a binary property list ("bplist00") in place, after validateBinaryPlist
// has checked its structure: the kind, items and contents of each object by its index, with no
// tree built and nothing copied. Every read is also checked against the bytes, so a list that
// was not validated yields empty values rather than reads out of bounds. Reads integers as
// libplist does (a 16-byte integer is its low 8 bytes). Pure, any thread; the bytes must outlive
// the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ov::xpc {

class BinaryPlistReader {
public:
    enum class Kind { Boolean, Integer, Real, Date, Data, Ascii, Utf16, Array, Dictionary, Other };

    explicit BinaryPlistReader(std::span<const std::uint8_t> bytes);

    std::size_t top() const { return top_; }
    Kind kind(std::size_t object) const;
    // Items of an array or dictionary, bytes of data or ASCII text, UTF-16 code units.
    std::size_t count(std::size_t object) const;
    // The object that an array's `position`th item refers to.
    std::size_t item(std::size_t array, std::size_t position) const;
    // The content of data, ASCII text or UTF-16 text (2 bytes a code unit, big-endian).
    std::span<const std::uint8_t> bytes(std::size_t object) const;
    std::uint64_t integer(std::size_t object) const;
    double real(std::size_t object) const;
    bool boolean(std::size_t object) const;

private:
    struct Extent {
        std::size_t marker = 0;  // position of the marker
        std::size_t content = 0;  // position after the marker and its count
        std::uint64_t count = 0;
    };
    Extent extent(std::size_t object) const;
    std::uint64_t read(std::size_t position, std::size_t width) const;

    std::span<const std::uint8_t> bytes_;
    std::size_t offsetSize_ = 0;
    std::size_t refSize_ = 0;
    std::size_t objectCount_ = 0;
    std::size_t top_ = 0;
    std::size_t table_ = 0;
};

}  // namespace ov::xpc
