/*
 * Verifies detached CMS signatures of executables and reports the signer's certificate chain. The
 * public verify functions differ in how they obtain the file's descriptor and its path; each ends
 * in the internal verify, which reads the content from the descriptor and receives the signature
 * already loaded. There the signature over the bytes is checked first, then the chain to the
 * anchor, then the leaf's right to sign code, and only then is the result filled in. Which team
 * signed is a separate question, answered from that result by satisfiesRequirement.
 */
#include "platform/security/codesign/CodeSignature.h"

#include "platform/fd/UniqueFd.h"
#include "platform/security/codesign/OpenSslSupport.h"

#include "OrvantaSigningAnchor.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ov::codesign {

// Wraps the OpenSSL store so that the header need not include OpenSSL. fromPEM fills it, and
// verify uses it as the only source of trust.
struct TrustAnchor::Store {
    detail::X509Store store;
};

namespace {

using namespace detail;

// Linux appends this to the target of a process's exe link once the file has been unlinked.
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::unexpected<Error> codesignError(CodeSignErrorCode code, std::string reason)
{
    return fail(std::string(kCodeSignErrorDomain), static_cast<std::int64_t>(code), std::move(reason));
}


// A signature file, at most kMaxSignatureBytes. A missing one means the executable is not signed.
// It is opened without blocking, and anything but a regular file is no signature: a named pipe at
// the path must not hold the caller. `extraFlags` are added to the open (O_NOFOLLOW).
Expected<std::string> readSignature(const std::filesystem::path& signaturePath, int extraFlags = 0)
{
    UniqueFd fd(::open(signaturePath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extraFlags));
    if (fd.get() < 0) {
        // Only ENOENT means unsigned. Other failures, such as a denied permission or ELOOP for a
        // link under O_NOFOLLOW, keep their POSIX error.
        if (errno == ENOENT)
            return codesignError(CodeSignErrorCode::NotSigned,
                                 fmt::format("There is no signature file {}.", signaturePath.string()));
        return failPosix(fmt::format("opening {}", signaturePath.string()));
    }
    // The type is taken from the open descriptor, not from the path, so the file examined is the
    // file read below.
    if (struct stat status {}; ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return codesignError(CodeSignErrorCode::NotSigned,
                             fmt::format("The signature file {} is not a regular file.", signaturePath.string()));
    std::string bytes;
    std::array<char, 16384> buffer;
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failPosix(fmt::format("reading {}", signaturePath.string()));
        if (n == 0)
            return bytes;
        bytes.append(buffer.data(), static_cast<std::size_t>(n));
        // Tested after the append, so the text can exceed the limit by at most one buffer before
        // it is refused. A file of exactly 1048576 bytes passes: 64 full reads of 16384 bytes,
        // then a read of 0. One byte more fails on the 65th read.
        if (bytes.size() > kMaxSignatureBytes)
            return codesignError(CodeSignErrorCode::MalformedSignature,
                                 fmt::format("The signature file {} is too large.", signaturePath.string()));
    }
}

// Looks up the first entry of the given kind in a name and returns it as UTF-8; later entries of
// the same kind are ignored. An absent entry and one that cannot be converted both give nullopt.
std::optional<std::string> nameEntry(const X509_NAME* name, int nid)
{
    int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0)
        return std::nullopt;
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    int length = ASN1_STRING_to_UTF8(&utf8, data);
    if (length < 0)
        return std::nullopt;
    // Built from the length rather than up to a NUL, so a zero byte inside the entry stays in the
    // text and cannot make a longer name compare equal to a shorter one.
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

// Copies what callers need out of an OpenSSL certificate, so the result stays valid after the
// chain it came from is freed.
Expected<Certificate> describe(X509* certificate)
{
    Certificate result;
    int length = i2d_X509(certificate, nullptr);
    if (length <= 0)
        return codesignError(CodeSignErrorCode::MalformedSignature, "A certificate cannot be encoded.");
    result.der.resize(static_cast<std::size_t>(length));
    // i2d_X509 moves the pointer it is given past the bytes written, hence a separate variable.
    // The first call, with a null pointer, only measured the length.
    unsigned char* out = result.der.data();
    i2d_X509(certificate, &out);

    const X509_NAME* subject = X509_get_subject_name(certificate);
    result.subjectSummary = nameEntry(subject, NID_commonName);
    if (!result.subjectSummary) {
        Bio text(BIO_new(BIO_s_mem()));
        if (text && X509_NAME_print_ex(text.get(), subject, 0, XN_FLAG_ONELINE) >= 0) {
            char* data = nullptr;
            // The memory still belongs to the BIO, so the text is copied before the BIO goes out
            // of scope.
            long size = BIO_get_mem_data(text.get(), &data);
            if (size > 0)
                result.subjectSummary = std::string(data, static_cast<std::size_t>(size));
        }
    }
    result.organizationalUnit = nameEntry(subject, NID_organizationalUnitName);
    return result;
}

// The signer's verdict on the bytes read from `contentFd` and its chain to the anchor.
Expected<SigningInformation> verify(int contentFd, const std::string& signature, const TrustAnchor& anchor)
{
    // The BIO reads the string in place without copying it. The cast to int cannot overflow,
    // because readSignature has capped the size at kMaxSignatureBytes.
    Bio signatureBio(BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size())));
    if (!signatureBio)
        return codesignError(CodeSignErrorCode::MalformedSignature, "Out of memory.");
    Cms cms(d2i_CMS_bio(signatureBio.get(), nullptr));
    if (!cms) {
        // OpenSSL's error queue belongs to the thread and outlives this call; left over entries
        // would turn up in the text of a later failure.
        ERR_clear_error();
        return codesignError(CodeSignErrorCode::MalformedSignature, "The signature is not a CMS structure.");
    }
    // A structure that carries its own content is refused, so that what gets verified is the
    // file's bytes and not a copy inside the signature.
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1)
        return codesignError(CodeSignErrorCode::MalformedSignature, "The signature is not a detached SignedData.");
    // The code below judges one leaf. With exactly one signer, the certificate that verified the
    // bytes and the one whose chain is checked are the same.
    if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1)
        return codesignError(CodeSignErrorCode::MalformedSignature, "The signature does not have exactly one signer.");

    // BIO_NOCLOSE leaves the descriptor to the caller. Reading starts at its current offset, so
    // callers must hand it over positioned at the start of the file.
    Bio content(BIO_new_fd(contentFd, BIO_NOCLOSE));
    if (!content)
        return codesignError(CodeSignErrorCode::MalformedSignature, "Out of memory.");
    // The signature over the bytes first; the signer's chain is built below, against the anchor
    // alone, so that its order is known.
    if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        // Looked at before takeOpenSslErrors empties the queue; the oldest error tells a missing
        // signer certificate from bytes that do not match.
        unsigned long first = ERR_peek_error();
        std::string detail = takeOpenSslErrors();
        if (ERR_GET_LIB(first) == ERR_LIB_CMS && ERR_GET_REASON(first) == CMS_R_SIGNER_CERTIFICATE_NOT_FOUND)
            return codesignError(CodeSignErrorCode::MalformedSignature,
                                 fmt::format("The signature does not carry its signer's certificate ({}).", detail));
        return codesignError(CodeSignErrorCode::ContentMismatch,
                             fmt::format("The signature does not match the file ({}).", detail));
    }

    // A new stack of certificates the structure still owns: only the stack is freed here.
    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
    // The signers are known only after CMS_verify has succeeded, so this cannot move above it.
    X509* leaf = signers && sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
    if (leaf)
        X509_up_ref(leaf);
    sk_X509_free(signers);
    if (!leaf)
        return codesignError(CodeSignErrorCode::MalformedSignature, "The signer's certificate is missing.");
    // Takes over the reference added above, which keeps the leaf alive independently of the CMS
    // structure.
    X509Ptr leafOwner(leaf);

    X509Stack carried(CMS_get1_certs(cms.get()));
    X509StoreCtx context(X509_STORE_CTX_new());
    // The certificates carried in the signature are passed as untrusted: they may fill gaps
    // between leaf and anchor but cannot end a chain themselves. The context only borrows them and
    // the leaf, so it is declared after both and destroyed first.
    if (!context || X509_STORE_CTX_init(context.get(), anchor.store().store.get(), leaf, carried.get()) != 1)
        return codesignError(CodeSignErrorCode::UntrustedSigner, "Out of memory.");
    if (X509_verify_cert(context.get()) != 1) {
        int error = X509_STORE_CTX_get_error(context.get());
        ERR_clear_error();
        return codesignError(CodeSignErrorCode::UntrustedSigner,
                             fmt::format("The signer is not trusted: {}.", X509_verify_cert_error_string(error)));
    }
    // A certificate issued under the anchor for anything else (a server, a person) signs no code.
    if ((X509_get_extension_flags(leaf) & EXFLAG_XKUSAGE) == 0 ||
        (X509_get_extended_key_usage(leaf) & XKU_CODE_SIGN) == 0)
        return codesignError(CodeSignErrorCode::UntrustedSigner, "The signer's certificate may not sign code.");

    // The chain that was actually built, leaf first, not the carried set, which may hold unrelated
    // certificates in any order.
    X509Stack chain(X509_STORE_CTX_get1_chain(context.get()));
    SigningInformation information;
    for (int i = 0; chain && i < sk_X509_num(chain.get()); ++i) {
        OV_TRY_ASSIGN(certificate, describe(sk_X509_value(chain.get(), i)));
        information.certificates.push_back(std::move(certificate));
    }
    if (information.certificates.empty())
        return codesignError(CodeSignErrorCode::UntrustedSigner, "The signer's chain is empty.");
    // front() is the leaf, and the check above has made sure it exists. An issuer's organizational
    // unit never counts as the team.
    information.teamIdentifier = information.certificates.front().organizationalUnit;
    return information;
}

}  // namespace

