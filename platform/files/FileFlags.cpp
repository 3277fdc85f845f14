/*
 * Reads a file's flags, drops two of them and writes the rest back, since the set call replaces
 * the whole word.
 */
#include "platform/files/FileFlags.h"

#include <linux/fs.h>
#include <sys/ioctl.h>

namespace ov {

Expected<void> clearImmutableFlags(int fd)
{
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
        return failPosix("read the file's flags");
    const int cleared = flags & ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
    // Skips a write that would change nothing.
    if (cleared == flags)
        return {};
    if (::ioctl(fd, FS_IOC_SETFLAGS, &cleared) != 0)
        return failPosix("clear the file's immutable flags");
    return {};
}

}  // namespace ov
