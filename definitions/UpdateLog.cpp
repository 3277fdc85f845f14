/*
 * Owns the file descriptor of a text log and writes to it. A descriptor of -1 means closed, and
 * moving, closing and destruction all keep to that, so one object at a time closes a given
 * descriptor. Appending needs a successful open first and otherwise fails with EBADF.
 */
#include "definitions/UpdateLog.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace ov {

constexpr mode_t kUpdateLogMode = 0644;

UpdateLog::UpdateLog(UpdateLog&& other) noexcept : fd_(other.fd_)
{
    other.fd_ = -1;
}

UpdateLog& UpdateLog::operator=(UpdateLog&& other) noexcept
{
    // Without this test a self-move would close the descriptor and lose it.
    if (this != &other) {
        close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

UpdateLog::~UpdateLog()
{
    close();
}

Expected<void> UpdateLog::createIfMissing(const std::filesystem::path& file)
{
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error)
        return fail(Error::posix(error.value(), file.parent_path().string()));
    // With neither O_EXCL nor O_TRUNC an existing file opens and keeps its contents.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kUpdateLogMode);
    if (fd < 0)
        return failPosix(file.string());
    ::close(fd);
    return {};
}

Expected<void> UpdateLog::openForAppending(const std::filesystem::path& file)
{
    // The earlier file is let go first, so a failed open leaves the log closed.
    close();
    fd_ = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kUpdateLogMode);
    if (fd_ < 0)
        return failPosix(file.string());
    return {};
}

Expected<void> UpdateLog::append(std::string_view bytes)
{
    if (fd_ < 0)
        return fail(Error::posix(EBADF, "update log"));
    // A write may take only part: of 100 bytes, 60 taken leave 40 for the next round. On failure
    // the part already written stays in the file.
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return failPosix("update log");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

void UpdateLog::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

}  // namespace ov
