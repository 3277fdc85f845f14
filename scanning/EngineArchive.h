// The engine archive: the engine installation as the build lays it out (EngineInstallation.h),
// with the engine daemon's unit file in it, as a ZIP archive whose members all lie in one
// top-level folder named as the installation's folder ("Orvanta3/bin/clamscan", …), and its
// detached signature beside it ("<archive>.signature", OVSignatureVerifier.h).
//
// Extraction is in-process (platform/zip) into a folder the caller made and no one else can
// write: every member is checked before anything is written, and the archive is refused when one
// is not a relative path of plain names inside the top-level folder (an absolute name, "..", ".",
// an empty component), is neither a regular file nor a folder (a link, a device), or the members'
// sizes or count pass their limits. Files are written with O_EXCL | O_NOFOLLOW through folder
// descriptors, with the permission bits the archive records (never set-user-ID, set-group-ID or
// sticky); folders the archive does not list are made 0755. Never logs. Any thread but the main
// queue: it reads and writes files.
#pragma once

#include "platform/error/Error.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace ov {

// The archive as the product ships it, and the suffix of its detached signature.
inline constexpr std::string_view kEngineArchiveFileName = "Orvanta_Scanning_Engine.zip";
inline constexpr std::string_view kEngineArchiveSignatureSuffix = ".signature";

inline constexpr std::string_view kEngineArchiveErrorDomain = "Orvanta.EngineArchive";
enum class EngineArchiveErrorKind : std::int64_t {
    RefusedMember = 1,  // a member that is not a plain file or folder inside the top-level folder
    CannotWrite = 2,    // a folder could not be made
};

struct EngineArchiveLimits {
    std::uint64_t maximumMemberBytes = std::uint64_t{256} << 20;  // 256 MiB
    std::uint64_t maximumTotalBytes = std::uint64_t{1} << 30;     // 1 GiB
    std::uint64_t maximumMembers = 4096;
};

// "<archive>.signature".
std::filesystem::path engineArchiveSignaturePath(const std::filesystem::path& archive);

// Extracts the archive open at `fd` (the descriptor stays the caller's) into `folder`, where it
// makes `topFolder` and everything below it. Failures are this domain's, or platform/zip's (its
// TimedOut once `deadline` has passed); what was written before a failure stays for the caller to
// remove.
[[nodiscard]] Expected<void> extractEngineArchive(int fd, const std::filesystem::path& folder,
                                                  std::string_view topFolder,
                                                  std::optional<std::chrono::steady_clock::time_point> deadline = {},
                                                  const EngineArchiveLimits& limits = {});

}  // namespace ov
