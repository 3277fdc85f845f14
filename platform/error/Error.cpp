/*
 * Builds and prints error records; both failPosix forms go through Error::posix, so they share one
 * domain and sentence shape.
 */
#include "platform/error/Error.h"

#include <cerrno>
#include <cstring>

namespace ov {

Error Error::posix(int errnum, std::string_view context)
{
    std::string reason(context);
    reason += ": ";
    reason += std::strerror(errnum);
    return Error{std::string(kPosixErrorDomain), errnum, std::move(reason)};
}

std::string Error::description() const
{
    return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + reason + "\"";
}

std::unexpected<Error> failPosix(std::string_view context)
{
    // Reads errno only now, so nothing that may change it should run after the failing call.
    return failPosix(errno, context);
}

std::unexpected<Error> failPosix(int errnum, std::string_view context)
{
    return std::unexpected<Error>(Error::posix(errnum, context));
}

}  // namespace ov
