// Code-signing checks of OVUtils: the certificate chains of signed files and running processes,
// the team information of signed code, and whether a file is signed by a trusted team. Every
// signature is checked against the product's built-in trust anchor (platform/security/codesign),
// or against the anchor a caller names.
#include "foundation/codesigning/OVUtilsCodeSigning.h"

#include "platform/log/Log.h"
#include "platform/security/codesign/CodeSignature.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ov {
namespace {

// Callers find the results in the returned dictionaries under these texts, so changing one changes
// what they must look up.
constexpr std::string_view kTeamIDKey = "TeamID";
constexpr std::string_view kCommonNameKey = "CommonName";
constexpr std::string_view kTrustedKey = "Trusted";
constexpr std::string_view kErrorTextKey = "ErrorText";
constexpr std::string_view kTeamInfoKey = "TeamInfo";
// Takes the place of a missing team identifier in the dictionary and is compared again in
// trustVerdict, so both uses must share this constant.
constexpr std::string_view kNoTeamID = "no team ID";
constexpr std::string_view kNoCommonName = "No common name";
constexpr std::string_view kApplicationSigningName = "Apple Mac OS Application Signing";
constexpr std::string_view kSoftwareSigningName = "Software Signing";

// What making a static code object checks on Linux: the path names a regular file this process
// can open (without blocking: a named pipe must not hold the caller).
Expected<void> createStaticCode(const std::filesystem::path& file)
{
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal, and O_CLOEXEC keeps
    // the descriptor out of programs started meanwhile.
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return failPosix(fmt::format("opening {}", file.string()));
    struct stat status {};
    // Examines the file that was opened and not whatever the path names by now. The errno is saved
    // because close may overwrite it before the failure is reported.
    int statResult = ::fstat(fd, &status);
    int savedErrno = errno;
    ::close(fd);
    if (statResult != 0)
        return failPosix(savedErrno, fmt::format("examining {}", file.string()));
    // A directory or device can open without error, so the type needs its own check. Symbolic
    // links were followed by open, so a link to a regular file passes.
    if (!S_ISREG(status.st_mode))
        return failPosix(EINVAL, fmt::format("{} is not a regular file", file.string()));
    return {};
}

// The validity check shared by the certificate and team operations.
Expected<codesign::SigningInformation> checkValidity(const OVUtilsCodeSigning::CodeObject& code,
                                                     const codesign::TrustAnchor& anchor = codesign::TrustAnchor::builtIn())
{
    // A file takes precedence; the pid is used only when no file is set.
    if (code.file)
        return codesign::verifyFile(*code.file, anchor);
    OV_TRY_ASSIGN(process, codesign::ProcessHandle::open(code.pid));
    return codesign::verifyProcess(process, anchor);
}

// Copies the DER bytes in the verifier's order. Valid code without certificates gives an empty
// chain, which callers can tell from the nullopt of a failed check.
OVUtilsCodeSigning::CertificateChain chainOf(const codesign::SigningInformation& information)
{
    OVUtilsCodeSigning::CertificateChain chain;
    for (const auto& certificate : information.certificates)
        chain.push_back(certificate.der);
    return chain;
}

// Gives both entries even when facts are missing, using the placeholder texts. The common name
// comes from the first certificate only.
Dictionary teamInfoOf(const codesign::SigningInformation& information)
{
    std::string teamID = information.teamIdentifier.value_or(std::string(kNoTeamID));
    std::string commonName(kNoCommonName);
    if (!information.certificates.empty() && information.certificates.front().subjectSummary) {
        commonName = *information.certificates.front().subjectSummary;
        // This name is extended with the team to tell signers apart: team "ABCDE12345" gives
        // "Apple Mac OS Application Signing (ABCDE12345)", and a missing team gives "Apple Mac OS
        // Application Signing (no team ID)". Other names stay as they are.
        if (commonName == kApplicationSigningName)
            commonName = fmt::format("{} ({})", kApplicationSigningName, teamID);
    }
    // The team ID is moved only here, after the common name has been formatted with it.
    return Dictionary{{std::string(kTeamIDKey), Value(std::move(teamID))},
                      {std::string(kCommonNameKey), Value(std::move(commonName))}};
}

// A refusal carries an ErrorText; a trusted verdict has none.
Dictionary untrusted(std::string errorText)
{
    return Dictionary{{std::string(kTrustedKey), Value(false)},
                      {std::string(kErrorTextKey), Value(std::move(errorText))}};
}

// The verdict of checkSignatureForFileAtURL on a signature check's result.
Dictionary trustVerdict(const Expected<codesign::SigningInformation>& information,
                        const std::vector<std::string>& trustedIDs)
{
    // A failed check ends here without TeamInfo, as there is no signing information to take it
    // from.
    if (!information)
        return untrusted(fmt::format("Signature not valid. {} {}", information.error().code,
                                     information.error().reason));
    Dictionary teamInfo = teamInfoOf(*information);
    // Read back from the dictionary, so the comparisons below see the placeholder texts and match
    // what the caller is shown.
    const std::string teamID = teamInfo.stringFor(kTeamIDKey).value_or("");
    const std::string commonName = teamInfo.stringFor(kCommonNameKey).value_or("");
    // Two ways to be trusted: the team ID equals a listed one exactly, or the common name is
    // "Software Signing" and there is no team ID. The second holds even with an empty list. With
    // the list {"ABCDE12345"}, valid code of team "ZZZZZ99999" is reported as valid, but not
    // trusted.
    bool trusted = std::find(trustedIDs.begin(), trustedIDs.end(), teamID) != trustedIDs.end() ||
                   (commonName == kSoftwareSigningName && teamID == kNoTeamID);
    Dictionary verdict = trusted ? Dictionary{{std::string(kTrustedKey), Value(true)}}
                                 : untrusted("Item is valid, but not trusted");
    // Added to both outcomes, so a caller can see who signed an item that was valid but refused.
    verdict.set(std::string(kTeamInfoKey), Value(std::move(teamInfo)));
    return verdict;
}

}  // namespace

