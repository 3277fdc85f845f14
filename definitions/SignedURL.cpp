/*
 * Forms download addresses for mirrors, with or without a signature. For a signed one the expiry
 * is worked out first, then hashed into the token and also written in the address, so both must
 * come from the same number.
 */
#include "definitions/SignedURL.h"

#include "foundation/data/OVStringDigest.h"

#include <cmath>
#include <fmt/format.h>

namespace ov {

std::string signedURLToken(std::string_view secret, std::string_view path, std::int64_t expiry)
{
    std::string input;
    input.append(secret);
    input.append(path);
    input.append(std::to_string(expiry));
    std::string token;
    for (char c : OVStringDigest::md5HashAsBase64OfString(input)) {
        // Turns standard Base64 into a form that fits in one path segment: "a+b/c==" becomes
        // "a-b_c".
        if (c == '+')
            token += '-';
        else if (c == '/')
            token += '_';
        else if (c != '=' && c != ' ' && c != '\n' && c != '\t' && c != '\r')
            token += c;
    }
    return token;
}

std::string signedDownloadURL(std::string_view host, bool isSigned, std::string_view path, double unixTimeNow,
                              std::string_view secret)
{
    if (!isSigned)
        return fmt::format("https://{}{}", host, path);
    // Fractions are dropped: a time of 1000.9 gives 1060.9 and so an expiry of 1060.
    const auto expiry = static_cast<std::int64_t>(std::trunc(unixTimeNow + static_cast<double>(kSignedURLLifetimeSeconds)));
    // The path brings its own leading slash: "/a.cvd" with expiry 1060 ends the address in
    // "/1060/a.cvd".
    return fmt::format("https://{}/{}/{}{}", host, signedURLToken(secret, path, expiry), expiry, path);
}

}  // namespace ov
