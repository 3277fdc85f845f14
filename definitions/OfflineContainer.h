// Reads the offline definitions container: a ZIP archive whose members are protected with the
// ZIP format's traditional password encryption, opened in-process with libzip through
// platform/zip (the password never reaches a command line or a log).
//
// Extraction is member by member into a folder the caller made: only the expected top-level names,
// regular files only, each within a size limit, each written with O_CREAT | O_EXCL | O_NOFOLLOW
// below that folder and nowhere else. A member with another name, a path, a link or a folder is
// not extracted and is reported as skipped. Traditional encryption checks a password on one byte
// only, so every extracted member is read to its end: a CRC or inflate error, like a wrong
// password, means the container cannot be extracted. Duplicate member names refuse the container.
// Never logs. Any thread.
#pragma once

#include "platform/error/Error.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ov {

inline constexpr std::string_view kContainerErrorDomain = "Orvanta.Container";

// Codes of kContainerErrorDomain.
enum class ContainerErrorKind : std::int64_t {
    CannotOpen = 1,        // not a ZIP archive, damaged, or unreadable
    WrongPassword = 2,     // the password does not open a member
    DamagedMember = 3,     // a CRC, inflate or read error inside a member
    DuplicateMember = 4,   // two members of the same name
    TooLarge = 5,          // a member, the total, or the number of members beyond its limit
    CannotWrite = 6,       // the extracted file could not be made or written
};

struct ContainerLimits {
    std::uint64_t maximumMemberBytes = std::uint64_t{2} << 30;   // 2 GiB
    std::uint64_t maximumTotalBytes = std::uint64_t{4} << 30;    // 4 GiB
    std::uint64_t maximumMembers = 4096;
};

struct ContainerExtraction {
    std::vector<std::string> extracted;  // names written into the folder, in archive order
    std::vector<std::string> skipped;    // "<member name>: <why>", names shown safely
};

// Extracts from the archive open at `fd` (read from its start; the descriptor stays the caller's).
[[nodiscard]] Expected<ContainerExtraction> extractContainer(int fd, std::string_view password,
                                                             const std::filesystem::path& folder,
                                                             std::span<const std::string_view> expectedNames,
                                                             const ContainerLimits& limits = {});

}  // namespace ov
