/*
 * Builds a TLS identity with OpenSSL and stores it as two PEM files and a PKCS#12 bundle.
 * generateCertForCommonName drives the steps: the RSA key, then a certificate that carries that
 * key and is signed by it, then the files; failing to make either ends the run before any file is
 * opened. Output goes through openForWriting, which settles a private file's mode before its old
 * content is dropped. Keys, certificates and bundles sit in owning pointers, while descriptors
 * pass to a BIO that closes them. The bundle step gets its secret from pkcs12Passphrase and wipes
 * its copy after use.
 */
#include "cli/satellite/OVx509CertGenerator.h"

#include "platform/log/Log.h"

#include "OrvantaSatelliteSettings.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace ov::cli {
namespace {

constexpr int kKeyBits = 2048;
constexpr unsigned long kPublicExponent = 65537;
constexpr long kValiditySeconds = 31536000;
// The pass phrase file is read once into a buffer of this size, so bytes after the first 1024 do
// not count.
constexpr std::size_t kPassphraseFileLimit = 1024;

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateFree {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct Pkcs12Free {
    void operator()(PKCS12* bundle) const { PKCS12_free(bundle); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Certificate = std::unique_ptr<X509, CertificateFree>;
using Bundle = std::unique_ptr<PKCS12, Pkcs12Free>;

// The PKCS#12 messages are the command's own output, plain lines on standard output.
void printPlainLine(std::string_view text)
{
    // Text and newline are joined first so that the line goes out in one write. The result is
    // dropped: a failed write does not alter the command's status.
    std::string line(text);
    line += '\n';
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

// The descriptor of `file` opened for writing without following a link; a private file (the key,
// the bundle) is set to 0600 before anything is written, also when it existed.
int openForWriting(const std::filesystem::path& file, bool isPrivate)
{
    // The mode passed here applies only to a file being created, and the umask can narrow it; an
    // existing file keeps its old mode until the fchmod below.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, isPrivate ? 0600 : 0644);
    if (fd < 0)
        return -1;
    // Truncating here instead of with O_TRUNC keeps the order: when a private file cannot be set
    // to 0600, the test stops before ftruncate and the old content stays.
    if ((isPrivate && ::fchmod(fd, 0600) != 0) || ::ftruncate(fd, 0) != 0) {
        // close may change errno, and writeKeyAndCertificateToDisk puts errno into its message.
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

Key generateRSAKey()
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr),
                                                                        &EVP_PKEY_CTX_free);
    if (!context) {
        log::log("Unable to create EVP_PKEY structure");
        return nullptr;
    }
    std::unique_ptr<BIGNUM, decltype(&BN_free)> exponent(BN_new(), &BN_free);
    EVP_PKEY* made = nullptr;
    // The order matters: the context must be initialised for key generation before it accepts the
    // key size and exponent. The set1 call copies the exponent, so the local BIGNUM is still freed
    // here.
    if (!exponent || BN_set_word(exponent.get(), kPublicExponent) != 1 || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), kKeyBits) != 1 ||
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) != 1 ||
        EVP_PKEY_keygen(context.get(), &made) != 1) {
        log::log("Unable to generate 2048-bit RSA key.");
        return nullptr;
    }
    return Key(made);
}

Certificate generateX509Certificate(EVP_PKEY* key, const std::string& commonName)
{
    // The certificate owns the name returned by X509_get_subject_name, so the entries added below
    // change the subject in place and the pointer must not be freed.
    Certificate certificate(X509_new());
    if (!certificate) {
        log::log("Unable to create X509 structure.");
        return nullptr;
    }
    // The version is left as made: a version 1 certificate without extensions.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    const auto* organisation = reinterpret_cast<const unsigned char*>("Orvanta Satellite");
    const auto* common = reinterpret_cast<const unsigned char*>(commonName.c_str());
    // The chain stops at the first failure. The issuer is set last because X509_set_issuer_name
    // copies the name as it stands; copied before O and CN were added, it would differ from the
    // subject and the certificate would not be self-issued. The length -1 makes OpenSSL measure
    // the text up to its terminating NUL, and a CN outside 1 to 64 characters is refused.
    const bool filled =
        ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1) == 1 &&
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) != nullptr &&
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kValiditySeconds) != nullptr &&
        X509_set_pubkey(certificate.get(), key) == 1 &&
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, organisation, -1, -1, 0) == 1 &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, common, -1, -1, 0) == 1 &&
        X509_set_issuer_name(certificate.get(), name) == 1;
    // X509_sign returns the signature's size, 256 bytes for a 2048-bit key, and 0 on failure,
    // hence the test against 0 and not 1. It comes after all fields are filled, since the
    // signature covers them.
    if (!filled || X509_sign(certificate.get(), key, EVP_sha256()) == 0) {
        log::log("Error signing certificate.");
        return nullptr;
    }
    return certificate;
}

