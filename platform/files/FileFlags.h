// The file-attribute flags of Linux file systems (the ones chattr shows) that keep root itself
// from removing or changing a file: immutable and append-only. Any thread.
#pragma once

#include "platform/error/Error.h"

namespace ov {

// Clears the immutable and append-only flags of an open regular file or folder
// (FS_IOC_GETFLAGS, FS_IOC_SETFLAGS; needs CAP_LINUX_IMMUTABLE). A file system that keeps no such
// flags fails with ENOTTY or EOPNOTSUPP; a file without them is left as it is.
[[nodiscard]] Expected<void> clearImmutableFlags(int fd);

}  // namespace ov
