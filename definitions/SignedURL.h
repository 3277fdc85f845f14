// The URLs of files on the download mirrors. A mirror that takes signed URLs serves a path only
// under a token made from a secret it shares with the product, the path and an expiry one minute
// ahead. Pure: the time is given, nothing is read or logged (the secret least of all). Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ov {

// Seconds from the moment of signing to the expiry written into a signed URL.
inline constexpr std::int64_t kSignedURLLifetimeSeconds = 60;

// MD5 over secret + path + the expiry in decimal, as URL-safe Base64 without padding (RFC 4648
// section 5): 22 characters.
std::string signedURLToken(std::string_view secret, std::string_view path, std::int64_t expiry);

// "https://<host><path>" for a plain mirror; for a signed one "https://<host>/<token>/<expiry><path>"
// with expiry = the whole seconds of `unixTimeNow` + 60. `path` begins with "/".
std::string signedDownloadURL(std::string_view host, bool isSigned, std::string_view path, double unixTimeNow,
                              std::string_view secret);

}  // namespace ov
