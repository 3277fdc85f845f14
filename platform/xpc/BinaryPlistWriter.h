// Writes a binary property list ("bplist00") of the kinds the IPC encoding uses: arrays, ASCII
// strings, data, integers (64 bits, written as libplist writes them: values above INT64_MAX as
// 16-byte integers), reals and booleans. Objects are numbered in the order they are added, the
// first one is the top object, and nothing is shared, so the bytes are what a general writer
// would produce without its uniquing pass (the memory and time a general writer spends on a
// small message). Strings and data are kept by reference until write(): their bytes must stay
// valid until then. Pure, any thread; one instance per message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ov::xpc {

class BinaryPlistWriter {
public:
    using Index = std::uint32_t;
    static constexpr Index kNoParent = ~Index{0};

    // Each adds one object and appends it to `parent`'s items (an array added earlier, or
    // kNoParent for the top object); returns the new object's index.
    Index addArray(Index parent);
    Index addAscii(Index parent, std::string_view text);
    Index addData(Index parent, std::span<const std::uint8_t> bytes);
    Index addInteger(Index parent, std::uint64_t value);
    Index addReal(Index parent, double value);
    Index addBoolean(Index parent, bool value);

    // The whole property list, written after `prefix` bytes left for the caller (a frame header).
    std::vector<std::uint8_t> write(std::size_t prefix) const;

private:
    enum class Kind : std::uint8_t { Array, Ascii, Data, Integer, Real, Boolean };
    static constexpr std::uint32_t kNoItem = ~std::uint32_t{0};
    struct Object {
        Kind kind;
        std::uint64_t number = 0;  // integer, boolean, or a real's bits
        const std::uint8_t* bytes = nullptr;
        std::size_t length = 0;  // bytes, or an array's item count
        // An array's items, chained through items_ in the order added (arrays fill up interleaved).
        std::uint32_t firstItem = kNoItem;
        std::uint32_t lastItem = kNoItem;
    };
    struct Item {
        Index object;
        std::uint32_t next;
    };
    Index add(Index parent, Object object);

    std::vector<Object> objects_;
    std::vector<Item> items_;
};

}  // namespace ov::xpc
