// Private temporary folders: made with mkdtemp, so the name is fresh and the folder has mode
// 0700 and belongs to the caller. Never a fixed name in a shared folder. Any thread.
#pragma once

#include "platform/error/Error.h"

#include <filesystem>
#include <string_view>

namespace ov {

// Makes "<parent>/<prefix>.XXXXXX" and returns its path. `parent` defaults to $TMPDIR when that
// is an absolute path, else /tmp. A prefix that is empty or holds '/' is refused (EINVAL).
[[nodiscard]] Expected<std::filesystem::path> makePrivateTempFolder(std::string_view prefix,
                                                                    const std::filesystem::path& parent = {});

}  // namespace ov