TrustAnchor::TrustAnchor(std::unique_ptr<Store> store) : store_(std::move(store)) {}
TrustAnchor::TrustAnchor(TrustAnchor&&) noexcept = default;
TrustAnchor& TrustAnchor::operator=(TrustAnchor&&) noexcept = default;
// The destructor and the moves are defined here because unique_ptr needs the complete Store to
// delete it. A moved-from anchor holds no store, so store() must not be called on it.
TrustAnchor::~TrustAnchor() = default;

Expected<TrustAnchor> TrustAnchor::fromPEM(std::string_view pem)
{
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Store store(X509_STORE_new());
    if (!bio || !store)
        return codesignError(CodeSignErrorCode::BadAnchor, "Out of memory.");
    X509Stack certificates = readCertificates(bio.get());
    if (!certificates || sk_X509_num(certificates.get()) == 0)
        return codesignError(CodeSignErrorCode::BadAnchor, "The anchor holds no PEM certificate.");
    // The store takes its own reference to each certificate, so the stack can be freed on return.
    // One certificate that cannot be added fails the whole anchor.
    for (int i = 0; i < sk_X509_num(certificates.get()); ++i) {
        if (X509_STORE_add_cert(store.get(), sk_X509_value(certificates.get(), i)) != 1)
            return codesignError(CodeSignErrorCode::BadAnchor,
                                 fmt::format("An anchor certificate cannot be used ({}).", takeOpenSslErrors()));
    }
    // Code signed once stays signed: there are no time stamps to tell when it was signed, so the
    // validity periods of the chain are not held against the current time.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_NO_CHECK_TIME);
    return TrustAnchor(std::make_unique<Store>(Store{std::move(store)}));
}

