// A structural check of a binary property list ("bplist00") made before any parser sees it:
// header, trailer, offset table, every reachable object's marker and extent, references in
// range, dictionary keys that are strings, no reference cycles, and bounds on the nesting depth
// and on the number of nodes a parser would build (an object referenced twice counts twice,
// since parsers expand shared objects). Pure function, any thread; reads only the given bytes.
#pragma once

#include "platform/error/Error.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace ov::xpc {

struct BinaryPlistLimits {
    std::size_t maxDepth = 64;
    std::size_t maxNodes = std::size_t{1} << 20;
};

// Succeeds when `bytes` is a binary property list within `limits`. Objects of the kinds the IPC
// encoding never produces (null, fill, UID, set) are refused. Errors: domain "ov.xpc", code 1.
[[nodiscard]] Expected<void> validateBinaryPlist(std::span<const std::uint8_t> bytes, const BinaryPlistLimits& limits);

}  // namespace ov::xpc
