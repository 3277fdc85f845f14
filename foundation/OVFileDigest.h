// Digests of a file's contents, read in 4096-byte chunks so a large file never sits in memory,
// as lowercase hexadecimal text. Symbolic links are followed. Any thread; blocks while it reads,
// so callers keep it off the main queue for large files.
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
    [[nodiscard]] static Expected<std::string> sha1(const std::filesystem::path& file);
    [[nodiscard]] static Expected<std::string> sha512(const std::filesystem::path& file);
};

}  // namespace ov
