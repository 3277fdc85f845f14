/*
 * Makes DSA keys and detached signatures by running openssl on files in a scratch folder. Either
 * constructor ends with a private key path and the PEM text of the public half, which every later
 * signature depends on. sign() writes the file's SHA-1 digest to disk and passes that to
 * base64OfSignatureOver(), which hashes its input again before signing, so the convention takes
 * two SHA-1 passes; signBytesDirectly() takes one.
 */
#include "testsupport/DsaSigner.h"

#include "testsupport/Command.h"

#include <atomic>
#include <fstream>
#include <sstream>

namespace ov::testing {
namespace {

std::string slurp(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// One counter serves every signer and both kinds of scratch file, so names do not repeat within a
// process: a first sign() uses digest.sha1.0 and then signature.der.1.
std::filesystem::path scratchName(const std::filesystem::path& folder, std::string_view what)
{
    static std::atomic<int> counter{0};
    return folder / (std::string(what) + "." + std::to_string(counter++));
}

}  // namespace

DsaSigner::DsaSigner(const std::filesystem::path& folder) : folder_(folder), privateKey_(folder / "dsa-private.pem")
{
    std::filesystem::create_directories(folder_);
    const auto params = folder_ / "dsa-params.pem";
    const auto publicKey = folder_ / "dsa-public.pem";
    runCommand({"openssl", "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024",
                "-out", params.string()});
    runCommand({"openssl", "genpkey", "-paramfile", params.string(), "-out", privateKey_.string()});
    runCommand({"openssl", "pkey", "-in", privateKey_.string(), "-pubout", "-out", publicKey.string()});
    publicKeyPEM_ = slurp(publicKey);
}

// The key is used where it lies, not copied into `folder`, so it must stay there as long as this
// signer signs.
DsaSigner::DsaSigner(const std::filesystem::path& folder, const std::filesystem::path& privateKey)
    : folder_(folder), privateKey_(privateKey)
{
    std::filesystem::create_directories(folder_);
    publicKeyPEM_ = runCommand({"openssl", "pkey", "-in", privateKey_.string(), "-pubout"});
}

std::string DsaSigner::base64OfSignatureOver(const std::filesystem::path& input) const
{
    const auto signature = scratchName(folder_, "signature.der");
    runCommand({"openssl", "dgst", "-sha1", "-sign", privateKey_.string(), "-out", signature.string(), input.string()});
    return runCommand({"openssl", "base64", "-in", signature.string()});
}

std::string DsaSigner::sign(const std::filesystem::path& file) const
{
    const auto digest = scratchName(folder_, "digest.sha1");
    runCommand({"openssl", "dgst", "-sha1", "-binary", "-out", digest.string(), file.string()});
    return base64OfSignatureOver(digest);
}

std::string DsaSigner::signBytesDirectly(const std::filesystem::path& file) const
{
    return base64OfSignatureOver(file);
}

std::filesystem::path DsaSigner::writeSignatureFile(const std::filesystem::path& file) const
{
    auto signatureFile = file;
    signatureFile += ".signature";
    // Signing comes before the output is opened, so when openssl fails an older signature file
    // keeps its contents.
    const auto text = sign(file);
    std::ofstream(signatureFile, std::ios::binary | std::ios::trunc) << text;
    return signatureFile;
}

}  // namespace ov::testing
