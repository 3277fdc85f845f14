// An executable's info list: the XML property-list dictionary (CFBundleIdentifier, CFBundleName,
// CFBundleVersion, CFBundleShortVersionString, OrvantaVersionAndBuild, ...) that ov_add_executable
// links into the ELF section ".orvanta.info". Reading another program's list parses the ELF
// section headers of its file with every offset and size checked against the file, so a hostile
// or damaged file gives an error, never a crash or a huge allocation. Any thread.
// Error domain "ov.bundle".
#pragma once

#include "platform/error/Error.h"
#include "platform/plist/Value.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace ov {

inline constexpr std::string_view kInfoListSection = ".orvanta.info";
inline constexpr std::string_view kBundleErrorDomain = "ov.bundle";
// The largest info list read from a file.
inline constexpr std::size_t kMaxInfoListBytes = 1024 * 1024;

enum class InfoListErrorCode : std::int64_t {
    NotElf = 1,        // not an ELF file, or not a 64-bit one of this machine's byte order
    MalformedElf = 2,  // headers that do not fit in the file (truncated or damaged)
    NoInfoList = 3,    // no ".orvanta.info" section
    TooLarge = 4,      // the section is larger than kMaxInfoListBytes
    BadInfoList = 5,   // the section is not a property list with a dictionary at its root
};

// Reads the info list of the executable file at `executable` (for another process:
// "/proc/<pid>/exe").
[[nodiscard]] Expected<Dictionary> readInfoList(const std::filesystem::path& executable);
// The same from an open descriptor of the file; reads with pread, so the file offset is unchanged.
[[nodiscard]] Expected<Dictionary> readInfoListFromFd(int fd);

// The integer value of a build text: optional leading blanks, an optional sign and the digits
// that follow (clamped to the int range); 0 when there are none ("", "abc").
int buildNumberOf(std::string_view build);

// The running program's own list, taken once from its memory (the section is loaded with the
// program). Empty for a program not built with ov_add_executable, such as a test program.
const Dictionary& mainInfoList();

}  // namespace ov
