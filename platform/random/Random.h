// Random bytes from the kernel, and the names and identifiers made of them. Any thread.
//
// randomBytes is the product's one source of randomness. It never fails: getrandom without flags
// waits only until the kernel's pool is first seeded at boot, and a signal that interrupts it is
// retried. Any other failure means a kernel without getrandom (older than 3.17), on which the
// product does not run; it stops the process with an assertion message rather than hand out
// predictable bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace ov {

// Fills `bytes` from the kernel's random source.
void randomBytes(std::span<std::uint8_t> bytes);

// `bytes` random bytes as lower-case hexadecimal (twice as many digits): names that a folder's
// other users cannot predict, for temporary files and folders.
std::string randomHex(std::size_t bytes);

// A new random (version 4, RFC 4122 variant) UUID in upper-case canonical form
// ("8-4-4-4-12" hexadecimal digits).
std::string randomUuidString();

}  // namespace ov
