// Names that a folder's other users cannot predict, for temporary files made beside a target.
#pragma once

#include <cstddef>
#include <string>

namespace ov {

// `bytes` bytes from the kernel's random source as lower-case hex (twice as many digits).
std::string randomHex(std::size_t bytes);

// A new random (version 4, RFC 4122 variant) UUID in upper-case canonical form,
// "XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX": the form of item IDs and boundaries.
std::string randomUuidString();

}  // namespace ov
