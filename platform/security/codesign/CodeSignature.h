// Code signatures of executables: a detached CMS (PKCS #7) SignedData over the exact bytes of the
// file, kept beside it as "<file>.sig" (DER). A file is validly signed when the signature's one
// signer verifies over those bytes and its certificate, with the certificates the signature
// carries, builds a chain that ends at the trust anchor, the leaf being allowed to sign code.
// The trust anchor built into the product is the only one the product uses; a test may make its
// own. Stateless apart from the built-in anchor, which is read once; any thread. Reads files and
// /proc, never writes.
//
// Error domain "ov.codesign" (CodeSignErrorCode), or the POSIX domain for a file that cannot be
// opened or read.
#pragma once

#include "platform/error/Error.h"
#include "platform/security/codesign/ProcessHandle.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::codesign {

inline constexpr std::string_view kCodeSignErrorDomain = "ov.codesign";
// Appended to an executable's path to name its signature file.
inline constexpr std::string_view kSignatureSuffix = ".sig";
// The largest signature file read.
inline constexpr std::size_t kMaxSignatureBytes = 1024 * 1024;

enum class CodeSignErrorCode : std::int64_t {
    NotSigned = 1,           // no signature file beside the executable (or the executable was removed)
    MalformedSignature = 2,  // the signature file is not one detached CMS SignedData with one signer
    ContentMismatch = 3,     // the signature does not verify over the file's bytes: changed after signing
    UntrustedSigner = 4,     // the signer's chain does not end at the anchor, or the leaf may not sign code
    ProcessChanged = 5,      // the process is gone, or is not the one expected (a reused pid)
    BadAnchor = 6,           // the anchor given is not a PEM certificate
    BadIdentity = 7,         // the signing key or certificates cannot be read or do not belong together
};

// One certificate of a chain. Two certificates are the same when their DER bytes are.
struct Certificate {
    std::vector<std::uint8_t> der;
    // The subject's common name; when it has none, the subject as one line; nullopt when empty.
    std::optional<std::string> subjectSummary;
    // The subject's organizational unit (the team identifier on a leaf); nullopt when it has none.
    std::optional<std::string> organizationalUnit;

    friend bool operator==(const Certificate&, const Certificate&) = default;
};

// What a valid signature tells.
struct SigningInformation {
    // Leaf first, then each issuer, ending with the anchor.
    std::vector<Certificate> certificates;
    // The leaf's subject OU; nullopt when it has none.
    std::optional<std::string> teamIdentifier;

    friend bool operator==(const SigningInformation&, const SigningInformation&) = default;
};

// The certificate(s) a signature must chain to. Movable, not copyable.
class TrustAnchor {
public:
    // Every certificate of the PEM text is an anchor; at least one is required.
    [[nodiscard]] static Expected<TrustAnchor> fromPEM(std::string_view pem);
    // The anchor built into the product (a build setting), parsed on first use. A build whose
    // anchor does not parse stops the process with a message: that is a broken build.
    static const TrustAnchor& builtIn();

    TrustAnchor(TrustAnchor&&) noexcept;
    TrustAnchor& operator=(TrustAnchor&&) noexcept;
    ~TrustAnchor();

    struct Store;
    const Store& store() const { return *store_; }

private:
    explicit TrustAnchor(std::unique_ptr<Store> store);
    std::unique_ptr<Store> store_;
};

// The team identifier of the product's own code (a build setting).
std::string_view builtInTeamIdentifier();

// "<executable>.sig".
std::filesystem::path signaturePathFor(const std::filesystem::path& executable);

// Checks the signature of the file at `file` (a link is followed) over the bytes read from one
// descriptor of it.
[[nodiscard]] Expected<SigningInformation> verifyFile(const std::filesystem::path& file,
                                                      const TrustAnchor& anchor = TrustAnchor::builtIn());

// Checks the signature of the file open as `fd` (read from its start) whose path is `file`. The
// signature "<file>.sig" is opened without following a symbolic link and without blocking, and
// must be a regular file; so a file that anyone may name or replace is read only through the one
// descriptor its caller opened and checked.
[[nodiscard]] Expected<SigningInformation> verifyOpenFile(int fd, const std::filesystem::path& file,
                                                          const TrustAnchor& anchor = TrustAnchor::builtIn());

// Checks the running executable of a process: its bytes are read from /proc/<pid>/exe, so they are
// those of the file the process runs even when the path has been replaced since; the signature is
// read from "<path>.sig" where <path> is where it was started from, seen from the process's own
// root folder. A replaced or changed executable thus fails (ContentMismatch); a removed one
// fails (NotSigned).
[[nodiscard]] Expected<SigningInformation> verifyProcess(const ProcessHandle& process,
                                                         const TrustAnchor& anchor = TrustAnchor::builtIn());

// The product's code requirement: a valid signature (verifyFile / verifyProcess) whose leaf
// carries `teamIdentifier` as its OU.
bool satisfiesRequirement(const SigningInformation& information,
                          std::string_view teamIdentifier = builtInTeamIdentifier());

}  // namespace ov::codesign
