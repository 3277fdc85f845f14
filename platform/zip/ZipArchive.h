// Reading a ZIP archive in-process with libzip, member by member. Opening lists every member
// with its kind (from the Unix mode the archive records: a regular file, a folder, or anything
// else, such as a symbolic link) and refuses an archive whose members are too many or whose names
// repeat. A member is extracted into a file that extract() creates with O_CREAT | O_EXCL |
// O_NOFOLLOW in a folder the caller opened, read to its end within a size limit (so a CRC or
// inflate error, like a wrong password of the traditional encryption, which checks a password on
// one byte only, is always seen) and flushed to disk. Which members are taken and where they go is
// the caller's rule; this layer never builds a path from a member's name. Never logs. One thread
// at a time per archive.
#pragma once

#include "platform/error/Error.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace ov::zip {

inline constexpr std::string_view kZipErrorDomain = "ov.zip";

enum class ZipErrorKind : std::int64_t {
    CannotOpen = 1,       // not a ZIP archive, damaged, or unreadable
    WrongPassword = 2,    // the password does not open a member
    DamagedMember = 3,    // a CRC, inflate or read error inside a member
    DuplicateMember = 4,  // two members of the same name
    TooLarge = 5,         // a member, the total, or the number of members beyond its limit
    CannotWrite = 6,      // the extracted file could not be made or written
    TimedOut = 7,         // the deadline passed during an extraction
};

struct ZipMember {
    enum class Kind { File, Folder, Other };
    std::uint64_t index = 0;
    std::string name;    // as the archive stores it
    Kind kind = Kind::File;
    std::uint64_t size = 0;  // the uncompressed size the archive declares
    mode_t permissions = 0;  // the recorded permission bits (07777), 0 when none are recorded
};

class ZipArchive {
public:
    // Opens the archive at `fd` (read from its start; the descriptor stays the caller's) with
    // `password` for encrypted members (empty: none).
    [[nodiscard]] static Expected<ZipArchive> open(int fd, std::string_view password, std::uint64_t maximumMembers);

    ZipArchive(ZipArchive&&) noexcept;
    ZipArchive& operator=(ZipArchive&&) noexcept;
    ~ZipArchive();

    const std::vector<ZipMember>& members() const { return members_; }

    // Writes the member into a new file `fileName` (a single name) in the folder open at
    // `folderFd`, mode 0600; at most `limit` bytes. Returns the bytes written. Past `deadline`
    // the extraction stops with TimedOut. A failed extraction may leave the partial file.
    [[nodiscard]] Expected<std::uint64_t> extract(const ZipMember& member, int folderFd, const std::string& fileName,
                                                  std::uint64_t limit,
                                                  std::optional<std::chrono::steady_clock::time_point> deadline = {});

private:
    struct Close {
        void operator()(::zip* archive) const;
    };
    ZipArchive(std::unique_ptr<::zip, Close> archive, std::vector<ZipMember> members)
        : archive_(std::move(archive)), members_(std::move(members))
    {
    }

    std::unique_ptr<::zip, Close> archive_;
    std::vector<ZipMember> members_;
};

// A member name fit for a report line: valid UTF-8, control characters as "?".
std::string shownName(std::string_view name);

}  // namespace ov::zip
