// A property-list value as readable text on one line, in the style of a dictionary's description:
// {key = value; …} for dictionaries, (a, b) for arrays, texts quoted when they hold anything but
// letters, digits, "_", "." and "/", dates in the listings' form, data as <hex>. Pure; any thread.
#pragma once

#include "platform/plist/Value.h"

#include <string>

namespace ov::cli {

std::string valueText(const Value& value);

}  // namespace ov::cli
