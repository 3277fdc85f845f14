// OVUtilsCodeSigning: the code-signing checks of OVUtils (its facade, foundation/OVUtils.h, is the
// name callers use). Any thread; nothing kept between calls.
#pragma once

#include "platform/plist/Value.h"

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace ov {

namespace codesign {
class TrustAnchor;
}

class OVUtilsCodeSigning {
public:
    // The code-signing checks.
    //
    // A program of the product carries a detached signature beside it ("<file>.sig",
    // platform/security/codesign). A signature is valid only when its chain ends at the product's
    // built-in trust anchor (or the anchor the caller names, where an overload takes one): code
    // signed by anyone else is never valid, so neither a certificate that names a trusted team nor
    // one named "Software Signing" makes it trusted without that chain. Linux has no ad-hoc signatures: code without certificates is not signed. Failures are
    // logged with the error's code and reason as the status and its message.

    // The code whose signature is read: a file on disk, or a running process (its bytes are read
    // through /proc/<pid>/exe, so they are those it runs).
    struct CodeObject {
        std::optional<std::filesystem::path> file;
        pid_t pid = 0;  // the process, when there is no file

        static CodeObject forFile(std::filesystem::path path) { return CodeObject{std::move(path), 0}; }
        static CodeObject forProcess(pid_t processID) { return CodeObject{std::nullopt, processID}; }
    };
    // The certificates of a valid signature as DER bytes, leaf first, ending with the anchor. Two
    // chains are the same signer when they are equal element by element.
    using CertificateChain = std::vector<Data>;

    // The chain of the code's signature; nullopt when the signature is not valid.
    static std::optional<CertificateChain> getCodesignCertsFromSecStaticCodeRef(CodeObject code);
    // The chain of a running process; nullopt (and a log line when the process cannot be opened)
    // otherwise.
    static std::optional<CertificateChain> getCodesigningCertsForAppWithPID(pid_t pid);
    // The chain of a file; nullopt (and a log line when the file cannot be opened) otherwise.
    static std::optional<CertificateChain> getCodesigningCertsForItemAtURL(const std::filesystem::path& file);
    // The same two against `anchor` instead of the built-in one (a test build's own chain).
    static std::optional<CertificateChain> getCodesigningCertsForAppWithPID(pid_t pid, const codesign::TrustAnchor& anchor);
    static std::optional<CertificateChain> getCodesigningCertsForItemAtURL(const std::filesystem::path& file,
                                                                           const codesign::TrustAnchor& anchor);
    // {"TeamID": the leaf's subject OU or "no team ID", "CommonName": the leaf's subject summary or
    // "No common name"}; nullopt (and a log line) when the signature is not valid.
    static std::optional<Dictionary> getTeamInfoFromSecStaticCodeRef(const CodeObject& code);
    // {"Trusted": bool, "ErrorText" when not trusted, "TeamInfo" when the signature is valid}. Trusted
    // when the signature is valid and its TeamID is one of `trustedIDs`, or its CommonName is
    // "Software Signing" without a team identifier.
    static Dictionary checkSignatureForFileAtURL(const std::filesystem::path& file,
                                                 const std::vector<std::string>& trustedIDs);
    // The same against `anchor` instead of the built-in one.
    static Dictionary checkSignatureForFileAtURL(const std::filesystem::path& file,
                                                 const std::vector<std::string>& trustedIDs,
                                                 const codesign::TrustAnchor& anchor);
    // The same for the regular file open as `fd` whose path is `file`: its bytes are read from the
    // descriptor only, and its signature file is opened without following a link or blocking.
    static Dictionary checkSignatureForOpenFile(int fd, const std::filesystem::path& file,
                                                const std::vector<std::string>& trustedIDs);
};

}  // namespace ov
