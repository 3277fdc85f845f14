// Extended attributes in the user namespace: every name given here is the part after "user.", and
// listings answer only user attributes, without the prefix. The path forms never follow a symbolic
// link at the path (they act on the link itself, where Linux refuses user attributes); the fd forms
// act on an open file. Any thread; never throws.
//
// Errors: domain kXattrErrorDomain with kNotSupported when the file system (or the kind of file)
// keeps no user attributes, kNoSuchAttribute when the attribute is absent, kTooLarge when a value is
// longer than the caller's limit; other failures are POSIX errors.
#pragma once

#include "platform/error/Error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ov::xattr {

inline constexpr std::string_view kXattrErrorDomain = "ov.xattr";
enum XattrErrorCode : int {
    kNotSupported = 1,
    kNoSuchAttribute = 2,
    kTooLarge = 3,
    kInvalidName = 4,  // empty, or holding a NUL byte
};

inline constexpr std::size_t kDefaultMaxValueSize = 64 * 1024;

[[nodiscard]] Expected<std::vector<std::uint8_t>> get(const std::filesystem::path& path, std::string_view name,
                                                      std::size_t maxSize = kDefaultMaxValueSize);
[[nodiscard]] Expected<void> set(const std::filesystem::path& path, std::string_view name,
                                 std::span<const std::uint8_t> value);
[[nodiscard]] Expected<void> remove(const std::filesystem::path& path, std::string_view name);
[[nodiscard]] Expected<std::vector<std::string>> list(const std::filesystem::path& path);

[[nodiscard]] Expected<std::vector<std::uint8_t>> get(int fd, std::string_view name,
                                                      std::size_t maxSize = kDefaultMaxValueSize);
[[nodiscard]] Expected<void> set(int fd, std::string_view name, std::span<const std::uint8_t> value);
[[nodiscard]] Expected<void> remove(int fd, std::string_view name);
[[nodiscard]] Expected<std::vector<std::string>> list(int fd);

}  // namespace ov::xattr
