// Names that a folder's other users cannot predict, for temporary files made beside a target.
#pragma once

#include <cstddef>
#include <string>

namespace ov {

// `bytes` bytes from the kernel's random source as lower-case hex (twice as many digits).
std::string randomHex(std::size_t bytes);

}  // namespace ov
