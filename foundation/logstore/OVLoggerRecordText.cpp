/*
 * Words the validation message for a required value that is absent.
 */
#include "foundation/logstore/OVLoggerRecordText.h"

#include <fmt/format.h>

namespace ov::logger_text {

std::string missingValueMessage(std::string_view displayName)
{
    return fmt::format("{} is a required value.", displayName);
}

}  // namespace ov::logger_text
