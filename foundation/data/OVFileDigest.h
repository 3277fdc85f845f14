// Digests of a file's contents, read in 4096-byte chunks so a large file never sits in memory,
// as lowercase hexadecimal text. The path forms follow symbolic links; the descriptor form reads a
// file its caller opened and checked (a file that anyone may name or swap is opened
// O_NOFOLLOW | O_NONBLOCK and found regular first, so a link or a named pipe is never read). Any
// thread; blocks while it reads, so callers keep it off the main queue.
#pragma once

#include "platform/error/Error.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace ov {

// Error domain of a digest that the crypto library could not compute (file errors are POSIX).
inline constexpr std::string_view kFileDigestErrorDomain = "OVFileDigest";

class OVFileDigest {
public:
    OVFileDigest() = delete;

    static constexpr std::size_t kChunkSize = 4096;

    [[nodiscard]] static Expected<std::string> md5(const std::filesystem::path& file);
    // The MD5 of what `fd` holds from its current offset to its end; the descriptor stays open.
    // `file` names it in errors.
    [[nodiscard]] static Expected<std::string> md5(int fd, const std::filesystem::path& file);
    [[nodiscard]] static Expected<std::string> sha1(const std::filesystem::path& file);
    [[nodiscard]] static Expected<std::string> sha512(const std::filesystem::path& file);
};

}  // namespace ov