// Accepts a file or a process and checks it against the built-in anchor. A failure gives nullopt
// without a log line here, unlike getTeamInfoFromSecStaticCodeRef.
std::optional<OVUtilsCodeSigning::CertificateChain>
OVUtilsCodeSigning::getCodesignCertsFromSecStaticCodeRef(CodeObject code)
{
    auto information = checkValidity(code);
    if (!information)
        return std::nullopt;
    return chainOf(*information);
}

std::optional<OVUtilsCodeSigning::CertificateChain> OVUtilsCodeSigning::getCodesigningCertsForAppWithPID(pid_t pid)
{
    return getCodesigningCertsForAppWithPID(pid, codesign::TrustAnchor::builtIn());
}

std::optional<OVUtilsCodeSigning::CertificateChain> OVUtilsCodeSigning::getCodesigningCertsForAppWithPID(pid_t pid,
                                                                                  const codesign::TrustAnchor& anchor)
{
    // Opened here and not through checkValidity, so that a process that cannot be opened is
    // logged, while a failed signature check returns nullopt with no log line from this method.
    auto process = codesign::ProcessHandle::open(pid);
    if (!process) {
        // The text names an Apple Security call, but the code and reason come from
        // ProcessHandle::open.
        log::log("error calling SecCodeCopyGuestWithAttributes: {} {}", process.error().code, process.error().reason);
        return std::nullopt;
    }
    auto information = codesign::verifyProcess(*process, anchor);
    if (!information)
        return std::nullopt;
    return chainOf(*information);
}

std::optional<OVUtilsCodeSigning::CertificateChain>
OVUtilsCodeSigning::getCodesigningCertsForItemAtURL(const std::filesystem::path& file)
{
    return getCodesigningCertsForItemAtURL(file, codesign::TrustAnchor::builtIn());
}

std::optional<OVUtilsCodeSigning::CertificateChain>
OVUtilsCodeSigning::getCodesigningCertsForItemAtURL(const std::filesystem::path& file,
                                                                                 const codesign::TrustAnchor& anchor)
{
    // Turns away paths that are missing, unreadable or not regular files before the signature
    // check, and logs only these cases.
    if (auto created = createStaticCode(file); !created) {
        log::log("error calling SecStaticCodeCreateWithPath: {} {}", created.error().code, created.error().reason);
        return std::nullopt;
    }
    auto information = checkValidity(CodeObject::forFile(file), anchor);
    if (!information)
        return std::nullopt;
    return chainOf(*information);
}

// Logs a failed check for files and processes alike, including a process that could not be opened,
// since checkValidity reports both kinds of failure as one error.
std::optional<Dictionary> OVUtilsCodeSigning::getTeamInfoFromSecStaticCodeRef(const CodeObject& code)
{
    auto information = checkValidity(code);
    if (!information) {
        log::log("error calling SecStaticCodeCheckValidityWithErrors or SecCodeCheckValidityWithErrors: {} {}",
                 information.error().code, information.error().reason);
        return std::nullopt;
    }
    return teamInfoOf(*information);
}

Dictionary OVUtilsCodeSigning::checkSignatureForFileAtURL(const std::filesystem::path& file,
                                                          const std::vector<std::string>& trustedIDs)
{
    return checkSignatureForFileAtURL(file, trustedIDs, codesign::TrustAnchor::builtIn());
}

// Reports every failure inside the dictionary, so callers read Trusted first. A path that cannot
// be opened or is not a regular file gets its own error text and no TeamInfo; everything else is
// decided by trustVerdict.
Dictionary OVUtilsCodeSigning::checkSignatureForFileAtURL(const std::filesystem::path& file,
                                                          const std::vector<std::string>& trustedIDs,
                                                          const codesign::TrustAnchor& anchor)
{
    if (auto created = createStaticCode(file); !created)
        return untrusted(fmt::format("Couldn't create static reference. Probably not signed at all. Error calling "
                                     "SecStaticCodeCreateWithPath: {} {}",
                                     created.error().code, created.error().reason));
    // One check gives both the validity and the team information, so the file cannot change
    // between the two.
    return trustVerdict(codesign::verifyFile(file, anchor), trustedIDs);
}

// Goes straight to verification, without createStaticCode, because the caller has already opened
// the file. This method does not close fd itself, and it takes no anchor argument. The verdict has
// the same form as that of checkSignatureForFileAtURL.
Dictionary OVUtilsCodeSigning::checkSignatureForOpenFile(int fd, const std::filesystem::path& file,
                                                         const std::vector<std::string>& trustedIDs)
{
    return trustVerdict(codesign::verifyOpenFile(fd, file), trustedIDs);
}

}  // namespace ov
