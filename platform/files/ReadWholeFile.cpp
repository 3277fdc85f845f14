/*
 * Reads a file whole through one shared loop, which checks type and size on the opened descriptor
 * rather than on the path. The entry points differ in how the descriptor is had and whether
 * anything but a regular file is refused. A failure partway returns only the error, never the
 * bytes read so far.
 */
#include "platform/files/ReadWholeFile.h"

#include "platform/fd/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace ov {
namespace {

// Reads `fd` to its end. `regularOnly` refuses anything but a regular file, which is what a file
// a user may have swapped has to be (a FIFO or a device never ends or never answers).
Expected<Data> readDescriptor(int fd, std::size_t maxBytes, std::string_view name, bool regularOnly)
{
    const std::string what(name);
    auto tooLarge = [&] {
        return failPosix(EFBIG, "read " + what + ": larger than " + std::to_string(maxBytes) + " bytes");
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return failPosix("stat " + what);
    if (S_ISDIR(info.st_mode))
        return failPosix(EISDIR, "read " + what);
    if (regularOnly && !S_ISREG(info.st_mode))
        return failPosix(EINVAL, "read " + what + ": not a regular file");
    // Refuses an oversized file before any read, and also bounds the reserve below by `maxBytes`.
    if (S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) > maxBytes)
        return tooLarge();

    Data data;
    if (S_ISREG(info.st_mode))
        data.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failPosix("read " + what);
        }
        if (n == 0)
            break;
        // The size from fstat can be outdated or, for a device, say nothing, so every chunk is
        // counted before it is appended. A file of exactly `maxBytes` bytes still passes.
        if (data.size() + static_cast<std::size_t>(n) > maxBytes)
            return tooLarge();
        data.insert(data.end(), buffer, buffer + n);
    }
    return data;
}

}  // namespace

Expected<Data> readWholeFile(const std::filesystem::path& path, std::size_t maxBytes)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return failPosix("open " + path.string());
    return readDescriptor(fd.get(), maxBytes, path.string(), false);
}

Expected<Data> readRegularFileNoFollow(const std::filesystem::path& path, std::size_t maxBytes)
{
    // With O_NONBLOCK, opening a FIFO returns at once even without a writer; readDescriptor then
    // refuses it by type before reading.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return failPosix("open " + path.string());
    return readDescriptor(fd.get(), maxBytes, path.string(), true);
}

Expected<Data> readRegularFileFromDescriptor(int fd, std::size_t maxBytes, std::string_view name)
{
    // The descriptor is borrowed: it stays open, with its offset moved by what was read.
    return readDescriptor(fd, maxBytes, name, true);
}

}  // namespace ov