const TrustAnchor& TrustAnchor::builtIn()
{
    // Initialized once, even when several threads arrive together, and shared by reference from
    // then on.
    static const TrustAnchor anchor = [] {
        auto parsed = fromPEM(buildkeys::kSigningAnchorPEM);
        if (!parsed) {
            std::fprintf(stderr, "The built-in code-signing anchor is broken: %s\n", parsed.error().reason.c_str());
            std::abort();
        }
        // The move is required: parsed holds the anchor as an lvalue, and TrustAnchor cannot be
        // copied.
        return std::move(*parsed);
    }();
    return anchor;
}

std::string_view builtInTeamIdentifier()
{
    return buildkeys::kTeamIdentifier;
}

std::filesystem::path signaturePathFor(const std::filesystem::path& executable)
{
    std::filesystem::path signature = executable;
    // Appends to the file name itself, where /= would add a path component; an existing extension
    // stays, so tool.bin gives tool.bin.sig.
    signature += kSignatureSuffix;
    return signature;
}

Expected<SigningInformation> verifyFile(const std::filesystem::path& file, const TrustAnchor& anchor)
{
    // Without blocking: a named pipe at the path is refused below instead of holding the caller.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0)
        return failPosix(fmt::format("opening {}", file.string()));
    struct stat status {};
    // Asked of the descriptor, so the type check and the verified bytes concern the same file even
    // if the path is replaced meanwhile.
    if (::fstat(fd.get(), &status) != 0)
        return failPosix(fmt::format("examining {}", file.string()));
    if (!S_ISREG(status.st_mode))
        return failPosix(EINVAL, fmt::format("{} is not a regular file", file.string()));
    OV_TRY_ASSIGN(signature, readSignature(signaturePathFor(file)));
    return verify(fd.get(), signature, anchor);
}

