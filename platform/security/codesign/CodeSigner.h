// Making detached code signatures (see CodeSignature.h): what the build's signing tool runs after
// linking each program, and what tests use to sign with identities of their own. Any thread.
#pragma once

#include "platform/error/Error.h"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace ov::codesign {

// Where a signing identity's PEM files are.
struct SigningIdentityFiles {
    std::filesystem::path privateKey;
    std::filesystem::path certificate;  // the leaf, of privateKey
    std::filesystem::path chain;        // intermediates to carry in the signature; empty: none
};

// The DER bytes of a detached CMS signature over the file's exact bytes (SHA-256), carrying the
// leaf and the chain's certificates. Fails (BadIdentity) when a file cannot be read or the key
// does not belong to the certificate.
[[nodiscard]] Expected<std::vector<std::uint8_t>> signFile(const std::filesystem::path& file,
                                                           const SigningIdentityFiles& identity);

// Signs `file` and writes the signature to `signature` (by default "<file>.sig") atomically,
// with mode 0644.
[[nodiscard]] Expected<void> writeSignature(const std::filesystem::path& file, const SigningIdentityFiles& identity,
                                            const std::filesystem::path& signature = {});

}  // namespace ov::codesign
