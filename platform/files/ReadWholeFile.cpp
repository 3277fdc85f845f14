#include "platform/files/ReadWholeFile.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace ov {

Expected<Data> readWholeFile(const std::filesystem::path& path, std::size_t maxBytes)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return failPosix("open " + path.string());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    auto tooLarge = [&] {
        return failPosix(EFBIG, "read " + path.string() + ": larger than " + std::to_string(maxBytes) + " bytes");
    };
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return failPosix("stat " + path.string());
    if (S_ISDIR(info.st_mode))
        return failPosix(EISDIR, "read " + path.string());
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
            return failPosix("read " + path.string());
        }
        if (n == 0)
            break;
        if (data.size() + static_cast<std::size_t>(n) > maxBytes)
            return tooLarge();
        data.insert(data.end(), buffer, buffer + n);
    }
    return data;
}

}  // namespace ov