// Writes the key, then (only when the key was written) the certificate; true when both are.
bool writeKeyAndCertificateToDisk(EVP_PKEY* key, X509* certificate, const std::filesystem::path& folder)
{
    const std::filesystem::path keyFile = folder / OVx509CertGenerator::kKeyFileName;
    const int keyFd = openForWriting(keyFile, true);
    if (keyFd < 0) {
        log::log("Unable to open {} for writing: {}", log::loggable(keyFile.string()), std::strerror(errno));
        return false;
    }
    // BIO_CLOSE hands the descriptor to the BIO, so freeing the BIO closes it. Only when no BIO
    // could be made is the descriptor closed directly; doing both would close it twice.
    BIO* keyOut = BIO_new_fd(keyFd, BIO_CLOSE);
    // The null cipher and callback write the key as unencrypted PEM, without a prompt for a pass
    // phrase.
    const bool keyWritten =
        keyOut && PEM_write_bio_PrivateKey(keyOut, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 && BIO_flush(keyOut) == 1;
    if (keyOut)
        BIO_free_all(keyOut);
    else
        ::close(keyFd);
    if (!keyWritten) {
        log::log("Unable to write private key to disk.");
        return false;
    }

    const std::filesystem::path certificateFile = folder / OVx509CertGenerator::kCertificateFileName;
    const int certificateFd = openForWriting(certificateFile, false);
    if (certificateFd < 0) {
        log::log("Unable to open {} for writing: {}", log::loggable(certificateFile.string()), std::strerror(errno));
        return false;
    }
    BIO* certificateOut = BIO_new_fd(certificateFd, BIO_CLOSE);
    const bool certificateWritten =
        certificateOut && PEM_write_bio_X509(certificateOut, certificate) == 1 && BIO_flush(certificateOut) == 1;
    if (certificateOut)
        BIO_free_all(certificateOut);
    else
        ::close(certificateFd);
    if (!certificateWritten) {
        log::log("Unable to write certificate to disk.");
        return false;
    }
    return true;
}

// False only when the bundle file could not be opened.
bool writePKCS12ToDisk(EVP_PKEY* key, X509* certificate, const std::filesystem::path& folder, const Paths& paths)
{
    std::string passphrase = OVx509CertGenerator::pkcs12Passphrase(paths);
    const std::string friendlyName(OVx509CertGenerator::kBundleFriendlyName);
    // The default algorithms, iteration counts and MAC iterations, and no further certificates.
    Bundle bundle(PKCS12_create(passphrase.c_str(), friendlyName.c_str(), key, certificate, nullptr, 0, 0, 0, 0, 0));
    // The pass phrase is needed only by PKCS12_create, so this copy is wiped before the result is
    // examined, on success and failure alike.
    OPENSSL_cleanse(passphrase.data(), passphrase.size());
    if (!bundle) {
        printPlainLine("Error generating a valid PKCS12 certificate.");
        // Counts as success for the caller: without a bundle the status still depends on the PEM
        // files alone. A failed write further down is treated the same way.
        return true;
    }
    const int fd = openForWriting(folder / OVx509CertGenerator::kBundleFileName, true);
    if (fd < 0) {
        printPlainLine("Error cant open pkcs12 certificate file for writing.");
        return false;
    }
    BIO* out = BIO_new_fd(fd, BIO_CLOSE);
    if (!out || i2d_PKCS12_bio(out, bundle.get()) < 1 || BIO_flush(out) != 1)
        printPlainLine("Error writing PKCS12 certificate.");
    if (out)
        BIO_free_all(out);
    else
        ::close(fd);
    return true;
}

}  // namespace

