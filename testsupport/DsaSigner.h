// A DSA key pair made by the openssl command for one test, and detached signatures made by the
// openssl command with it: the Base64 text of a DSA signature with SHA-1 over the 20-byte SHA-1
// digest of a file, the product's detached-signature convention. Tests that serve signed files
// (downloads, definitions, installers) sign them with this and hand the public key to the code
// under test. Throws std::runtime_error when openssl fails.
#pragma once

#include <filesystem>
#include <string>

namespace ov::testing {

class DsaSigner {
public:
    // Generates a 1024-bit key pair (quick to make; the format is the same at every size) in `folder`.
    explicit DsaSigner(const std::filesystem::path& folder);
    // Signs with an existing private key (a build's development key); `folder` holds the scratch files.
    DsaSigner(const std::filesystem::path& folder, const std::filesystem::path& privateKey);

    const std::string& publicKeyPEM() const { return publicKeyPEM_; }
    const std::filesystem::path& privateKeyFile() const { return privateKey_; }

    // openssl dgst -sha1 -binary FILE | openssl dgst -sha1 -sign KEY | base64 (lines of 64).
    std::string sign(const std::filesystem::path& file) const;
    // A signature made over the file's bytes directly instead of their digest: not the convention.
    std::string signBytesDirectly(const std::filesystem::path& file) const;
    // Signs `file` and writes the signature text to `file` + ".signature"; returns that path.
    std::filesystem::path writeSignatureFile(const std::filesystem::path& file) const;

private:
    std::string base64OfSignatureOver(const std::filesystem::path& input) const;

    std::filesystem::path folder_;
    std::filesystem::path privateKey_;
    std::string publicKeyPEM_;
};

}  // namespace ov::testing
