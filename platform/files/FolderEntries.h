// The names in an open folder, read through a descriptor of its own (the caller's descriptor and
// its position stay untouched). Any thread; never follows anything.
#pragma once

#include "platform/error/Error.h"

#include <string>
#include <vector>

namespace ov {

// The entry names of the folder open at `folder`, without "." and "..", in the order read.
[[nodiscard]] Expected<std::vector<std::string>> folderEntryNames(int folder);

}  // namespace ov
