/*
 * Produces the detached signatures that the verifying side expects. signFile loads the key, the
 * leaf and any intermediates, confirms that key and leaf belong together, and signs the file's
 * bytes in memory; writeSignature stores the result on disk. Problems with the identity are
 * reported as BadIdentity.
 */
#include "platform/security/codesign/CodeSigner.h"

#include "platform/files/AtomicFile.h"
#include "platform/security/codesign/CodeSignature.h"
#include "platform/security/codesign/OpenSslSupport.h"

#include <fmt/format.h>

namespace ov::codesign {
namespace {

using namespace detail;

std::unexpected<Error> identityError(std::string reason)
{
    return fail(std::string(kCodeSignErrorDomain), static_cast<std::int64_t>(CodeSignErrorCode::BadIdentity),
                std::move(reason));
}

Expected<Bio> openPem(const std::filesystem::path& path)
{
    Bio bio(BIO_new_file(path.c_str(), "rb"));
    if (!bio) {
        // Emptied so that this failure does not show up in the text of a later takeOpenSslErrors
        // on the same thread.
        ERR_clear_error();
        return identityError(fmt::format("{} cannot be read.", path.string()));
    }
    return bio;
}

}  // namespace

Expected<std::vector<std::uint8_t>> signFile(const std::filesystem::path& file, const SigningIdentityFiles& identity)
{
    OV_TRY_ASSIGN(keyBio, openPem(identity.privateKey));
    // With no callback given, OpenSSL asks on the terminal for the pass phrase of an encrypted
    // key.
    Pkey key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!key)
        return identityError(fmt::format("{} holds no private key ({}).", identity.privateKey.string(),
                                          takeOpenSslErrors()));
    OV_TRY_ASSIGN(certificateBio, openPem(identity.certificate));
    // Only the first certificate in the file is read; intermediates have to come through
    // identity.chain.
    X509Ptr certificate(PEM_read_bio_X509(certificateBio.get(), nullptr, nullptr, nullptr));
    if (!certificate)
        return identityError(fmt::format("{} holds no certificate ({}).", identity.certificate.string(),
                                          takeOpenSslErrors()));
    if (X509_check_private_key(certificate.get(), key.get()) != 1) {
        ERR_clear_error();
        return identityError("The private key does not belong to the certificate.");
    }
    // Starts as an empty stack rather than null, so the null check below means only a failed
    // allocation. A chain file without certificates also gives an empty stack, and signing goes on
    // without intermediates.
    X509Stack chain(sk_X509_new_null());
    if (!identity.chain.empty()) {
        OV_TRY_ASSIGN(chainBio, openPem(identity.chain));
        chain = readCertificates(chainBio.get());
    }
    if (!chain)
        return identityError("Out of memory.");

    Bio content(BIO_new_file(file.c_str(), "rb"));
    if (!content) {
        ERR_clear_error();
        return failPosix(ENOENT, fmt::format("opening {}", file.string()));
    }
    // CMS_BINARY prevents line-ending translation and has to match the flag used when verifying;
    // CMS_DETACHED leaves the content out, as verify demands.
    Cms cms(CMS_sign(certificate.get(), key.get(), chain.get(), content.get(),
                     CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP));
    if (!cms)
        return identityError(fmt::format("Signing {} failed ({}).", file.string(), takeOpenSslErrors()));
    unsigned char* der = nullptr;
    // Given a null pointer, OpenSSL allocates the buffer itself, so it is released with
    // OPENSSL_free after the copy.
    int length = i2d_CMS_ContentInfo(cms.get(), &der);
    if (length <= 0)
        return identityError(fmt::format("Encoding the signature failed ({}).", takeOpenSslErrors()));
    std::vector<std::uint8_t> bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

Expected<void> writeSignature(const std::filesystem::path& file, const SigningIdentityFiles& identity,
                              const std::filesystem::path& signature)
{
    // Signing finishes before anything is written, so a failure here leaves an existing signature
    // untouched.
    OV_TRY_ASSIGN(bytes, signFile(file, identity));
    return writeFileAtomically(signature.empty() ? signaturePathFor(file) : signature, bytes, 0644);
}

}  // namespace ov::codesign
