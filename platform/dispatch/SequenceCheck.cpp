#include "platform/dispatch/SequenceCheck.h"

#include "platform/dispatch/Dispatch.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace ov::dispatch {

void checkOnMainQueue(const char* function)
{
    if (isMainThread())
        return;
    // A broken invariant: the message goes straight to standard error before the process stops.
    constexpr std::string_view prefix = "Assertion failed: ";
    constexpr std::string_view suffix = " runs off the main queue\n";
    (void)!::write(STDERR_FILENO, prefix.data(), prefix.size());
    (void)!::write(STDERR_FILENO, function, std::strlen(function));
    (void)!::write(STDERR_FILENO, suffix.data(), suffix.size());
    std::abort();
}

}  // namespace ov::dispatch