Expected<SigningInformation> verifyOpenFile(int fd, const std::filesystem::path& file, const TrustAnchor& anchor)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return failPosix(fmt::format("examining {}", file.string()));
    if (!S_ISREG(status.st_mode))
        return failPosix(EINVAL, fmt::format("{} is not a regular file", file.string()));
    OV_TRY_ASSIGN(signature, readSignature(signaturePathFor(file), O_NOFOLLOW));
    // The caller may have read from the descriptor already, and verify starts at the current
    // offset. The offset is moved for the caller too, and the descriptor stays open.
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return failPosix(fmt::format("reading {}", file.string()));
    return verify(fd, signature, anchor);
}

Expected<SigningInformation> verifyProcess(const ProcessHandle& process, const TrustAnchor& anchor)
{
    // The bytes come from the file the process runs, opened once; only the signature is found
    // through the path, and a signature of other bytes does not verify.
    UniqueFd fd(::openat(process.directoryFd(), "exe", O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ESRCH)
            return codesignError(CodeSignErrorCode::ProcessChanged,
                                 fmt::format("The process {} is gone.", process.pid()));
        return failPosix(fmt::format("opening /proc/{}/exe", process.pid()));
    }
    std::array<char, PATH_MAX> link{};
    ssize_t n = ::readlinkat(process.directoryFd(), "exe", link.data(), link.size());
    // readlinkat neither ends the text with a NUL nor reports truncation, so a result that fills
    // the whole buffer is treated as cut short and refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= link.size())
        return codesignError(CodeSignErrorCode::ProcessChanged,
                             fmt::format("The executable path of the process {} cannot be read.", process.pid()));
    std::string path(link.data(), static_cast<std::size_t>(n));
    // Without this the signature would be sought beside a name that includes the suffix: /opt/tool
    // (deleted) would lead to /opt/tool (deleted).sig.
    if (path.ends_with(kDeletedSuffix))
        return codesignError(CodeSignErrorCode::NotSigned,
                             fmt::format("The executable of the process {} was removed.", process.pid()));
    OV_TRY_ASSIGN(signature, readSignature(signaturePathFor(path)));
    return verify(fd.get(), signature, anchor);
}

// Compares the team only; the information must come from a successful verification. A leaf without
// an organizational unit never matches, since nullopt differs from every string, even an empty
// one.
bool satisfiesRequirement(const SigningInformation& information, std::string_view teamIdentifier)
{
    return !information.certificates.empty() && information.teamIdentifier == teamIdentifier;
}

}  // namespace ov::codesign