std::string OVx509CertGenerator::pkcs12Passphrase(const Paths& paths)
{
    const std::string built(buildsettings::kSatellitePassphrase);
    // The file sits next to the certificate folder, not in it: for a folder /a/certs it is looked
    // up in /a.
    const std::filesystem::path file = paths.ostrellCertificates().parent_path() / kPassphraseFileName;
    // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer; the regular
    // file test below then turns it down.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // A file that does not exist is the normal case and is not logged; other failures to open
        // are.
        if (errno != ENOENT)
            log::log("Ignoring the pass phrase file {}: {}", log::loggable(file.string()), std::strerror(errno));
        return built;
    }
    struct stat info {};
    std::string text;
    // The checks run on the open descriptor, so they describe the very file that is read even if
    // the path is replaced meanwhile. The mask 077 covers the group and other bits: 0600 passes,
    // 0640 leaves 040 and fails.
    bool usable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 && (info.st_mode & 077) == 0;
    if (usable) {
        char buffer[kPassphraseFileLimit];
        ssize_t got = 0;
        do {
            got = ::read(fd, buffer, sizeof buffer);
        } while (got < 0 && errno == EINTR);
        // An empty file (0) and a read error (-1) both make the file unusable, and the built-in
        // value is returned.
        usable = got > 0;
        if (usable)
            text.assign(buffer, static_cast<std::size_t>(got));
        OPENSSL_cleanse(buffer, sizeof buffer);
    }
    ::close(fd);
    if (!usable) {
        log::log("Ignoring the pass phrase file {}: it must be a regular file owned by root that no one else may "
                 "read or write, holding the pass phrase",
                 log::loggable(file.string()));
        return built;
    }
    // Without a line break find_first_of gives npos, which erase would reject with an exception;
    // the minimum turns it into the size, so nothing is removed. "abc\r\nnote" is cut at 3 and
    // leaves "abc".
    text.erase(std::min(text.find_first_of("\r\n"), text.size()));
    if (text.empty()) {
        log::log("Ignoring the pass phrase file {}: its first line is empty", log::loggable(file.string()));
        return built;
    }
    return text;
}

int OVx509CertGenerator::generateCertForCommonName(std::string_view commonName, const Paths& paths)
{
    const std::filesystem::path folder = paths.ostrellCertificates();
    log::log("Generating RSA key...");
    Key key = generateRSAKey();
    if (!key)
        return 1;

    log::log("Generating x509 certificate...");
    Certificate certificate = generateX509Certificate(key.get(), std::string(commonName));
    if (!certificate)
        return 1;

    log::log("Writing key and certificate to disk...");
    // A failure is remembered rather than returned, so the bundle is still attempted; 255 from
    // that step therefore takes precedence over the 1 for a PEM file.
    const bool written = writeKeyAndCertificateToDisk(key.get(), certificate.get(), folder);

    // The key and certificate stores a desktop keeps per user (a keychain and its trust settings)
    // have no counterpart here, and the system's certificate authorities are not the satellite's to
    // change: the certificate is neither added nor trusted anywhere, and the bundle follows.
    log::log("Not adding the certificate to a certificate store or trusting it as a root: it stays in {}",
             log::loggable(folder.string()));

    log::log("Writing p12 to disk...");
    if (!writePKCS12ToDisk(key.get(), certificate.get(), folder, paths))
        return 255;

    if (!written)
        return 1;
    log::log("Success!");
    return 0;
}

}  // namespace ov::cli
