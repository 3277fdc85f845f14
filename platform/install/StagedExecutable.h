// A signed program put in place by root on a caller's behalf. The program and its signature
// "<program>.sig" are read with the caller's own rights (UserIdentity.h: a file the caller may not
// read is not copied) and copied into a fresh folder of mode 0700 inside the destination folder,
// where no one but root can change them; everything checked about the program (its signature, its
// info list) is checked on that copy; then install() renames the copy and its signature over the
// destination's. Nothing at the destination changes before the copy is complete, and a rename
// never crosses a file system. The staging folder is removed with the object.
//
// Any thread but the main queue: staging waits for a child process acting as the caller.
#pragma once

#include "platform/error/Error.h"
#include "platform/session/UserIdentity.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace ov::install {

// The largest program staged.
inline constexpr std::uint64_t kMaxStagedProgramBytes = std::uint64_t{512} * 1024 * 1024;

// Copies the regular file `source`, opened as `user` with `openFlags` (O_NOFOLLOW among them, or
// not), into the new file `to` (O_EXCL | O_NOFOLLOW, the caller's, mode 0600), at most `limit`
// bytes (EFBIG beyond), flushed to disk. What the copy's checks find is what is used.
[[nodiscard]] Expected<void> copyAsUser(const UserIdentity& user, const std::filesystem::path& source,
                                        const std::filesystem::path& to, std::uint64_t limit, int openFlags);

class StagedExecutable {
public:
    // Copies `source` and "<source>.sig", both regular files opened as `user` (a symbolic link
    // at the signature is not followed), into a new folder in `destinationFolder` (which must
    // exist); the copies are root's, mode 0600, flushed to disk. The copy keeps the source's file
    // name. A program without a signature is staged unsigned, for its check to refuse.
    [[nodiscard]] static Expected<StagedExecutable> stage(const UserIdentity& user, const std::filesystem::path& source,
                                                          const std::filesystem::path& destinationFolder);

    StagedExecutable(StagedExecutable&& other) noexcept;
    StagedExecutable& operator=(StagedExecutable&&) = delete;
    StagedExecutable(const StagedExecutable&) = delete;
    ~StagedExecutable();

    // The copy of the program, for its checks.
    const std::filesystem::path& program() const { return program_; }

    // Gives the copy owner root, group root and `mode`, then renames its signature over
    // "<destinationFolder>/<name>.sig" and the copy over "<destinationFolder>/<name>". Once.
    [[nodiscard]] Expected<void> install(std::string_view name, mode_t mode);

private:
    StagedExecutable(std::filesystem::path folder, std::filesystem::path destination, std::filesystem::path program)
        : folder_(std::move(folder)), destination_(std::move(destination)), program_(std::move(program))
    {
    }

    std::filesystem::path folder_;
    std::filesystem::path destination_;
    std::filesystem::path program_;
};

}  // namespace ov::install
