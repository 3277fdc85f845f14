// The text form of a moment in the log store's record texts: "YYYY-MM-DD HH:MM:SS +0000" (UTC,
// whole seconds). Pure; any thread.
#pragma once

#include "platform/plist/Value.h"

#include <string>

namespace ov {

std::string dateDescription(const Date& date);

}  // namespace ov
