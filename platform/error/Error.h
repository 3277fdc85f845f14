// The error record of the whole system: a domain, a small integer code and the "Error reason"
// sentence. It is what every fallible function returns through std::expected and exactly what
// crosses the IPC layer. Plain value type; usable on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace ov {

// The user-info key under which the sentence travels.
inline constexpr std::string_view kErrorReasonKey = "Error reason";
// Domain for failures of a system call; the code is the errno value.
inline constexpr std::string_view kPosixErrorDomain = "NSPOSIXErrorDomain";

struct Error {
    std::string domain;
    std::int64_t code = 0;
    std::string reason;

    friend bool operator==(const Error&, const Error&) = default;

    // A system call failure: domain NSPOSIXErrorDomain, code errnum, reason "<context>: <strerror>".
    static Error posix(int errnum, std::string_view context);

    // The whole error as log lines show it: Error Domain=<domain> Code=<code> "<reason>".
    std::string description() const;
};

template <class T>
using Expected = std::expected<T, Error>;

// The failure value of a function returning Expected<T>.
inline std::unexpected<Error> fail(std::string domain, std::int64_t code, std::string reason)
{
    return std::unexpected<Error>(Error{std::move(domain), code, std::move(reason)});
}

inline std::unexpected<Error> fail(Error error)
{
    return std::unexpected<Error>(std::move(error));
}

// The failure of a system call, from errno as it stands when called.
std::unexpected<Error> failPosix(std::string_view context);
std::unexpected<Error> failPosix(int errnum, std::string_view context);

}  // namespace ov

// Evaluates an Expected-returning expression and returns its error from the calling function
// when it failed (g++ 12's std::expected has no and_then).
#define OV_TRY(expr)                                              \
    do {                                                          \
        if (auto ov_try_result_ = (expr); !ov_try_result_)        \
            return std::unexpected(std::move(ov_try_result_).error()); \
    } while (false)

// Declares `var` from an Expected-returning expression, or returns its error.
#define OV_TRY_ASSIGN(var, expr)                                  \
    auto var##_expected_ = (expr);                                \
    if (!var##_expected_)                                         \
        return std::unexpected(std::move(var##_expected_).error()); \
    auto var = std::move(*var##_expected_)
