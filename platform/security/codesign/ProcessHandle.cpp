/*
 * Ties a pid to one process by holding an open descriptor of its /proc folder. The open step
 * builds the handle first, then reads stat through that descriptor, so the start time it compares
 * and keeps belongs to the process the descriptor stands for. A handle owns its descriptor: a move
 * passes it on and leaves -1 behind, which the destructor and the move assignment take as nothing
 * to close.
 */
#include "platform/security/codesign/ProcessHandle.h"

#include "platform/security/codesign/CodeSignature.h"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <utility>

namespace ov::codesign {

Expected<ProcessHandle> ProcessHandle::open(pid_t pid, std::optional<std::uint64_t> expectedStartTime)
{
    if (pid <= 0)
        return fail(std::string(kCodeSignErrorDomain), static_cast<std::int64_t>(CodeSignErrorCode::ProcessChanged),
                    fmt::format("{} is not a process ID.", pid));
    const std::string folder = fmt::format("/proc/{}", pid);
    int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return fail(std::string(kCodeSignErrorDomain),
                        static_cast<std::int64_t>(CodeSignErrorCode::ProcessChanged),
                        fmt::format("The process {} is gone.", pid));
        return failPosix(fmt::format("opening {}", folder));
    }
    // Owns fd from here on, so the early returns below close it. The start time stays 0 until stat
    // has been read and checked.
    ProcessHandle handle(pid, fd, 0);
    auto stat = handle.readFile("stat", 4096);
    if (!stat)
        return fail(std::string(kCodeSignErrorDomain), static_cast<std::int64_t>(CodeSignErrorCode::ProcessChanged),
                    fmt::format("The process {} is gone: {}", pid, stat.error().reason));
    auto startTime = parseStartTime(*stat);
    if (!startTime)
        return fail(std::string(kCodeSignErrorDomain), static_cast<std::int64_t>(CodeSignErrorCode::ProcessChanged),
                    fmt::format("The start time of the process {} cannot be read.", pid));
    if (expectedStartTime && *expectedStartTime != *startTime)
        return fail(std::string(kCodeSignErrorDomain), static_cast<std::int64_t>(CodeSignErrorCode::ProcessChanged),
                    fmt::format("The process {} is not the one that started at {}.", pid, *expectedStartTime));
    handle.startTime_ = *startTime;
    return handle;
}

// The pid and the start time are copied, so a moved-from handle still reports them, but its reads
// fail on descriptor -1.
ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(other.pid_), fd_(std::exchange(other.fd_, -1)), startTime_(other.startTime_)
{
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept
{
    // Without this test a self-move would close the descriptor and keep its stale number.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        pid_ = other.pid_;
        fd_ = std::exchange(other.fd_, -1);
        startTime_ = other.startTime_;
    }
    return *this;
}

ProcessHandle::~ProcessHandle()
{
    if (fd_ >= 0)
        ::close(fd_);
}

Expected<std::string> ProcessHandle::readFile(const char* name, std::size_t maxBytes) const
{
    // A name whose last part is a symbolic link, such as exe, is refused with ELOOP.
    int fd = ::openat(fd_, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return failPosix(fmt::format("opening /proc/{}/{}", pid_, name));
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // close may set errno itself.
            int saved = errno;
            ::close(fd);
            return failPosix(saved, fmt::format("reading /proc/{}/{}", pid_, name));
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Tested after each append: with a limit of 4096, a file of 4096 bytes passes and one of
        // 4097 fails with EFBIG. No shortened text is returned.
        if (text.size() > maxBytes) {
            ::close(fd);
            return failPosix(EFBIG, fmt::format("reading /proc/{}/{}", pid_, name));
        }
    }
    ::close(fd);
    return text;
}

}  // namespace ov::codesign
